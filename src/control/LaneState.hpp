#pragma once
// The state every handler of the lane shares: the gate's settings and the lane's progress with
// the visit.

#include "backend/GateParameters.hpp"
#include "lane/Lane.hpp"

namespace virerud::control {

struct LaneState {
    lane::Lane flag;
    backend::GateParameters params;
};

}  // namespace virerud::control
