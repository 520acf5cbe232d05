/*
 * Converts a gate's property list into the typed fields of Gate and Pinout. ApplyGateProperties
 * reads the JSON through a Properties object whose methods differ in what an absent or unreadable
 * value does: give a fallback, set 0 or keep the field. The choice of method, and whether a
 * default is assigned just before it, therefore decides the outcome. Because some fields can keep
 * their earlier value, the result depends on the records passed in as well as on the list.
 * MissingRequiredProperties has to be run first, as the conversion does not repeat that check.
 */
#include "backend/GateProperties.hpp"

#include "backend/DefaultAddresses.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace virerud::backend {

namespace {

// A whole decimal text with an optional sign, nothing around it.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
    // std::from_chars does not accept a leading plus, so it is removed here: "+7" gives 7.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Comparing end refuses trailing characters, as in "12a" or "12 "; ec covers text without a
    // number and values beyond 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> ParseFloat(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // std::from_chars also reads "inf" and "nan", which the finite check turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Reads typed values out of the property list. It holds references to the JSON and the logger, so
// both must outlive it. A list that is not a JSON object behaves as if every key were absent.
class Properties {
public:
    Properties(const Json& props, logger::LoggerSync& log) : props_(props), log_(log) {}

    // nullptr when the key is missing or null.
    const Json* Find(std::string_view key) const {
        if (!props_.is_object()) return nullptr;
        const auto it = props_.find(key);
        return it == props_.end() || it->is_null() ? nullptr : &*it;
    }
    // Unlike TextOr, this reports nothing: a value of another type looks the same to the caller as
    // an absent one.
    std::optional<std::string> Text(std::string_view key) const {
        const Json* v = Find(key);
        return v != nullptr && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    }
    void Unexpected(std::string_view key) const { log_.Warnf("property %s has an unexpected type", key); }

    // A text as it stands; absent gives the fallback, another type is reported and gives it too.
    std::string TextOr(std::string_view key, std::string fallback) const {
        const Json* v = Find(key);
        if (v == nullptr) return fallback;
        if (v->is_string()) return v->get<std::string>();
        Unexpected(key);
        return fallback;
    }
    // A decimal text; a text that is not a number gives 0. A whole JSON number is taken too.
    void IntFromText(std::string_view key, std::int64_t& field) const {
        const Json* v = Find(key);
        // An absent key leaves the field alone, so a caller that wants a default assigns it before
        // the call.
        if (v == nullptr) return;
        if (v->is_string()) {
            // A number too large for 64 bits counts as unreadable too and gives 0.
            field = ParseDecimal(v->get_ref<const std::string&>()).value_or(0);
        } else if (v->is_number_integer() && !v->is_number_unsigned()) {
            field = v->get<std::int64_t>();
        } else {
            Unexpected(key);
            field = 0;
        }
    }
    // A JSON number or a decimal text; anything else keeps the field.
    template <class T>
    void Numeric(std::string_view key, T& field) const {
        const Json* v = Find(key);
        if (v == nullptr) return;
        std::optional<double> value;
        if (v->is_number()) value = v->get<double>();
        else if (v->is_string()) value = ParseFloat(v->get_ref<const std::string&>());
        // Integer fields take whole values within 32 bits, which also keeps the cast below in
        // range: "480" passes, "480.5" is refused. Floating-point fields skip this test.
        if (value && std::is_integral_v<T> &&
            (*value != std::trunc(*value) || *value < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
             *value > static_cast<double>(std::numeric_limits<std::int32_t>::max())))
            value.reset();
        if (!value) {
            Unexpected(key);
            return;
        }
        field = static_cast<T>(*value);
    }

private:
    const Json& props_;
    logger::LoggerSync& log_;
};

// The property is a text that itself contains a JSON list, hence the second parse. The text
// ["a.jpg",""] gives one address, the base followed by "/ads-banner/a.jpg", because empty names
// are skipped. An unusable value is logged and gives no addresses.
std::vector<std::string> TimedAdsUrls(const Properties& p, const std::string& backendBaseUrl, logger::LoggerSync& log) {
    std::vector<std::string> urls;
    const Json* v = p.Find("timed_ads_url");
    if (v == nullptr) return urls;
    if (!v->is_string()) {
        log.Error("timed_ads_url invalid: ", "not a text");
        return urls;
    }
    auto list = ParseJson(v->get_ref<const std::string&>());
    if (!list || !list->is_array()) {
        log.Error("timed_ads_url invalid: ", list ? std::string("not a list") : list.error().text);
        return urls;
    }
    for (const auto& name : *list) {
        if (!name.is_string()) {
            log.Error("timed_ads_url invalid: ", "not a list of texts");
            // One item of another type discards the addresses gathered so far as well.
            return {};
        }
        if (const auto& s = name.get_ref<const std::string&>(); !s.empty()) urls.push_back(backendBaseUrl + "/ads-banner/" + s);
    }
    return urls;
}

}  // namespace

