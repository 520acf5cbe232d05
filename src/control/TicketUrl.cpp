#include "control/TicketUrl.hpp"

#include <optional>

namespace virerud::control {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a query component ("+" is a space); nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A text is not a usable link when it has control characters, or a colon before any slash
// with nothing in front of it (no scheme).
bool ParsesAsUrl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    if (!s.empty() && s.front() == ':') return false;
    return true;
}

}  // namespace

std::string TrimTicketIDFromURL(std::string_view raw) {
    if (!ParsesAsUrl(raw)) return std::string(raw);
    std::string_view rest = raw;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto q = rest.find('?');
    if (q == std::string_view::npos) return std::string(raw);
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        const auto key = Unescape(pair.substr(0, eq));
        if (!key || *key != "ticket_id") continue;
        const auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) continue;
        // The first value of the parameter counts; an empty one leaves the text as it is.
        return value->empty() ? std::string(raw) : *value;
    }
    return std::string(raw);
}

}  // namespace virerud::control
