// Remote property updates reaching the running lane: the update is checked against this gate,
// applied to the gate parameters under their lock, and its effects pushed to the components once
// the lock is released.

#include "control/Controller.hpp"

#include "control/PropertyUpdate.hpp"
#include "display/ApiUI.hpp"
#include "gpio/GpioHandler.hpp"

namespace virerud::control {

Result<std::int64_t> Controller::updatePropertyHandler(std::int64_t locationId,
                                                       const server::GatePropertyUpdate& update) {
    // Updates apply one after the other, effects included, so components end with the last one.
    std::scoped_lock serial(propertyUpdateMu_);
    const backend::Gate g = gate();
    // A skipped update is still answered as synced: the back end does not send it again.
    if (locationId != g.LocationID) {
        log.Warnf("Skip update: different location ID. gate=%d request=%d", g.LocationID, locationId);
        return 0;
    }
    if (!update.GateID || *update.GateID != g.GateID) {
        log.Warnf("Skip update: different gate ID. gate=%s request=%s", g.GateID, update.GateID.value_or(""));
        return 0;
    }
    const AppliedProperties applied =
        params.Write([&](backend::Gate& gate, backend::Pinout& pinout) { return applyProperties(gate, pinout, update, log); });
    pushPropertyEffects(applied.effects);
    return applied.changed;
}

void Controller::pushPropertyEffects(const PropertyEffects& fx) {
    if (fx.bridgeBaseUrl) apiClient->SetBridgeBaseUrl(*fx.bridgeBaseUrl);
    if (fx.maxLifeCycleDuration) completion_->SetCycleLimit(*fx.maxLifeCycleDuration);
    if (fx.gateLockState) {
        if (flag.ApplyGateLock(*fx.gateLockState) == lane::GateLock::Locked) gpioHandler->OpenGate();
    }
    if (fx.uiBaseUrl) ui->SetBaseUrl(*fx.uiBaseUrl);
    if (fx.backendBaseUrl) apiClient->SetBaseUrl(*fx.backendBaseUrl);
    if (fx.ads) {
        ui->SetAdsConfig(fx.ads->show, fx.ads->width, fx.ads->height);
        ui->RefreshCurrentUI();
    }
    if (fx.loop2DebouncingTime) gpioHandler->SetLoop2DebouncingTime(*fx.loop2DebouncingTime);
    if (fx.relayOpenDuration) gpioHandler->SetRelayOpenDuration(*fx.relayOpenDuration);
    if (fx.relayCloseDuration) gpioHandler->SetRelayCloseDuration(*fx.relayCloseDuration);
}

}  // namespace virerud::control
