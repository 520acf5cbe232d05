#pragma once
// Every gate setting in one place: the key it has in the gate list's property list and in a
// remote property update, the field of `Gate` or `Pinout` it fills, how the gate list's value is
// read at start and what is used when it is absent, and what a property update does with it
// (its kind, the label its change is logged with, the running component it must reach).
// The start-up decoder, the property update record and its decoder, and the update's
// application all read this table.

#include "backend/DefaultAddresses.hpp"
#include "backend/GateParameters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::backend {

// The property update the back end posts to a running lane: every field optional, every value
// a JSON text. An absent field (missing key or null) means "no change".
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

// How the gate list's value is read at start. "Absent" is a missing key or a JSON null; where
// the setting falls back to a default, that is the record's initial value unless the row names
// a built one.
enum class StartRead {
    None,           // not in the gate list (update only)
    IntText,        // decimal text (not a number reads 0) or whole JSON number; other types warn and read 0
    Text,           // text; absent gives the default, another type warns and gives it too
    QuietText,      // text; absent or another type gives ""
    TrueKeeps,      // absent: false; exactly "true": true; anything else keeps the field
    TrueOnly,       // true only for the text "true"
    DecimalKeeps,   // decimal text; any other value, and absence, keep the field
    Decimal,        // decimal text; absent or not a text gives the default, a bad text keeps the field
    DecimalIsOne,   // a text reading exactly 1 is true, another text false; absent or not a text: default
    Numeric,        // JSON number or decimal text; anything else warns and keeps the default
    AdsNameList,    // a text holding a JSON list of image names under the back end's banner folder
};

// What a property update does with its value.
enum class UpdateKind {
    None,      // cannot be changed remotely
    Selector,  // selects the gate; never applied
    Ignored,   // accepted and ignored
    Text,
    Address,   // http(s)://host[:port]
    Int,
    Bool,
};

// The running component a change must reach.
enum class SettingEffect {
    None,
    BridgeBaseUrl,
    CycleLimit,
    GateLock,
    UiBaseUrl,
    BackendBaseUrl,
    Ads,  // any mention, changed or not, resends the advertising settings
    Loop2DebouncingTime,
    RelayOpenDuration,
    RelayCloseDuration,
};

// A built default text: a base address followed by a fixed tail.
enum class DefaultBase { None, UpdateServer, Backend };

// The record field a setting fills; exactly one member is set (none for update-only rows).
template <class T> struct FieldOf {
    T Gate::*gate = nullptr;
    T Pinout::*pinout = nullptr;
    constexpr bool set() const { return gate != nullptr || pinout != nullptr; }
    T* in(Gate& g, Pinout& p) const { return gate != nullptr ? &(g.*gate) : pinout != nullptr ? &(p.*pinout) : nullptr; }
    T initial() const { return gate != nullptr ? Gate{}.*gate : pinout != nullptr ? Pinout{}.*pinout : T{}; }
};

struct SettingField {
    FieldOf<std::int64_t> number;
    FieldOf<std::string> text;
    FieldOf<bool> flag;
    FieldOf<float> real;
    FieldOf<std::vector<std::string>> list;
};

constexpr SettingField Field(std::int64_t Gate::*f) { return {.number = {.gate = f}}; }
constexpr SettingField Field(std::int64_t Pinout::*f) { return {.number = {.pinout = f}}; }
constexpr SettingField Field(std::string Gate::*f) { return {.text = {.gate = f}}; }
constexpr SettingField Field(std::string Pinout::*f) { return {.text = {.pinout = f}}; }
constexpr SettingField Field(bool Gate::*f) { return {.flag = {.gate = f}}; }
constexpr SettingField Field(float Gate::*f) { return {.real = {.gate = f}}; }
constexpr SettingField Field(std::vector<std::string> Gate::*f) { return {.list = {.gate = f}}; }

inline constexpr std::size_t kRequiredSettingCount = 29;
inline constexpr std::size_t kLoggedSettingCount = 48;

struct GateSetting {
    std::string_view key;  // in the gate list, and in an update unless updateKey says otherwise
    SettingField field;
    StartRead read = StartRead::None;
    int required = 0;  // position in the lookup order of the required keys (from 1), 0 for optional
    // A built default (base + text) instead of the record's initial value.
    DefaultBase defaultBase = DefaultBase::None;
    std::string_view defaultText;
    GatePropertyUpdate::Value GatePropertyUpdate::*update = nullptr;
    UpdateKind updateKind = UpdateKind::None;
    const char* label = nullptr;  // the update's log label
    SettingEffect effect = SettingEffect::None;
    std::string_view updateKey;  // when the update's key differs from the gate list's
    // Its line in the start-up's list of the gate's settings: the place among those lines (from
    // 1, 0 for none) and the text, a label the value follows or a format taking the value (and
    // the value of the setting logWith names, when set).
    int logged = 0;
    std::string_view logLine;
    std::string_view logWith;

