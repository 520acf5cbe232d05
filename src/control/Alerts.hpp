#pragma once
// Decides which help request the help button sends and what the driver sees meanwhile, what the
// device indicator shows and when a lost printer ends the process, and which alert, prompt and
// plate-check progress follow a back-end refusal of the plate check or the entry registration.

#include "backend/BackendError.hpp"
#include "control/CustomerMessages.hpp"
#include "control/HelpRequests.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "monitoring/BridgeRecords.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace virerud::control {

struct LaneState;

class Alerts {
public:
    // The display, the prompts and the devices as far as the alerts use them.
    struct Hooks {
        std::function<void(const std::string& message, const std::string& code, const std::string& icon)> alert;
        std::function<void(const std::string& message)> rateScreen;  // the exit's payment screen with a message
        std::function<void(const std::string& file)> prompt;
        std::function<void(const lane::IndicatorLights&)> showIndicator;
        std::function<void(const lane::IndicatorLights&)> reportIndicator;
        std::function<bool()> printerConnected;
        std::function<bool()> internetUp;
        std::function<void(int status)> endProcess;
    };

    Alerts(logger::LoggerSync& log, LaneState& lane, HelpDesk& help, Hooks hooks);

    void HelpButton();
    // The sampler's periodic report of the inputs.
    void Indicator(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown);
    // The plate check's refusal for the visit counted `visit` (see lane::Lane::Visit); the check's
    // claim is left alone once the lane has been reset since. No visit: the current one.
    void PlateCheckRefused(const backend::BackendError& err, std::optional<std::uint64_t> visit = std::nullopt);
    void GateInRefused(const backend::BackendError& err);

private:
    // Shows the message's alert (`after` follows its text, `code` for a message whose code the
    // caller gives) and plays its prompt.
    void tell(CustomerMessage message, std::string_view after = {}, std::string_view code = {});

    logger::LoggerSync& log_;
    LaneState& lane_;
    HelpDesk& help_;
    Hooks hooks_;
};

}  // namespace virerud::control
