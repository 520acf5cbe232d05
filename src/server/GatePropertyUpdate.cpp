/*
 * Converts a property update from and to JSON by walking one table that pairs each wire key with a
 * pointer to its field. Decoding and encoding share that table, so they agree on the keys, and its
 * order is the order of the output.
 */
#include "server/GatePropertyUpdate.hpp"

#include "server/JsonBody.hpp"

#include <array>

namespace virerud::server {

namespace {

using U = GatePropertyUpdate;

// The key is not always the field's name in another spelling: "ip" fills BaseUrl and
// "version_fe_update_url" fills VersionFEUpdateURL. A field added to the struct needs a row here
// too, or it is neither decoded nor written. The array's size follows from the rows.
constexpr std::array kKeys{
    GatePropertyKey{"gate_id", &U::GateID},
    GatePropertyKey{"bridge_url", &U::BridgeBaseUrl},
    GatePropertyKey{"max_opened_gate_duration", &U::MaxOpenedGateDuration},
    GatePropertyKey{"max_life_cycle_duration", &U::MaxLifeCycleDuration},
    GatePropertyKey{"gate_lock_state", &U::GateLockState},
    GatePropertyKey{"ui_base_url", &U::UiBaseUrl},
    GatePropertyKey{"webserver_base_url", &U::WebserverBaseUrl},
    GatePropertyKey{"check_lpr_delay", &U::CheckLprDelay},
    GatePropertyKey{"virerud_delay_check_xendit", &U::VirerudDelayCheckXendit},
    GatePropertyKey{"ho_gate", &U::HO},
    GatePropertyKey{"ip", &U::BaseUrl},
    GatePropertyKey{"version_update_url", &U::VersionUpdateUrl},
    GatePropertyKey{"version_service2_update_url", &U::VersionService2UpdateUrl},
    GatePropertyKey{"version_fe_update_url", &U::VersionFEUpdateURL},
    GatePropertyKey{"light_mode", &U::LightModeTime},
    GatePropertyKey{"dark_mode", &U::DarkModeTime},
    GatePropertyKey{"show_ads", &U::ShowAds},
    GatePropertyKey{"ads_width", &U::AdsWidth},
    GatePropertyKey{"ads_height", &U::AdsHeight},
    GatePropertyKey{"ads_start_date", &U::AdsStartDate},
    GatePropertyKey{"ads_stop_date", &U::AdsStopDate},
    GatePropertyKey{"main_engine_base_url", &U::MainEngineBaseUrl},
    GatePropertyKey{"main_engine_check_delay", &U::MainEngineCheckDelay},
    GatePropertyKey{"ota_fe_schedule", &U::OTAFESchedule},
    GatePropertyKey{"ota_fe_download", &U::OTAFEDownload},
    GatePropertyKey{"pinout_loop1", &U::Loop1},
    GatePropertyKey{"pinout_loop2", &U::Loop2},
    GatePropertyKey{"pinout_limit_up", &U::LimitUp},
    GatePropertyKey{"pinout_limit_down", &U::LimitDown},
    GatePropertyKey{"pinout_relay1", &U::Relay1},
    GatePropertyKey{"pinout_relay2", &U::Relay2},
    GatePropertyKey{"pinout_relay3", &U::Relay3},
    GatePropertyKey{"pinout_relay4", &U::Relay4},
    GatePropertyKey{"pinout_relay5", &U::Relay5},
    GatePropertyKey{"pinout_emergency", &U::Emergency},
    GatePropertyKey{"pinout_ticket", &U::Ticket},
    GatePropertyKey{"qr_endpoint", &U::QREndpoint},
    GatePropertyKey{"qr_vid", &U::QRVID},
    GatePropertyKey{"qr_pid", &U::QRPID},
    GatePropertyKey{"printer_vid", &U::PrinterVID},
    GatePropertyKey{"printer_pid", &U::PrinterPID},
    GatePropertyKey{"loop2_debouncing_time", &U::Loop2DebouncingTime},
    GatePropertyKey{"relay_open_duration", &U::RelayOpenDuration},
    GatePropertyKey{"relay_close_duration", &U::RelayCloseDuration},
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it.
std::span<const GatePropertyKey> GatePropertyKeys() { return kKeys; }

Result<GatePropertyUpdate> DecodeGatePropertyUpdate(const nlohmann::json& data) {
    GatePropertyUpdate update;
    JsonFields fields(data, "data");
    for (const auto& k : kKeys) fields.OptionalText(k.key, update.*k.field);
    // The result is checked once, after all keys have been asked for; on an error the partly
    // filled update is dropped and only the error is returned.
    if (auto done = fields.Done(); !done) return std::unexpected(done.error());
    return update;
}

nlohmann::ordered_json ToJson(const GatePropertyUpdate& update) {
    // Starting from an explicit object makes an update with no fields come out as {} instead of
    // null. The ordered type keeps the keys as inserted, where plain nlohmann::json would sort
    // them.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The test is for presence, not content: a field holding an empty text is still written.
    for (const auto& k : kKeys)
        if (const auto& v = update.*k.field) out[k.key] = *v;
    return out;
}

}  // namespace virerud::server
