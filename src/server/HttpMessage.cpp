/*
 * Looks headers up by a linear scan in received order, so the first of several equal names gives
 * the value.
 */
#include "server/HttpMessage.hpp"

#include <algorithm>
#include <cctype>

namespace virerud::server {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter: tolower on a negative char is undefined.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string Request::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (EqualNoCase(key, name)) return value;
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return EqualNoCase(h.first, name); });
}

}  // namespace virerud::server
