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

namespace {

std::string BuiltDefault(const GateSetting& s, const std::string& backendBaseUrl) {
    switch (s.defaultBase) {
    case DefaultBase::UpdateServer: return std::string(kUpdateServerBaseUrl) + std::string(s.defaultText);
    case DefaultBase::Backend: return backendBaseUrl + std::string(s.defaultText);
    case DefaultBase::None: break;
    }
    return std::string(s.defaultText);
}

void ReadSetting(const Properties& p, const GateSetting& s, const std::string& backendBaseUrl, Gate& gate,
                 Pinout& pinout, logger::LoggerSync& log) {
    const SettingField& f = s.field;
    std::int64_t* number = f.number.in(gate, pinout);
    std::string* text = f.text.in(gate, pinout);
    bool* flag = f.flag.in(gate, pinout);
    const std::string_view key = s.key;
    switch (s.read) {
    case StartRead::None: return;
    case StartRead::IntText:
        if (s.required == 0) *number = f.number.initial();
        p.IntFromText(key, *number);
        return;
    case StartRead::Text:
        *text = p.TextOr(key, s.HasBuiltDefault() ? BuiltDefault(s, backendBaseUrl) : f.text.initial());
        return;
    case StartRead::QuietText: *text = p.Text(key).value_or(""); return;
    case StartRead::TrueKeeps:
        if (p.Find(key) == nullptr) *flag = false;
        else if (p.Text(key) == "true") *flag = true;
        return;
    case StartRead::TrueOnly: *flag = p.Text(key) == "true"; return;
    case StartRead::DecimalKeeps:
        if (auto t = p.Text(key)) {
            if (auto v = ParseDecimal(*t)) *number = *v;
        }
        return;
    case StartRead::Decimal:
        if (auto t = p.Text(key)) {
            if (auto v = ParseDecimal(*t)) *number = *v;
        } else {
            *number = f.number.initial();
        }
        return;
    case StartRead::DecimalIsOne:
        if (auto t = p.Text(key)) *flag = ParseDecimal(*t) == 1;
        else *flag = f.flag.initial();
        return;
    case StartRead::Numeric:
        if (number != nullptr) {
            *number = f.number.initial();
            p.Numeric(key, *number);
        } else if (float* real = f.real.in(gate, pinout)) {
            *real = f.real.initial();
            p.Numeric(key, *real);
        }
        return;
    case StartRead::AdsNameList: *f.list.in(gate, pinout) = TimedAdsUrls(p, backendBaseUrl, log); return;
    }
}

}  // namespace

void ApplyGateProperties(const Json& properties, const std::string& backendBaseUrl, Gate& gate, Pinout& pinout,
                         logger::LoggerSync& log) {
    const Properties p(properties, log);
    for (const GateSetting& s : kGateSettings) ReadSetting(p, s, backendBaseUrl, gate, pinout, log);
}

}  // namespace virerud::backend
