#pragma once
// The device indicator: one light per input and device of the lane, as the customer display
// shows it and the monitoring bridge records it.

namespace virerud::lane {

struct IndicatorLights {
    bool loop1 = false;
    bool loop2 = false;
    bool limitTop = false;
    bool limitBottom = false;
    bool network = false;
    bool paymentReader = false;
    bool qrReader = false;
    bool printer = false;
    bool button1 = false;  // ticket button
    bool button2 = false;  // help button
};

// Every light on but one: what the indicator shows when that device is lost.
constexpr IndicatorLights AllLightsExcept(bool IndicatorLights::*lost) {
    IndicatorLights lights{true, true, true, true, true, true, true, true, true, true};
    lights.*lost = false;
    return lights;
}

}  // namespace virerud::lane
