#include "server/RequestChecks.hpp"

#include <fmt/format.h>

#include <regex>

namespace virerud::server {

namespace {

const std::regex& DatePattern() {
    static const std::regex re(R"(\d{4}-\d{2}-\d{2})");
    return re;
}

const std::regex& HourPattern() {
    static const std::regex re(R"(\d{1,2}:\d{2}(:\d{2})?)");
    return re;
}

const std::regex& TagPattern() {
    static const std::regex re(R"((| |[A-Za-z0-9_-]{1,32}))");
    return re;
}

Result<> Check(const std::string& value, const std::regex& re, const char* key, const char* form) {
    if (std::regex_match(value, re)) return {};
    return Fail(fmt::format("invalid {}: expected {}", key, form));
}

}  // namespace

Result<> CheckLogRequest(const GetLogRequest& r) {
    for (auto [value, key] : {std::pair{&r.DateSince, "date_since"}, std::pair{&r.DateUntil, "date_until"}})
        if (auto ok = Check(*value, DatePattern(), key, "YYYY-MM-DD"); !ok) return ok;
    for (auto [value, key] : {std::pair{&r.HourSince, "hour_since"}, std::pair{&r.HourUntil, "hour_until"}})
        if (auto ok = Check(*value, HourPattern(), key, "HH:MM or HH:MM:SS"); !ok) return ok;
    return Check(r.Tag, TagPattern(), "tag", "a word of letters, digits, '_' or '-'");
}

Result<> CheckFirmwareUrl(const std::string& url) {
    static const std::regex re(R"(https?://[^\s]+)", std::regex::icase);
    if (std::regex_match(url, re)) return {};
    return Fail("invalid ota_url: expected an http:// or https:// address");
}

}  // namespace virerud::server