    constexpr std::string_view UpdateKey() const { return updateKey.empty() ? key : updateKey; }
    constexpr bool HasBuiltDefault() const { return defaultBase != DefaultBase::None || !defaultText.empty(); }
};

namespace settings_table {

using G = Gate;
using P = Pinout;
using U = GatePropertyUpdate;
using R = StartRead;
using K = UpdateKind;
using E = SettingEffect;

// In the order a property update applies them and its record lists them; the settings that
// only the gate list gives follow.
inline constexpr std::array kGateSettings{
    GateSetting{.key = "gate_id", .update = &U::GateID, .updateKind = K::Selector},
    GateSetting{.key = "bridge_url", .field = Field(&G::BridgeBaseUrl), .read = R::Text, .required = 20,
                .update = &U::BridgeBaseUrl, .updateKind = K::Address, .label = "Gate bridge base url",
                .effect = E::BridgeBaseUrl, .logged = 1, .logLine = "Bridge URL: "},
    GateSetting{.key = "max_opened_gate_duration", .field = Field(&G::MaxOpenedGateDuration), .read = R::IntText,
                .required = 25, .update = &U::MaxOpenedGateDuration, .updateKind = K::Int,
                .label = "Gate max opened gate duration", .logged = 5, .logLine = "Max Gate Opened Duration: %d s"},
    GateSetting{.key = "max_life_cycle_duration", .field = Field(&G::MaxLifeCycleDuration), .read = R::IntText,
                .required = 26, .update = &U::MaxLifeCycleDuration, .updateKind = K::Int,
                .label = "Gate max life cycle duration", .effect = E::CycleLimit,
                .logged = 6, .logLine = "Max Life Cycle Duration: %d s"},
    GateSetting{.key = "gate_lock_state", .field = Field(&G::GateLockState), .read = R::Text, .required = 21,
                .update = &U::GateLockState, .updateKind = K::Text, .label = "Gate lock state", .effect = E::GateLock,
                .logged = 4, .logLine = "Gate Lock State: %s"},
    GateSetting{.key = "ui_base_url", .field = Field(&G::UiBaseUrl), .read = R::Text, .required = 22,
                .update = &U::UiBaseUrl, .updateKind = K::Address, .label = "Gate ui base url", .effect = E::UiBaseUrl,
                .logged = 2, .logLine = "UI Service Base URL: %s"},
    GateSetting{.key = "webserver_base_url", .field = Field(&G::WebserverBaseUrl), .read = R::Text, .required = 23,
                .update = &U::WebserverBaseUrl, .updateKind = K::Text, .label = "Gate web server base url",
                .logged = 3, .logLine = "Internal Web Server Base URL: %s | %s", .logWith = "ip"},
    GateSetting{.key = "check_lpr_delay", .field = Field(&G::CheckLprDelay), .read = R::IntText, .required = 24,
                .update = &U::CheckLprDelay, .updateKind = K::Int, .label = "Gate check lpr delay",
                .logged = 7, .logLine = "Check LPR delay: %d ms"},
    GateSetting{.key = "virerud_delay_check_xendit", .field = Field(&G::VirerudDelayCheckXendit), .read = R::IntText,
                .update = &U::VirerudDelayCheckXendit, .updateKind = K::Int, .label = "Gate Virerud delay check xendit",
                .logged = 8, .logLine = "Virerud Check Xendit Delay: %d s"},
    GateSetting{.key = "ho_gate", .field = Field(&G::HO), .read = R::TrueKeeps, .update = &U::HO,
                .updateKind = K::Bool, .label = "Gate HO"},
    GateSetting{.key = "ip", .field = Field(&G::BaseUrl), .read = R::QuietText, .required = 29, .update = &U::BaseUrl,
                .updateKind = K::Address, .label = "Gate base url", .effect = E::BackendBaseUrl},
    GateSetting{.key = "version_update_url", .field = Field(&G::VersionUpdateUrl), .read = R::Text,
                .defaultBase = DefaultBase::UpdateServer, .defaultText = kVersionUpdatePath,
                .update = &U::VersionUpdateUrl, .updateKind = K::Text, .label = "Gate version update url",
                .logged = 36, .logLine = "Version updater URL: %s"},
    GateSetting{.key = "version_service2_update_url", .field = Field(&G::VersionService2UpdateUrl), .read = R::Text,
                .defaultBase = DefaultBase::UpdateServer, .defaultText = kVersionService2UpdatePath,
                .update = &U::VersionService2UpdateUrl, .updateKind = K::Text, .label = "Gate version 2 update url"},
    GateSetting{.key = "version_fe_update_url", .field = Field(&G::VersionFEUpdateURL), .read = R::Text,
                .defaultBase = DefaultBase::UpdateServer, .defaultText = kVersionFEUpdatePath,
                .update = &U::VersionFEUpdateURL, .updateKind = K::Text, .label = "Gate version FE update url",
                .logged = 38, .logLine = "Version FE updater URL: %s"},
    // The dark-mode window alone decides the mode.
    GateSetting{.key = "light_mode", .update = &U::LightModeTime, .updateKind = K::Ignored},
    GateSetting{.key = "dark_mode", .field = Field(&G::DarkModeTime), .read = R::Text, .update = &U::DarkModeTime,
                .updateKind = K::Text, .label = "Gate dark mode time", .logged = 11, .logLine = "Dark mode time: %s"},
    GateSetting{.key = "show_ads", .field = Field(&G::ShowAds), .read = R::DecimalIsOne, .update = &U::ShowAds,
                .updateKind = K::Bool, .label = "Gate show ads", .effect = E::Ads,
                .logged = 12, .logLine = "Show ads status: %t"},
    GateSetting{.key = "ads_width", .field = Field(&G::AdsWidth), .read = R::Decimal, .update = &U::AdsWidth,
                .updateKind = K::Int, .label = "Gate ads width", .effect = E::Ads,
                .logged = 13, .logLine = "Ads width: %d"},
    GateSetting{.key = "ads_height", .field = Field(&G::AdsHeight), .read = R::Decimal, .update = &U::AdsHeight,
                .updateKind = K::Int, .label = "Gate ads height", .effect = E::Ads,
                .logged = 14, .logLine = "Ads height: %d"},
    GateSetting{.key = "ads_start_date", .field = Field(&G::AdsStartDate), .read = R::Text, .update = &U::AdsStartDate,
                .updateKind = K::Text, .label = "Gate ads start date", .logged = 15, .logLine = "Ads start date: %s"},
    // The gate list ends the advertising window with "ads_end_date", an update with "ads_stop_date".
    GateSetting{.key = "ads_end_date", .field = Field(&G::AdsStopDate), .read = R::Text, .update = &U::AdsStopDate,
                .updateKind = K::Text, .label = "Gate ads stop date", .updateKey = "ads_stop_date",
                .logged = 16, .logLine = "Ads stop date: %s"},
    GateSetting{.key = "main_engine_base_url", .field = Field(&G::MainEngineBaseUrl), .read = R::Text,
                .defaultText = kMainEngineBaseUrl, .update = &U::MainEngineBaseUrl, .updateKind = K::Text,
                .label = "Gate main engine base url", .logged = 37, .logLine = "Main Engine base URL: %s"},
    GateSetting{.key = "main_engine_check_delay", .field = Field(&G::MainEngineCheckDelay), .read = R::IntText,
                .update = &U::MainEngineCheckDelay, .updateKind = K::Int, .label = "Gate main engine check delay",
                .logged = 9, .logLine = "Main Engine Check Delay: %d minutes"},
    GateSetting{.key = "ota_fe_schedule", .field = Field(&G::OTAFESchedule), .read = R::Text,
                .update = &U::OTAFESchedule, .updateKind = K::Text, .label = "Gate ota FE schedule",
                .logged = 40, .logLine = "FE Update Version Schedule: %s"},
    GateSetting{.key = "ota_fe_download", .field = Field(&G::OTAFEDownload), .read = R::DecimalKeeps,
                .update = &U::OTAFEDownload, .updateKind = K::Int, .label = "Gate ota FE download",
                .logged = 39, .logLine = "FE Binary Downloading Schedule: %d minutes before restart schedule"},
    GateSetting{.key = "pinout_loop1", .field = Field(&P::Loop1), .read = R::IntText, .required = 1, .update = &U::Loop1,
                .updateKind = K::Int, .label = "Pinout loop 1", .logged = 17, .logLine = "Pin Loop1: %d"},
    GateSetting{.key = "pinout_loop2", .field = Field(&P::Loop2), .read = R::IntText, .required = 2, .update = &U::Loop2,
                .updateKind = K::Int, .label = "Pinout loop 2", .logged = 18, .logLine = "Pin Loop2: %d"},
    GateSetting{.key = "pinout_limit_up", .field = Field(&P::LimitUp), .read = R::IntText, .required = 3,
                .update = &U::LimitUp, .updateKind = K::Int, .label = "Pinout limit up",
                .logged = 19, .logLine = "Pin Limit Up: %d"},
    GateSetting{.key = "pinout_limit_down", .field = Field(&P::LimitDown), .read = R::IntText, .required = 4,
                .update = &U::LimitDown, .updateKind = K::Int, .label = "Pinout limit down",
                .logged = 20, .logLine = "Pin Limit Down: %d"},
    GateSetting{.key = "pinout_relay1", .field = Field(&P::Relay1), .read = R::IntText, .required = 5,
                .update = &U::Relay1, .updateKind = K::Int, .label = "Pinout relay 1",
                .logged = 23, .logLine = "Pin Relay 1: %d"},
    GateSetting{.key = "pinout_relay2", .field = Field(&P::Relay2), .read = R::IntText, .required = 6,
                .update = &U::Relay2, .updateKind = K::Int, .label = "Pinout relay 2",
                .logged = 24, .logLine = "Pin Relay 2: %d"},
    GateSetting{.key = "pinout_relay3", .field = Field(&P::Relay3), .read = R::IntText, .required = 7,
                .update = &U::Relay3, .updateKind = K::Int, .label = "Pinout relay 3",
                .logged = 25, .logLine = "Pin Relay 3: %d"},
    GateSetting{.key = "pinout_relay4", .field = Field(&P::Relay4), .read = R::IntText, .required = 8,
                .update = &U::Relay4, .updateKind = K::Int, .label = "Pinout relay 4",
                .logged = 26, .logLine = "Pin Relay 4: %d"},
    GateSetting{.key = "pinout_relay5", .field = Field(&P::Relay5), .read = R::IntText, .required = 9,
                .update = &U::Relay5, .updateKind = K::Int, .label = "Pinout relay 5",
                .logged = 27, .logLine = "Pin Relay 5: %d"},
    GateSetting{.key = "pinout_emergency", .field = Field(&P::Emergency), .read = R::IntText, .required = 10,
                .update = &U::Emergency, .updateKind = K::Int, .label = "Pinout emergency button",
                .logged = 22, .logLine = "Pin Emergency: %d"},
    GateSetting{.key = "pinout_ticket", .field = Field(&P::Ticket), .read = R::IntText, .required = 11,
                .update = &U::Ticket, .updateKind = K::Int, .label = "Pinout ticket button",
                .logged = 21, .logLine = "Pin Ticket: %d"},
    GateSetting{.key = "qr_endpoint", .field = Field(&P::QREndpoint), .read = R::IntText, .required = 12,
                .update = &U::QREndpoint, .updateKind = K::Int, .label = "Pinout QR endpoint",
                .logged = 32, .logLine = "Qr Scanner Endpoint: %d"},
    GateSetting{.key = "qr_vid", .field = Field(&P::QRVID), .read = R::IntText, .required = 13, .update = &U::QRVID,
                .updateKind = K::Int, .label = "Pinout QR VID", .logged = 30, .logLine = "Qr Scanner VID: %d"},
    GateSetting{.key = "qr_pid", .field = Field(&P::QRPID), .read = R::IntText, .required = 14, .update = &U::QRPID,
                .updateKind = K::Int, .label = "Pinout QR PID", .logged = 31, .logLine = "Qr Scanner PID: %d"},
    GateSetting{.key = "printer_vid", .field = Field(&P::PrinterVID), .read = R::IntText, .required = 18,
                .update = &U::PrinterVID, .updateKind = K::Int, .label = "Pinout printer VID",
                .logged = 33, .logLine = "Printer VID: %d"},
    GateSetting{.key = "printer_pid", .field = Field(&P::PrinterPID), .read = R::IntText, .required = 19,
                .update = &U::PrinterPID, .updateKind = K::Int, .label = "Pinout printer PID",
                .logged = 34, .logLine = "Printer PID: %d"},
    GateSetting{.key = "loop2_debouncing_time", .field = Field(&P::Loop2DebouncingTime), .read = R::IntText,
                .required = 17, .update = &U::Loop2DebouncingTime, .updateKind = K::Int,
                .label = "Pinout loop 2 debouncing time", .effect = E::Loop2DebouncingTime,
                .logged = 10, .logLine = "Loop 2 debouncing time: %d ms"},
    GateSetting{.key = "relay_open_duration", .field = Field(&P::RelayOpenDuration), .read = R::IntText, .required = 27,
                .update = &U::RelayOpenDuration, .updateKind = K::Int, .label = "Pinout relay open duration",
                .effect = E::RelayOpenDuration, .logged = 28, .logLine = "Relay Open Duration: %d ms"},
    GateSetting{.key = "relay_close_duration", .field = Field(&P::RelayCloseDuration), .read = R::IntText,
                .required = 28, .update = &U::RelayCloseDuration, .updateKind = K::Int,
                .label = "Pinout relay close duration", .effect = E::RelayCloseDuration,
                .logged = 29, .logLine = "Relay Close Duration: %d ms"},
    // Only the gate list gives these.
    GateSetting{.key = "payment_key", .field = Field(&P::STIKey), .read = R::QuietText, .required = 15},
    GateSetting{.key = "payment_port", .field = Field(&P::STIPort), .read = R::QuietText, .required = 16,
                .logged = 35, .logLine = "STI Port: %s"},
    GateSetting{.key = "sti_disable", .field = Field(&G::STIDisable), .read = R::TrueKeeps},
    GateSetting{.key = "is_orlo", .field = Field(&G::IsOrlo), .read = R::TrueOnly,
                .logged = 42, .logLine = "Is Orlo: %t"},
    GateSetting{.key = "default_ads_base_url", .field = Field(&G::DefaultAdsUrl), .read = R::Text,
                .defaultBase = DefaultBase::Backend, .defaultText = "/ads-banner/default_ads.jpg"},
    GateSetting{.key = "timed_ads_url", .field = Field(&G::TimedAdsUrl), .read = R::AdsNameList},
    GateSetting{.key = "restart_fe_delay", .field = Field(&G::RestartFeDelay), .read = R::IntText,
                .logged = 41, .logLine = "Restart FE delay: %d seconds"},
    GateSetting{.key = "sample_rate", .field = Field(&G::SampleRate), .read = R::Numeric,
                .logged = 44, .logLine = "Sample rate: "},
    GateSetting{.key = "frame_size", .field = Field(&G::FrameSize), .read = R::Numeric,
                .logged = 43, .logLine = "Frame size: "},
    GateSetting{.key = "channels_intercom", .field = Field(&G::ChannelsIntercom), .read = R::Numeric,
                .logged = 45, .logLine = "Channels: "},
    GateSetting{.key = "opus_write_duration", .field = Field(&G::OpusWriteDuration), .read = R::Numeric,
                .logged = 46, .logLine = "Opus write duration: "},
    GateSetting{.key = "input_gain", .field = Field(&G::InputGain), .read = R::Numeric,
                .logged = 47, .logLine = "Input gain: "},
    GateSetting{.key = "output_gain", .field = Field(&G::OutputGain), .read = R::Numeric,
                .logged = 48, .logLine = "Output gain: "},
};

// The rows that hold a place in a list (counted from 1, 0 for none), in the order of their
// places. A place twice, out of range or missing fails the build here.
template <std::size_t N> constexpr std::array<std::size_t, N> RowsByPlace(int GateSetting::*place) {
    std::array<std::size_t, N> rows{};
    std::array<bool, N> taken{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < kGateSettings.size(); ++i) {
        const int at = kGateSettings[i].*place;
        if (at == 0) continue;
        if (at > static_cast<int>(N) || taken[at - 1]) throw "bad position";
        rows[at - 1] = i;
        taken[at - 1] = true;
        ++count;
    }
    if (count != N) throw "a position is missing";
    return rows;
}

constexpr std::array<std::string_view, kRequiredSettingCount> RequiredKeys() {
    std::array<std::string_view, kRequiredSettingCount> keys{};
    const auto rows = RowsByPlace<kRequiredSettingCount>(&GateSetting::required);
    for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = kGateSettings[rows[i]].key;
    return keys;
}

// The table's rows in the order the start-up logs them; each has its line.
constexpr std::array<std::size_t, kLoggedSettingCount> LoggedSettings() {
    const auto rows = RowsByPlace<kLoggedSettingCount>(&GateSetting::logged);
    for (const std::size_t row : rows)
        if (kGateSettings[row].logLine.empty()) throw "a logged setting without its line";
    return rows;
}

// The row of a key, for logWith.
constexpr const GateSetting* SettingByKey(std::string_view key) {
    for (const GateSetting& s : kGateSettings)
        if (s.key == key) return &s;
    return nullptr;
}

}  // namespace settings_table

using settings_table::kGateSettings;
inline constexpr auto kLoggedSettings = settings_table::LoggedSettings();

}  // namespace virerud::backend
