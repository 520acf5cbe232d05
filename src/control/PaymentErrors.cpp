// A broken card-reader line: the indicator, the operator called, and the process ended so that
// the reader is opened afresh.

#include "control/Controller.hpp"

namespace virerud::control {

void Controller::paymentSerialErrorHandler(const Error& err) {
    if (!core_.Spawn(alerts_->CardReaderLost(err))) log.Errorf("lane loop queue full, card reader loss not handled: %v", err);
}

}  // namespace virerud::control
