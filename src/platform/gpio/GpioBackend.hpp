#pragma once
// The four pin operations the lane needs from the board's GPIO block. A real backend drives the
// Broadcom registers; the simulated one drives a small shared file that a virtual board reads and
// writes. Levels are electrical: true is high. Once a backend is open its operations cannot fail;
// a pin the block does not have is ignored and reads high (an input at rest).

namespace virerud::platform::gpio {

class GpioBackend {
public:
    virtual ~GpioBackend() = default;

    virtual void SetPullUp(unsigned pin) = 0;
    virtual void SetOutput(unsigned pin) = 0;
    virtual void Write(unsigned pin, bool high) = 0;
    virtual bool Read(unsigned pin) = 0;
};

}  // namespace virerud::platform::gpio
