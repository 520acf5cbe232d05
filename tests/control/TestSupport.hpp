#pragma once
// Small helpers the control tests share.

#include "common/Eventually.hpp"
#include "backend/BackendError.hpp"
#include "backend/LaneBackend.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "lane/Core.hpp"
#include "lane/LaneLoop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virerud::control {

using testing::Eventually;

// A code in digits is the back end's refusal with that code; any other text a call that got no answer.
inline backend::BackendError Failure(const std::string& code) {
    if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos)
        return backend::BackendError::Refusal(std::stoll(code));
    return backend::BackendError::NoAnswer(code, false);
}

// The lane's loop driven by hand: a manual loop on its own clock and the I/O workers' queue,
// both run on the test's thread.
class ManualLane {
public:
    lane::LaneLoop loop{lane::LaneLoop::kManual};
    // The core the flows run on: this loop, these workers; Run and Call settle both.
    lane::Core core{loop, offload(), [this] { Settle(); }};

    lane::Offload offload() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mu_);
            io_.push_back(std::move(job));
            return true;
        };
    }
    // Runs the loop's events and the workers' jobs until neither has anything left.
    void Settle() {
        for (;;) {
            loop.RunPending();
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(mu_);
                jobs.swap(io_);
            }
            if (jobs.empty()) return;
            for (auto& job : jobs) job();
        }
    }
    // Moves the loop's clock on, running what falls due and what it hands off.
    void Advance(lane::LaneLoop::Clock::duration by) {
        Settle();
        loop.Advance(by);
        Settle();
    }
    std::size_t queuedJobs() {
        std::lock_guard lock(mu_);
        return io_.size();
    }

private:
    std::mutex mu_;
    std::vector<std::function<void()>> io_;  // guarded by mu_
};

// A back end that answers every call with an empty result; a test's fake overrides the calls
// its flow makes.
struct QuietBackend : backend::LaneBackend {
    backend::WithError<backend::CheckLprResult> CheckLPR(const backend::CheckLprRequest&) override { return {}; }
    backend::WithError<backend::GateInResult> GateIn(const backend::GateInRequest&) override { return {}; }
    backend::BackendResult<> CancelGateIn(const backend::CancelGateInRequest&) override { return {}; }
    backend::WithError<backend::ParkingRate> CheckParkingRates(const backend::ParkingRateRequest&) override {
        return {};
    }
    backend::WithError<std::string> GateOut(const backend::GateOutRequest&) override { return {}; }
    backend::BackendResult<> AskHelp(const backend::HelpRequest&) override { return {}; }
};

// A board whose inputs the test sets, counting the barrier commands.
struct FakeSignals : LaneSignals {
    std::atomic<bool> loop1{false}, loop2{false}, up{false}, down{true};
    std::atomic<int> opened{0}, closed{0};
    bool Loop1() const override { return loop1; }
    bool Loop2() const override { return loop2; }
    bool LimitUp() const override { return up; }
    bool LimitDown() const override { return down; }
    void OpenBarrier() override { ++opened; }
    void CloseBarrier() override { ++closed; }
};

// A display that keeps every screen it is shown, by name, in order.
class FakeDisplay : public LaneDisplay {
public:
    Result<> Standby() override { return Keep("standby"); }
    Result<> Wait(const WaitScreen& s) override { return Keep("wait", [&] { waits.push_back(s); }); }
    Result<> Alert(const AlertScreen& s) override {
        return Keep("alert", [&] {
            alerts.push_back(s);
            messages.push_back("/alert " + s.message + " [" + s.customCode + "]");
        });
    }
    Result<> Payment(const display::PaymentValues& s) override {
        return Keep("payment", [&] {
            payments.push_back(s);
            messages.push_back("/payment " + s.message);
        });
    }
    Result<> PaymentQris(const display::PaymentValues& s) override {
        return Keep("payment qris", [&] { payments.push_back(s); });
    }
    Result<> GateIn(const display::GateInValues& s) override { return Keep("gate in", [&] { gateIns.push_back(s); }); }
    Result<> GateOut(const display::GateOutValues& s) override {
        return Keep("gate out", [&] { gateOuts.push_back(s); });
    }
    Result<> RestartService() override { return Keep("restart"); }

    std::vector<std::string> Shown() {
        std::lock_guard lock(mu);
        return shown;
    }
    template <class F>
    auto Read(F read) {
        std::lock_guard lock(mu);
        return read();
    }

    // Guarded by mu; read through Read. `messages`: every alert ("/alert message [code]") and
    // payment screen ("/payment message") in order.
    std::vector<std::string> messages;
    std::vector<WaitScreen> waits;
    std::vector<AlertScreen> alerts;
    std::vector<display::PaymentValues> payments;
    std::vector<display::GateInValues> gateIns;
    std::vector<display::GateOutValues> gateOuts;

private:
    Result<> Keep(const std::string& name, const std::function<void()>& values = {}) {
        std::lock_guard lock(mu);
        shown.push_back(name);
        if (values) values();
        return {};
    }
    std::mutex mu;
    std::vector<std::string> shown;
};

}  // namespace virerud::control
