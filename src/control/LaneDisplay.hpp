#pragma once
// The customer display as the lane's handlers use it: one call per screen, each taking the
// screen's values. The client form follows the owner's display client, which start-up creates
// after this adapter; until then every screen fails.

#include "common/Result.hpp"
#include "display/ApiUI.hpp"
#include "display/Screens.hpp"

#include <memory>
#include <string>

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

}  // namespace virerud::control
