#pragma once
// The customer display as the lane's handlers use it: one call per screen, each taking the
// screen's values. The client form follows the owner's display client, which start-up creates
// after this adapter; until then every screen fails.

#include "common/Result.hpp"
#include "display/ApiUI.hpp"
#include "display/Screens.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace virerud::control {

struct WaitScreen {
    std::string message, customCode;
};

struct AlertScreen {
    std::string message, customCode, iconUrl;
};

class LaneDisplay {
public:
    virtual ~LaneDisplay() = default;
    virtual Result<> Standby() = 0;
    virtual Result<> Wait(const WaitScreen& screen) = 0;
    virtual Result<> Alert(const AlertScreen& screen) = 0;
    virtual Result<> Payment(const display::PaymentValues& screen) = 0;
    // The payment screen again with its QR code, only while the payment screen is shown.
    virtual Result<> PaymentQris(const display::PaymentValues& screen) = 0;
    virtual Result<> GateIn(const display::GateInValues& screen) = 0;
    virtual Result<> GateOut(const display::GateOutValues& screen) = 0;
    virtual Result<> RestartService() = 0;
};

class ClientLaneDisplay final : public LaneDisplay {
public:
    explicit ClientLaneDisplay(const std::unique_ptr<display::ApiUI>& ui) : ui_(ui) {}
    Result<> Standby() override { return ui_ ? ui_->Standby() : NotStarted(); }
    Result<> Wait(const WaitScreen& s) override { return ui_ ? ui_->Wait(s.message, s.customCode) : NotStarted(); }
    Result<> Alert(const AlertScreen& s) override {
        return ui_ ? ui_->Alert(s.message, s.customCode, s.iconUrl) : NotStarted();
    }
    Result<> Payment(const display::PaymentValues& s) override { return ui_ ? ui_->Payment(s) : NotStarted(); }
    Result<> PaymentQris(const display::PaymentValues& s) override { return ui_ ? ui_->ShowQRIS(s) : NotStarted(); }
    Result<> GateIn(const display::GateInValues& s) override { return ui_ ? ui_->GateIn(s) : NotStarted(); }
    Result<> GateOut(const display::GateOutValues& s) override { return ui_ ? ui_->GateOut(s) : NotStarted(); }
    Result<> RestartService() override { return ui_ ? ui_->RestartUIService() : NotStarted(); }

private:
    static Result<> NotStarted() { return Fail("display not started"); }
    const std::unique_ptr<display::ApiUI>& ui_;
};

// The display as the flows use it: each screen is queued for one sender thread and the call
// returns at once, so no flow step (an exit's barrier command among them) waits on a display
// that is slow or gone. Screens go out in the order shown; the queue is bounded and, when full,
// lets the oldest waiting screen go, since a later one replaces it on the display anyway.
class QueuedLaneDisplay final : public LaneDisplay {
public:
    explicit QueuedLaneDisplay(const std::unique_ptr<display::ApiUI>& ui, std::size_t capacity = 16)
        : client_(ui), capacity_(capacity), sender_([this](std::stop_token st) { Send(st); }) {}
    ~QueuedLaneDisplay() override {
        sender_.request_stop();
        wake_.notify_all();
    }

    Result<> Standby() override { return Queue([this] { (void)client_.Standby(); }); }
    Result<> Wait(const WaitScreen& s) override { return Queue([this, s] { (void)client_.Wait(s); }); }
    Result<> Alert(const AlertScreen& s) override { return Queue([this, s] { (void)client_.Alert(s); }); }
    Result<> Payment(const display::PaymentValues& s) override { return Queue([this, s] { (void)client_.Payment(s); }); }
    Result<> PaymentQris(const display::PaymentValues& s) override {
        return Queue([this, s] { (void)client_.PaymentQris(s); });
    }
    Result<> GateIn(const display::GateInValues& s) override { return Queue([this, s] { (void)client_.GateIn(s); }); }
    Result<> GateOut(const display::GateOutValues& s) override { return Queue([this, s] { (void)client_.GateOut(s); }); }
    Result<> RestartService() override { return Queue([this] { (void)client_.RestartService(); }); }

private:
    Result<> Queue(std::function<void()> send) {
        {
            std::lock_guard lock(mu_);
            if (queue_.size() >= capacity_) queue_.pop_front();
            queue_.push_back(std::move(send));
        }
        wake_.notify_one();
        return {};
    }
    void Send(std::stop_token st) {
        for (;;) {
            std::function<void()> send;
            {
                std::unique_lock lock(mu_);
                if (!wake_.wait(lock, st, [&] { return !queue_.empty(); })) return;
                send = std::move(queue_.front());
                queue_.pop_front();
            }
            send();
        }
    }

    ClientLaneDisplay client_;
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;  // guarded by mu_
    std::jthread sender_;                      // last: ends before the rest goes
};

}  // namespace virerud::control
