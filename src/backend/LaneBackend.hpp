#pragma once
// The back end as the lane's flows ask it: one method per call a flow makes, each taking its
// request. ApiClient is the real one; the flows' tests fake it. Every method blocks until the
// back end answers or the client's time limit passes, so a flow on the lane's loop calls it
// through core.Io.

#include "backend/ApiRecords.hpp"
#include "backend/BackendError.hpp"

#include <memory>
#include <string>

namespace virerud::backend {

// What a flow has instead of an answer when the lane's I/O queue refused its call: it was never
// sent, and is handled as a call that got no answer.
inline BackendError NotAsked() { return BackendError::NoAnswer("lane I/O queue full", false); }

class LaneBackend {
public:
    virtual ~LaneBackend() = default;

    // Entry: the plate check, the registered entry, and taking it back when its ticket failed.
    virtual WithError<CheckLprResult> CheckLPR(const CheckLprRequest& req) = 0;
    virtual WithError<GateInResult> GateIn(const GateInRequest& req) = 0;
    virtual BackendResult<> CancelGateIn(const CancelGateInRequest& req) = 0;
    // Exit: the visit's rate, and its exit reported; the answer is the transaction ID the exit
    // is known by.
    virtual WithError<ParkingRate> CheckParkingRates(const ParkingRateRequest& req) = 0;
    virtual WithError<std::string> GateOut(const GateOutRequest& req) = 0;
    // The operator called: a help request of the lane's table of types.
    virtual BackendResult<> AskHelp(const HelpRequest& req) = 0;
};

// The port over a client that start-up creates after the flows are built: until then every
// call goes unanswered.
template <class Client>
class ClientLaneBackend final : public LaneBackend {
public:
    explicit ClientLaneBackend(const std::unique_ptr<Client>& client) : client_(client) {}
    WithError<CheckLprResult> CheckLPR(const CheckLprRequest& req) override {
        return client_ ? client_->CheckLPR(req) : NotStarted<CheckLprResult>();
    }
    WithError<GateInResult> GateIn(const GateInRequest& req) override {
        return client_ ? client_->GateIn(req) : NotStarted<GateInResult>();
    }
    BackendResult<> CancelGateIn(const CancelGateInRequest& req) override {
        if (!client_) return Unexpected(NotAnswered());
        return client_->CancelGateIn(req);
    }
    WithError<ParkingRate> CheckParkingRates(const ParkingRateRequest& req) override {
        return client_ ? client_->CheckParkingRates(req) : NotStarted<ParkingRate>();
    }
    WithError<std::string> GateOut(const GateOutRequest& req) override {
        return client_ ? client_->GateOut(req) : NotStarted<std::string>();
    }
    BackendResult<> AskHelp(const HelpRequest& req) override {
        if (!client_) return Unexpected(NotAnswered());
        return client_->AskHelp(req);
    }

private:
    static BackendError NotAnswered() { return BackendError::NoAnswer("back end not started", false); }
    template <class T>
    static WithError<T> NotStarted() {
        return WithError<T>{T{}, NotAnswered()};
    }
    const std::unique_ptr<Client>& client_;
};

}  // namespace virerud::backend
