#include "server/RequestChecks.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

namespace virerud::server {

namespace {

// Request texts are checked by hand: a regular-expression matcher recurses per character and a
// long enough value overflows a worker's stack.

bool Digits(std::string_view s, std::size_t from, std::size_t count) {
    if (s.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// YYYY-MM-DD
bool IsDate(std::string_view s) {
    return s.size() == 10 && Digits(s, 0, 4) && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' && Digits(s, 8, 2);
}

// H:MM, HH:MM, H:MM:SS or HH:MM:SS
bool IsHour(std::string_view s) {
    const std::size_t h = s.find(':');
    if (h != 1 && h != 2) return false;
    if (!Digits(s, 0, h) || !Digits(s, h + 1, 2)) return false;
    const std::size_t rest = h + 3;
    if (s.size() == rest) return true;
    return s.size() == rest + 3 && s[rest] == ':' && Digits(s, rest + 1, 2);
}

// Empty, one space, or a word of up to 32 letters, digits, '_' or '-'.
bool IsTag(std::string_view s) {
    if (s.empty() || s == " ") return true;
    if (s.size() > 32) return false;
    for (const char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// http:// or https:// (any letter case) followed by at least one character, none of them white space.
bool IsHttpUrl(std::string_view s) {
    std::size_t rest = 0;
    if (StartsWithNoCase(s, "https://")) rest = 8;
    else if (StartsWithNoCase(s, "http://")) rest = 7;
    else return false;
    if (s.size() == rest) return false;
    for (std::size_t i = rest; i < s.size(); ++i)
        if (std::isspace(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

Result<> Check(bool ok, const char* key, const char* form) {
    if (ok) return {};
    return Fail(fmt::format("invalid {}: expected {}", key, form));
}

}  // namespace

Result<> CheckLogRequest(const GetLogRequest& r) {
    for (auto [value, key] : {std::pair{&r.DateSince, "date_since"}, std::pair{&r.DateUntil, "date_until"}})
        if (auto ok = Check(IsDate(*value), key, "YYYY-MM-DD"); !ok) return ok;
    for (auto [value, key] : {std::pair{&r.HourSince, "hour_since"}, std::pair{&r.HourUntil, "hour_until"}})
        if (auto ok = Check(IsHour(*value), key, "HH:MM or HH:MM:SS"); !ok) return ok;
    return Check(IsTag(r.Tag), "tag", "a word of letters, digits, '_' or '-'");
}

Result<> CheckFirmwareUrl(const std::string& url) {
    if (IsHttpUrl(url)) return {};
    return Fail("invalid ota_url: expected an http:// or https:// address");
}

}  // namespace virerud::server
