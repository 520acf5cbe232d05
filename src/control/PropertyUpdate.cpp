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

namespace {

// The change of one setting, through the field function of its kind; 1 when the target changed.
int ApplySetting(logger::LoggerSync& log, const backend::GateSetting& s, backend::Gate& g, backend::Pinout& p,
                 const PropertyValue& value) {
    const backend::SettingField& f = s.field;
    switch (s.updateKind) {
    case backend::UpdateKind::Text: return updateStringField(log, s.label, *f.text.in(g, p), value);
    case backend::UpdateKind::Address: return updateAddressField(log, s.label, *f.text.in(g, p), value);
    case backend::UpdateKind::Int: return updateIntField(log, s.label, *f.number.in(g, p), value);
    case backend::UpdateKind::Bool: return updateBoolField(log, s.label, *f.flag.in(g, p), value);
    case backend::UpdateKind::None:
    case backend::UpdateKind::Selector:
    case backend::UpdateKind::Ignored: break;
    }
    return 0;
}

// Hands the changed value to the component that holds a copy of it.
void NoteEffect(PropertyEffects& fx, backend::SettingEffect effect, const backend::Gate& g, const backend::Pinout& p) {
    using E = backend::SettingEffect;
    switch (effect) {
    case E::BridgeBaseUrl: fx.bridgeBaseUrl = g.BridgeBaseUrl; break;
    case E::CycleLimit: fx.maxLifeCycleDuration = g.MaxLifeCycleDuration; break;
    case E::GateLock: fx.gateLockState = g.GateLockState; break;
    case E::UiBaseUrl: fx.uiBaseUrl = g.UiBaseUrl; break;
    case E::BackendBaseUrl: fx.backendBaseUrl = g.BaseUrl; break;
    case E::Loop2DebouncingTime: fx.loop2DebouncingTime = p.Loop2DebouncingTime; break;
    case E::RelayOpenDuration: fx.relayOpenDuration = p.RelayOpenDuration; break;
    case E::RelayCloseDuration: fx.relayCloseDuration = p.RelayCloseDuration; break;
    case E::Ads:
    case E::None: break;
    }
}

}  // namespace

AppliedProperties applyProperties(backend::Gate& g, backend::Pinout& p, const server::GatePropertyUpdate& u,
                                  logger::LoggerSync& log) {
    AppliedProperties out;
    bool adsMentioned = false;
    for (const backend::GateSetting& s : backend::kGateSettings) {
        if (s.update == nullptr) continue;
        const PropertyValue& value = u.*s.update;
        if (ApplySetting(log, s, g, p, value)) {
            ++out.changed;
            NoteEffect(out.effects, s.effect, g, p);
        }
        if (s.effect == backend::SettingEffect::Ads && value) adsMentioned = true;
    }
    // The display resends its screen whenever the update carries an advertising setting, even an
    // unchanged one.
    if (adsMentioned) out.effects.ads = AdsConfig{g.ShowAds, g.AdsWidth, g.AdsHeight};
    return out;
}

}  // namespace virerud::control
