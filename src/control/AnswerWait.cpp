/*
 * Gives each pending back-end call a repeating timer that shows the help alert until the call is
 * closed.
 */
#include "control/AnswerWait.hpp"

#include "control/CustomerMessages.hpp"

#include <algorithm>

namespace virerud::control {

std::shared_ptr<AnswerWait> AnswerWaits::Start() {
    auto wait = std::make_shared<AnswerWait>(loop_, std::chrono::seconds(std::max<std::int64_t>(1, timeoutSeconds_())));
    wait->SetAlerts(loop_.Every(
        wait->Period(),
        [this, weak = std::weak_ptr<AnswerWait>(wait)] {
            // The wait owns this timer, so a strong pointer here would keep both alive in a cycle.
            if (const auto w = weak.lock()) (void)w->ShowIfOpen([this] { ShowAlert(); });
        },
        wait->Period()));
    return wait;
}

void AnswerWaits::ShowAlert() {
    (void)display_.Alert(AlertOf(CustomerMessage::PressHelpButton));
}

}  // namespace virerud::control
