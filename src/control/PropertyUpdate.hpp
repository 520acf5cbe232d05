#pragma once
// A remote property update applied to the gate parameters: which fields change, what each
// change logs, and what running components must be told afterwards. Applying touches only the
// records, so it runs under their write lock; the effects are pushed by the caller once the lock
// is released (some of them are HTTP calls).

#include "backend/GateParameters.hpp"
#include "server/GatePropertyUpdate.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace virerud::control {

struct AdsConfig {
    bool show = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const AdsConfig&) const = default;
};

// Values that running components hold copies of; set only when the update changed them (the
// advertising settings whenever the update carried one of them).
struct PropertyEffects {
    std::optional<std::string> bridgeBaseUrl;
    std::optional<std::int64_t> maxLifeCycleDuration;
    std::optional<std::string> gateLockState;
    std::optional<std::string> uiBaseUrl;
    std::optional<std::string> backendBaseUrl;
    std::optional<AdsConfig> ads;
    std::optional<std::int64_t> loop2DebouncingTime;
    std::optional<std::int64_t> relayOpenDuration;
    std::optional<std::int64_t> relayCloseDuration;
    bool operator==(const PropertyEffects&) const = default;
};

struct AppliedProperties {
    std::int64_t changed = 0;
    PropertyEffects effects;
};

using PropertyValue = server::GatePropertyUpdate::Value;

// Each returns 1 when the target changed, else 0. A value that is absent leaves the target; one
// that cannot be taken (a text with control characters or too long, an integer that is no
// decimal number or out of range, an address that is not http(s)://host[:port]) is logged as a
// warning and leaves the target too.
int updateStringField(logger::LoggerSync& log, const char* label, std::string& target, const PropertyValue& value);
int updateAddressField(logger::LoggerSync& log, const char* label, std::string& target, const PropertyValue& value);
int updateIntField(logger::LoggerSync& log, const char* label, std::int64_t& target, const PropertyValue& value);
int updateBoolField(logger::LoggerSync& log, const char* label, bool& target, const PropertyValue& value);

// Copies every property of the update into the records, in the order of the gate settings table
// (gate fields, then the pins); the advertising settings go out once if any of them was carried.
AppliedProperties applyProperties(backend::Gate& gate, backend::Pinout& pinout, const server::GatePropertyUpdate& update,
                                  logger::LoggerSync& log);

// http:// or https://, a host name or address, an optional port, nothing after it.
bool IsBaseAddress(const std::string& text);

}  // namespace virerud::control
