#pragma once
// The property update that the back end posts to the lane: every field optional, every value a
// JSON text. An absent field (missing key or null) means "no change".

#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>

namespace virerud::server {

struct GatePropertyUpdate {
    using Value = std::optional<std::string>;

    Value GateID;
    Value BridgeBaseUrl;
    Value MaxOpenedGateDuration;
    Value MaxLifeCycleDuration;
    Value GateLockState;
    Value UiBaseUrl;
    Value WebserverBaseUrl;
    Value CheckLprDelay;
    Value VirerudDelayCheckXendit;
    Value HO;
    Value BaseUrl;
    Value VersionUpdateUrl;
    Value VersionService2UpdateUrl;
    Value VersionFEUpdateURL;
    Value LightModeTime;
    Value DarkModeTime;
    Value ShowAds;
    Value AdsWidth;
    Value AdsHeight;
    Value AdsStartDate;
    Value AdsStopDate;
    Value MainEngineBaseUrl;
    Value MainEngineCheckDelay;
    Value OTAFESchedule;
    Value OTAFEDownload;
    Value Loop1;
    Value Loop2;
    Value LimitUp;
    Value LimitDown;
    Value Relay1;
    Value Relay2;
    Value Relay3;
    Value Relay4;
    Value Relay5;
    Value Emergency;
    Value Ticket;
    Value QREndpoint;
    Value QRVID;
    Value QRPID;
    Value PrinterVID;
    Value PrinterPID;
    Value Loop2DebouncingTime;
    Value RelayOpenDuration;
    Value RelayCloseDuration;

    bool operator==(const GatePropertyUpdate&) const = default;
};

// Wire key of each field, in the record's order.
struct GatePropertyKey {
    const char* key;
    GatePropertyUpdate::Value GatePropertyUpdate::*field;
};
std::span<const GatePropertyKey> GatePropertyKeys();

// Decodes the "data" object; a value that is not a text (or null) fails the whole record.
Result<GatePropertyUpdate> DecodeGatePropertyUpdate(const nlohmann::json& data);
// The fields that are present, in the record's order.
nlohmann::ordered_json ToJson(const GatePropertyUpdate& update);

}  // namespace virerud::server
