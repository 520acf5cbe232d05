#pragma once
// Decides which help request the help button sends and what the driver sees meanwhile, what the
// device indicator shows and when a lost device ends the process, and which alert, prompt and
// plate-check progress follow a back-end refusal of the plate check or the entry registration.
//
// Its flows run on the lane's loop: every wait on the back end, the display's indicator, the
// printer or the network is an I/O worker's, so a help request the back end answers late never
// holds the loop.

#include "backend/BackendError.hpp"
#include "common/Result.hpp"
#include "control/CustomerMessages.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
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
    // The peers the alerts reach besides the display's screens. All but rateScreen and prompt
    // block, and are called on an I/O worker.
    struct Hooks {
        // An alert straight to the display, for the alarms after which the process may end at
        // once: a screen still queued then would never be shown.
        std::function<void(const AlertScreen&)> alertNow;
        std::function<void(const std::string& message)> rateScreen;  // the exit's payment screen with a message
        std::function<void(const std::string& file)> prompt;
        std::function<void(const lane::IndicatorLights&)> showIndicator;
        std::function<void(const lane::IndicatorLights&)> reportIndicator;
        std::function<bool()> printerConnected;
        std::function<bool()> internetUp;
        std::function<void(int status)> endProcess;
    };

    Alerts(logger::LoggerSync& log, LaneState& lane, HelpDesk& help, LaneDisplay& display, lane::Core& core, Hooks hooks);

    // On the loop: the driver's call for the operator, answered on the display.
    lane::Co<> HelpButton();
    // On the loop: the inputs' levels for the indicator. A report waiting on its peers takes the
    // latest levels next, so reports never queue up behind a slow network.
    void Indicator(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown);
    // On the loop: the card reader's serial line failed; the operator is called and, once told,
    // the process ends so that the reader is opened afresh.
    lane::Co<> CardReaderLost(Error error);
    // The plate check's refusal for the visit counted `visit` (see lane::Lane::Visit); the check's
    // claim is left alone once the lane has been reset since. No visit: the current one.
    void PlateCheckRefused(const backend::BackendError& err, std::optional<std::uint64_t> visit = std::nullopt);
    void GateInRefused(const backend::BackendError& err);

private:
    struct Inputs {
        bool loop1, loop2, help, ticket, limitUp, limitDown;
    };
    lane::Co<> indicatorReports();
    lane::Co<> indicatorReport(Inputs in);
    // Shows the message's alert (`after` follows its text, `code` for a message whose code the
    // caller gives) and plays its prompt.
    void tell(CustomerMessage message, std::string_view after = {}, std::string_view code = {});

    logger::LoggerSync& log_;
    LaneState& lane_;
    HelpDesk& help_;
    LaneDisplay& display_;
    lane::Core& core_;
    Hooks hooks_;
    // The loop's own: the levels waiting for the next report, and whether a report runs.
    std::optional<Inputs> nextIndicator_;
    bool indicatorRunning_ = false;
};

}  // namespace virerud::control
