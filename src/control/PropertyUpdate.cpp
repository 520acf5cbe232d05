/*
 * Applies a remote update, whose values arrive as optional texts, to the gate and pinout records.
 * Each value passes through the helper for its kind, which checks it, compares it with the stored
 * one, logs a change and returns 1 or 0. applyProperties sums these results and copies the new
 * values that running components need into the effects. Nothing here locks or calls a component:
 * the caller holds the records' write lock and pushes the effects afterwards.
 */
#include "control/PropertyUpdate.hpp"

#include <charconv>
#include <regex>
#include <string_view>

namespace virerud::control {

namespace {

// Longer than any address, date or schedule the back end sends.
constexpr std::size_t kMaxText = 2048;

// The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative, fall
// below 0x20 and get every UTF-8 text with non-ASCII letters refused. Tabs and line breaks count
// as control characters.
bool HasControlCharacter(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// The text of a value that may be stored, or nothing (with the reason logged).
std::optional<std::string_view> AcceptableText(logger::LoggerSync& log, const char* label, const PropertyValue& value) {
    if (!value) return std::nullopt;
    // The size is in bytes, and a text of exactly kMaxText still passes. This warning and the next
    // leave the value itself out, which keeps huge texts and control characters from the log.
    if (value->size() > kMaxText) {
        log.Warnf("%s not updated: the value is longer than %d characters", label, kMaxText);
        return std::nullopt;
    }
    if (HasControlCharacter(*value)) {
        log.Warnf("%s not updated: the value holds control characters", label);
        return std::nullopt;
    }
    // The view points into the caller's value and must not outlive it.
    return std::string_view(*value);
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
    // std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+15" gives
    // 15.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: "12ms" parses as 12 but stops at the "m". A number
    // beyond 64 bits fails through the error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// An equal text is neither logged nor counted. The log line has to come before the assignment, as
// it shows the old value.
int StoreText(logger::LoggerSync& log, const char* label, std::string& target, std::string_view text) {
    if (text == target) return 0;
    log.Infof("%s updated from %s to %s", label, target, text);
    target = text;
    return 1;
}

}  // namespace

// The whole text must match, and the length is checked first to bound the work of the regular
// expression. Group 3 is the optional port with its colon.
bool IsBaseAddress(const std::string& text) {
    static const std::regex re(R"(https?://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?)",
                               std::regex::icase);
    std::smatch m;
    if (text.size() > 300 || !std::regex_match(text, m, re)) return false;
    if (!m[3].matched) return true;
    // Dropping the colon leaves one to five digits, which std::stoi can always hold. The pattern
    // alone would let ":0" and ":70000" through, hence the range check.
    const int port = std::stoi(m[3].str().substr(1));
    return port >= 1 && port <= 65535;
}

// An empty text is a valid value here and clears the target, unlike in updateIntField, where it
// counts as absent.
int updateStringField(logger::LoggerSync& log, const char* label, std::string& target, const PropertyValue& value) {
    const auto text = AcceptableText(log, label, value);
    return text ? StoreText(log, label, target, *text) : 0;
}

int updateAddressField(logger::LoggerSync& log, const char* label, std::string& target, const PropertyValue& value) {
    const auto text = AcceptableText(log, label, value);
    if (!text) return 0;
    // The address is the base of every later request: a path, a query or a trailing "/" would
    // be glued in front of each endpoint's own path.
    if (!IsBaseAddress(std::string(*text))) {
        log.Warnf("%s not updated: %s is not an http(s)://host[:port] address", label, *text);
        return 0;
    }
    return StoreText(log, label, target, *text);
}

int updateIntField(logger::LoggerSync& log, const char* label, std::int64_t& target, const PropertyValue& value) {
    if (!value || value->empty()) return 0;
    // A text that is no number must not read as 0: a 0 ms relay pulse never lifts the barrier.
    const auto number = ParseDecimal(*value);
    if (!number) {
        // The refused text goes through AcceptableText before it is logged. If it is too long or
        // holds control characters, that function has already warned and the second warning is
        // skipped.
        const auto shown = AcceptableText(log, label, value);
        if (shown) log.Warnf("%s not updated: %s is not a whole number", label, *shown);
        return 0;
    }
    if (*number == target) return 0;
    log.Infof("%s updated from %d to %d", label, target, *number);
    target = *number;
    return 1;
}

int updateBoolField(logger::LoggerSync& log, const char* label, bool& target, const PropertyValue& value) {
    if (!value) return 0;
    // Only the exact texts "true" and "1" mean on. Any other value that is present, even an empty
    // one, reads as off.
    const bool on = *value == "true" || *value == "1";
    if (on == target) return 0;
    log.Infof("%s updated from %t to %t", label, target, on);
    target = on;
    return 1;
}

AppliedProperties applyProperties(backend::Gate& g, backend::Pinout& p, const server::GatePropertyUpdate& u,
                                  logger::LoggerSync& log) {
    AppliedProperties out;
    // Both references point into the returned object, so counting and filling the effects need no
    // copy at the end. An update that changes only Loop1 and RelayOpenDuration returns changed = 2
    // with one effect set.
    PropertyEffects& fx = out.effects;
    auto& n = out.changed;

    // Fields with an effect use this form, and the effect copies the record after the update.
    // Fields without one just add the helper's 0 or 1.
    if (updateAddressField(log, "Gate bridge base url", g.BridgeBaseUrl, u.BridgeBaseUrl)) {
        ++n;
        fx.bridgeBaseUrl = g.BridgeBaseUrl;
    }
    n += updateIntField(log, "Gate max opened gate duration", g.MaxOpenedGateDuration, u.MaxOpenedGateDuration);
    if (updateIntField(log, "Gate max life cycle duration", g.MaxLifeCycleDuration, u.MaxLifeCycleDuration)) {
        ++n;
        fx.maxLifeCycleDuration = g.MaxLifeCycleDuration;
    }
    // Set only on a real change, so repeating "locked" state updates does not make the caller open
    // the gate again.
    if (updateStringField(log, "Gate lock state", g.GateLockState, u.GateLockState)) {
        ++n;
        fx.gateLockState = g.GateLockState;
    }
    if (updateAddressField(log, "Gate ui base url", g.UiBaseUrl, u.UiBaseUrl)) {
        ++n;
        fx.uiBaseUrl = g.UiBaseUrl;
    }
    n += updateStringField(log, "Gate web server base url", g.WebserverBaseUrl, u.WebserverBaseUrl);
    n += updateIntField(log, "Gate check lpr delay", g.CheckLprDelay, u.CheckLprDelay);
    n += updateIntField(log, "Gate Virerud delay check xendit", g.VirerudDelayCheckXendit, u.VirerudDelayCheckXendit);
    n += updateBoolField(log, "Gate HO", g.HO, u.HO);
    if (updateAddressField(log, "Gate base url", g.BaseUrl, u.BaseUrl)) {
        ++n;
        fx.backendBaseUrl = g.BaseUrl;
    }
    n += updateStringField(log, "Gate version update url", g.VersionUpdateUrl, u.VersionUpdateUrl);
    n += updateStringField(log, "Gate version 2 update url", g.VersionService2UpdateUrl, u.VersionService2UpdateUrl);
    n += updateStringField(log, "Gate version FE update url", g.VersionFEUpdateURL, u.VersionFEUpdateURL);
    // "light_mode" is accepted and ignored: the dark-mode window alone decides the mode.
    n += updateStringField(log, "Gate dark mode time", g.DarkModeTime, u.DarkModeTime);
    // These three must be applied before the advertising effect is built, since it reads the
    // records. An update with only AdsWidth "800" yields the stored ShowAds and AdsHeight with
    // width 800.
    n += updateBoolField(log, "Gate show ads", g.ShowAds, u.ShowAds);
    n += updateIntField(log, "Gate ads width", g.AdsWidth, u.AdsWidth);
    n += updateIntField(log, "Gate ads height", g.AdsHeight, u.AdsHeight);
    n += updateStringField(log, "Gate ads start date", g.AdsStartDate, u.AdsStartDate);
    n += updateStringField(log, "Gate ads stop date", g.AdsStopDate, u.AdsStopDate);
    n += updateStringField(log, "Gate main engine base url", g.MainEngineBaseUrl, u.MainEngineBaseUrl);
    n += updateIntField(log, "Gate main engine check delay", g.MainEngineCheckDelay, u.MainEngineCheckDelay);
    n += updateStringField(log, "Gate ota FE schedule", g.OTAFESchedule, u.OTAFESchedule);
    n += updateIntField(log, "Gate ota FE download", g.OTAFEDownload, u.OTAFEDownload);

    // The display resends its screen whenever the update carries an advertising setting, even an
    // unchanged one.
    if (u.ShowAds || u.AdsWidth || u.AdsHeight) fx.ads = AdsConfig{g.ShowAds, g.AdsWidth, g.AdsHeight};

    // From here to the printer ids only the records change: PropertyEffects has no member for
    // these values, so the caller pushes nothing for them.
    n += updateIntField(log, "Pinout loop 1", p.Loop1, u.Loop1);
    n += updateIntField(log, "Pinout loop 2", p.Loop2, u.Loop2);
    n += updateIntField(log, "Pinout limit up", p.LimitUp, u.LimitUp);
    n += updateIntField(log, "Pinout limit down", p.LimitDown, u.LimitDown);
    n += updateIntField(log, "Pinout relay 1", p.Relay1, u.Relay1);
    n += updateIntField(log, "Pinout relay 2", p.Relay2, u.Relay2);
    n += updateIntField(log, "Pinout relay 3", p.Relay3, u.Relay3);
    n += updateIntField(log, "Pinout relay 4", p.Relay4, u.Relay4);
    n += updateIntField(log, "Pinout relay 5", p.Relay5, u.Relay5);
    n += updateIntField(log, "Pinout emergency button", p.Emergency, u.Emergency);
    n += updateIntField(log, "Pinout ticket button", p.Ticket, u.Ticket);
    n += updateIntField(log, "Pinout QR endpoint", p.QREndpoint, u.QREndpoint);
    n += updateIntField(log, "Pinout QR VID", p.QRVID, u.QRVID);
    n += updateIntField(log, "Pinout QR PID", p.QRPID, u.QRPID);
    n += updateIntField(log, "Pinout printer VID", p.PrinterVID, u.PrinterVID);
    n += updateIntField(log, "Pinout printer PID", p.PrinterPID, u.PrinterPID);
    if (updateIntField(log, "Pinout loop 2 debouncing time", p.Loop2DebouncingTime, u.Loop2DebouncingTime)) {
        ++n;
        fx.loop2DebouncingTime = p.Loop2DebouncingTime;
    }
    // The open and close durations are separate effects, so changing one does not resend the
    // other.
    if (updateIntField(log, "Pinout relay open duration", p.RelayOpenDuration, u.RelayOpenDuration)) {
        ++n;
        fx.relayOpenDuration = p.RelayOpenDuration;
    }
    if (updateIntField(log, "Pinout relay close duration", p.RelayCloseDuration, u.RelayCloseDuration)) {
        ++n;
        fx.relayCloseDuration = p.RelayCloseDuration;
    }
    return out;
}

}  // namespace virerud::control