std::vector<std::string> MissingRequiredProperties(const Json& properties) {
    std::vector<std::string> missing;
    for (const auto key : kRequiredProperties)
        if (!PresentAt(properties, key)) missing.emplace_back(key);
    return missing;
}

// Writes straight into the records without taking a lock, so a caller with shared records passes
// copies or holds the write lock.
void ApplyGateProperties(const Json& properties, const std::string& backendBaseUrl, Gate& gate, Pinout& pinout,
                         logger::LoggerSync& log) {
    const Properties p(properties, log);

    p.IntFromText("pinout_loop1", pinout.Loop1);
    p.IntFromText("pinout_loop2", pinout.Loop2);
    p.IntFromText("pinout_limit_up", pinout.LimitUp);
    p.IntFromText("pinout_limit_down", pinout.LimitDown);
    p.IntFromText("pinout_relay1", pinout.Relay1);
    p.IntFromText("pinout_relay2", pinout.Relay2);
    p.IntFromText("pinout_relay3", pinout.Relay3);
    p.IntFromText("pinout_relay4", pinout.Relay4);
    p.IntFromText("pinout_relay5", pinout.Relay5);
    p.IntFromText("pinout_emergency", pinout.Emergency);
    p.IntFromText("pinout_ticket", pinout.Ticket);
    p.IntFromText("qr_endpoint", pinout.QREndpoint);
    p.IntFromText("qr_vid", pinout.QRVID);
    p.IntFromText("qr_pid", pinout.QRPID);
    p.IntFromText("printer_vid", pinout.PrinterVID);
    p.IntFromText("printer_pid", pinout.PrinterPID);
    p.IntFromText("loop2_debouncing_time", pinout.Loop2DebouncingTime);
    p.IntFromText("relay_open_duration", pinout.RelayOpenDuration);
    p.IntFromText("relay_close_duration", pinout.RelayCloseDuration);
    // Read with Text, so a key or port of another type becomes empty without a warning.
    pinout.STIKey = p.Text("payment_key").value_or("");
    pinout.STIPort = p.Text("payment_port").value_or("");

    gate.BridgeBaseUrl = p.TextOr("bridge_url", "");
    gate.GateLockState = p.TextOr("gate_lock_state", "");
    gate.UiBaseUrl = p.TextOr("ui_base_url", "");
    gate.WebserverBaseUrl = p.TextOr("webserver_base_url", "");
    p.IntFromText("check_lpr_delay", gate.CheckLprDelay);
    p.IntFromText("max_opened_gate_duration", gate.MaxOpenedGateDuration);
    p.IntFromText("max_life_cycle_duration", gate.MaxLifeCycleDuration);
    gate.BaseUrl = p.Text("ip").value_or("");

    // The default is set first because an absent key would otherwise keep the value of an earlier
    // load. Text that is not a number still ends as 0, not 30.
    gate.VirerudDelayCheckXendit = 30;
    p.IntFromText("virerud_delay_check_xendit", gate.VirerudDelayCheckXendit);
    // Absent: off. The exact text "true": on. Any other value leaves the switch as it was.
    for (auto [key, field] : {std::pair{"ho_gate", &gate.HO}, std::pair{"sti_disable", &gate.STIDisable}}) {
        if (p.Find(key) == nullptr) *field = false;
        else if (p.Text(key) == "true") *field = true;
    }
    // Stricter than the two switches above: anything but the text "true" turns it off, whatever it
    // was before.
    gate.IsOrlo = p.Text("is_orlo") == "true";

    // The fallback covers an absent key or a value of another type. An empty text is taken as it
    // stands.
    gate.VersionUpdateUrl = p.TextOr("version_update_url", std::string(kUpdateServerBaseUrl) + kVersionUpdatePath);
    gate.VersionService2UpdateUrl =
        p.TextOr("version_service2_update_url", std::string(kUpdateServerBaseUrl) + kVersionService2UpdatePath);
    gate.VersionFEUpdateURL = p.TextOr("version_fe_update_url", std::string(kUpdateServerBaseUrl) + kVersionFEUpdatePath);
    if (auto text = p.Text("ota_fe_download")) {
        // No default is assigned here, so an absent or unreadable value keeps the current
        // interval; 60 comes from a fresh Gate.
        if (auto v = ParseDecimal(*text)) gate.OTAFEDownload = *v;
    }
    gate.OTAFESchedule = p.TextOr("ota_fe_schedule", "");
    gate.DarkModeTime = p.TextOr("dark_mode", "18:00:00 - 04:59:59");
    gate.MainEngineCheckDelay = 60;
    p.IntFromText("main_engine_check_delay", gate.MainEngineCheckDelay);

    // An unreadable text compares unequal to 1 and hides the ads, so "1" shows them while "0" and
    // "yes" do not. A missing or non-text value shows them.
    if (auto text = p.Text("show_ads")) gate.ShowAds = ParseDecimal(*text) == 1;
    else gate.ShowAds = true;
    // A width or height text that is not a number leaves the field as it was.
    if (auto text = p.Text("ads_width")) {
        // "1024" sets 1024 and "wide" keeps the current width, while a missing or non-text value
        // restores 1237. The height follows the same pattern.
        if (auto v = ParseDecimal(*text)) gate.AdsWidth = *v;
    } else {
        gate.AdsWidth = 1237;
    }
    if (auto text = p.Text("ads_height")) {
        if (auto v = ParseDecimal(*text)) gate.AdsHeight = *v;
    } else {
        gate.AdsHeight = 103;
    }
    gate.AdsStartDate = p.TextOr("ads_start_date", "01-01-2025 01:00:00");
    gate.AdsStopDate = p.TextOr("ads_end_date", "31-12-2025 23:59:59");
    gate.MainEngineBaseUrl = p.TextOr("main_engine_base_url", kMainEngineBaseUrl);
    // Built on the client's base address passed in, not on gate.BaseUrl, which comes from the "ip"
    // property.
    gate.DefaultAdsUrl = p.TextOr("default_ads_base_url", backendBaseUrl + "/ads-banner/default_ads.jpg");
    gate.TimedAdsUrl = TimedAdsUrls(p, backendBaseUrl, log);
    gate.RestartFeDelay = 3;
    p.IntFromText("restart_fe_delay", gate.RestartFeDelay);

    // Numeric keeps the field when a value is absent or refused, so these resets decide what
    // remains: without "sample_rate", or with "fast" in it, the rate is 48000 whatever an earlier
    // load had set.
    gate.SampleRate = 48000;
    gate.FrameSize = 480;
    gate.ChannelsIntercom = 1;
    gate.OpusWriteDuration = 10;
    gate.InputGain = 20.0f;
    gate.OutputGain = 1.0f;
    p.Numeric("sample_rate", gate.SampleRate);
    p.Numeric("frame_size", gate.FrameSize);
    p.Numeric("channels_intercom", gate.ChannelsIntercom);
    p.Numeric("opus_write_duration", gate.OpusWriteDuration);
    // The gains are floats, so fractions such as "1.5" are accepted here, unlike for the four
    // integer settings above.
    p.Numeric("input_gain", gate.InputGain);
    p.Numeric("output_gain", gate.OutputGain);
}

}  // namespace virerud::backend
