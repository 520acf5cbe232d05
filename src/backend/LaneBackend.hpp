#pragma once
// The back end as the lane's flows ask it: one method per call a flow makes, each taking its
// request. ApiClient is the real one; the flows' tests fake it. Every method blocks until the
// back end answers or the client's time limit passes, so a flow on the lane's loop calls it
// through core.Io.

#include "backend/ApiRecords.hpp"
#include "backend/BackendError.hpp"

namespace virerud::backend {

class LaneBackend {
public:
    virtual ~LaneBackend() = default;

    // Entry: the plate check, the registered entry, and taking it back when its ticket failed.
    virtual WithError<CheckLprResult> CheckLPR(const CheckLprRequest& req) = 0;
    virtual WithError<GateInResult> GateIn(const GateInRequest& req) = 0;
    virtual BackendResult<> CancelGateIn(const CancelGateInRequest& req) = 0;
};

}  // namespace virerud::backend
