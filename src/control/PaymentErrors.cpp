// A broken card-reader line: the indicator, the operator called, and the process ended so that
// the reader is opened afresh.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "icons/Icons.hpp"

namespace virerud::control {

void Controller::paymentSerialErrorHandler(const Error& err) {
    (void)ui->Indicator(lane::AllLightsExcept(&lane::IndicatorLights::paymentReader));
    log.Errorf("Payment read serial error: %v", err);
    if (!helpDesk->RaiseDeviceAlarm("emergency_emoneyscannerdisconnected")) return;
    showAlert("Emoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung());
    env_.exit(1);
}

}  // namespace virerud::control
