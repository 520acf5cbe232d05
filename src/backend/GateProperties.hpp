#pragma once
// The gate's property list ("property_list" of its gate-list entry) turned into `Gate` and
// `Pinout`. Every conversion tolerates a value of an unexpected JSON type.

#include "backend/GateParameters.hpp"
#include "backend/GateSettings.hpp"
#include "backend/JsonDecode.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::backend {

// Looked up in this order; absent (missing or null) ones stop the start.
inline constexpr std::array<std::string_view, kRequiredSettingCount> kRequiredProperties = settings_table::RequiredKeys();

// The required keys that are absent, in lookup order.
std::vector<std::string> MissingRequiredProperties(const Json& properties);

// Fills the records from a property list whose required keys are all present. backendBaseUrl is
// the back-end client's base, which the advertising addresses are built on.
void ApplyGateProperties(const Json& properties, const std::string& backendBaseUrl, Gate& gate, Pinout& pinout,
                         logger::LoggerSync& log);

}  // namespace virerud::backend
