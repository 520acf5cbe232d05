// The display's advertising as the gate's settings give it at start: the default image, and the
// timed list with its window in the board's local time.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "appearance/AdsSchedule.hpp"

namespace virerud::control {

void Controller::refreshAdsConfig() {
    const backend::Gate g = gate();
    const appearance::AdsPlan plan =
        appearance::PlanAds({g.DefaultAdsUrl, g.TimedAdsUrl, g.AdsStartDate, g.AdsStopDate}, log);
    if (plan.defaultAds) ui->SetDefaultAds(*plan.defaultAds);
    if (plan.timed) {
        ui->SetAdsSource(plan.timed->urls);
        ui->SetTimedAds(plan.timed->start, plan.timed->end);
    }
}

}  // namespace virerud::control
