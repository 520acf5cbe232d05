#pragma once
// A card session that keeps, in order, what the flows asked of it.

#include "control/CardSession.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace virerud::control {

class FakeCardSession : public CardSession {
public:
    void VisitStarted() override { Keep("visit started"); }
    void ReadAgain() override { Keep("read again"); }
    void Read() override { Keep("read"); }
    void Charge(ChargeRequest request) override {
        Keep(request.afterOperatorRate ? "charge after operator rate" : "charge");
    }
    void Paid() override { Keep("paid"); }
    void Reset() override { Keep("reset"); }
    bool Charged() const override { return charged; }

    // Every call, by name ("read", "charge", "hold 1000 ms", ...), in order.
    std::vector<std::string> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::atomic<bool> charged{false};

private:
    void Keep(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace virerud::control
