// Remote property updates reaching the running lane: the update is checked against this gate,
// applied to the gate parameters under their lock, and its effects pushed to the components once
// the lock is released.

#include "control/RemoteCommands.hpp"

#include "control/LaneState.hpp"
#include "control/PropertyUpdate.hpp"

namespace virerud::control {

Result<std::int64_t> RemoteCommands::UpdateProperty(const server::UpdatePropertyRequest& request) {
    const std::int64_t locationId = request.LocationID;
    const server::GatePropertyUpdate& update = request.Data;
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
    hooks_.applyPropertyEffects(applied.effects);
    return applied.changed;
}

}  // namespace virerud::control
