// A broken card-reader line: the indicator, the operator called, and the process ended so that
// the reader is opened afresh.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "control/CustomerMessages.hpp"

namespace virerud::control {

void Controller::paymentSerialErrorHandler(const Error& err) {
    (void)ui->Indicator(lane::AllLightsExcept(&lane::IndicatorLights::paymentReader));
    log.Errorf("Payment read serial error: %v", err);
    if (!helpDesk->RaiseDeviceAlarm("emergency_emoneyscannerdisconnected")) return;
    const AlertScreen lost = AlertOf(CustomerMessage::CardReaderLineBroken);
    showAlert(lost.message, lost.customCode, lost.iconUrl);
    env_.exit(1);
}

}  // namespace virerud::control
