#pragma once
// The state every handler of the lane shares: the gate's settings, the progress flags and the
// visit records.

#include "backend/GateParameters.hpp"
#include "lane/Flag.hpp"
#include "lane/Transaction.hpp"

namespace virerud::control {

struct LaneState {
    lane::Flag flag;
    backend::GateParameters params;
    lane::Transaction transaction;            // the visit at the gate
    lane::Transaction tempTransaction;        // the visit a card charge was started for
    lane::Transaction tempTransactionTicket;  // the ticket visit at the exit
};

}  // namespace virerud::control
