#pragma once
// The lane's vehicle loops and barrier limit switches as the handlers read them, and the barrier
// motor as they drive it. The GPIO form reads the sampler's levels; it reads "nothing there"
// until the GPIO has started.

#include "gpio/GpioHandler.hpp"

#include <memory>

namespace virerud::control {

class LaneSignals {
public:
    virtual ~LaneSignals() = default;
    virtual bool Loop1() const = 0;
    virtual bool Loop2() const = 0;
    virtual bool LimitUp() const = 0;
    virtual bool LimitDown() const = 0;
    virtual void OpenBarrier() = 0;
    virtual void CloseBarrier() = 0;
};

// Follows the owner's handler, which start-up creates after this adapter.
class GpioLaneSignals final : public LaneSignals {
public:
    explicit GpioLaneSignals(const std::unique_ptr<gpio::GpioHandler>& gpio) : gpio_(gpio) {}
    bool Loop1() const override { return gpio_ && gpio_->GetLoop1State(); }
    bool Loop2() const override { return gpio_ && gpio_->GetLoop2State(); }
    bool LimitUp() const override { return gpio_ && gpio_->GetLimitUpState(); }
    bool LimitDown() const override { return gpio_ && gpio_->GetLimitDownState(); }
    void OpenBarrier() override {
        if (gpio_) gpio_->OpenGate();
    }
    void CloseBarrier() override {
        if (gpio_) gpio_->CloseGate();
    }

private:
    const std::unique_ptr<gpio::GpioHandler>& gpio_;
};

}  // namespace virerud::control
