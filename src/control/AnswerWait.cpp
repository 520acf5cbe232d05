#include "control/AnswerWait.hpp"

#include "icons/Icons.hpp"

#include <algorithm>

namespace virerud::control {

std::shared_ptr<AnswerWait> AnswerWaits::Start() {
    auto wait = std::make_shared<AnswerWait>(std::chrono::seconds(std::max<std::int64_t>(1, timeoutSeconds_())));
    wait->SetAlerts(timers_.Every(wait->Period(), [this, weak = std::weak_ptr<AnswerWait>(wait)](std::stop_token) {
        const auto w = weak.lock();
        if (!w || !w->ClaimAlert()) return false;
        ShowAlert();
        return true;
    }));
    return wait;
}

void AnswerWaits::ShowAlert() {
    (void)display_.Alert({"Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan()});
}

}  // namespace virerud::control
