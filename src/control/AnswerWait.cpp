#include "control/AnswerWait.hpp"

#include "icons/Icons.hpp"

#include <algorithm>

namespace virerud::control {

std::shared_ptr<AnswerWait> AnswerWaits::Start() {
    auto wait = std::make_shared<AnswerWait>(loop_, std::chrono::seconds(std::max<std::int64_t>(1, timeoutSeconds_())));
    wait->SetAlerts(loop_.Every(
        wait->Period(),
        [this, weak = std::weak_ptr<AnswerWait>(wait)] {
            if (const auto w = weak.lock()) (void)w->ShowIfOpen([this] { ShowAlert(); });
        },
        wait->Period()));
    return wait;
}

void AnswerWaits::ShowAlert() {
    (void)display_.Alert({"Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan()});
}

}  // namespace virerud::control
