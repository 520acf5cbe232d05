/*
 * Checks an Authorization header value against the expected token: the scheme prefix is compared
 * without regard to case, then all that follows it goes to a comparison that does not stop at the
 * first difference.
 */
#include "server/ApiToken.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace virerud::server {

namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths leave a bit set here (3 and 4 give 7), so a token padded with NUL bytes
    // still fails.
    std::size_t diff = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<std::size_t>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    // Without the size check a short value such as "Bear" would pass the scheme comparison and
    // then make substr(7) throw.
    if (token.empty() || authorization.size() < kScheme.size()) return false;
    // The scheme's name is case-insensitive (RFC 9110); the token is not.
    const std::string_view scheme = authorization.substr(0, kScheme.size());
    const bool bearer = std::equal(scheme.begin(), scheme.end(), kScheme.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return bearer && ConstantTimeEqual(authorization.substr(kScheme.size()), token);
}

}  // namespace virerud::server
