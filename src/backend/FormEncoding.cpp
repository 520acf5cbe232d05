/*
 * Collects form fields and writes them as one encoded body. Add files values under their key;
 * Encode walks the sorted map and passes keys and values through QueryEscape. Callers therefore
 * hand in raw text, as text already escaped would be escaped again.
 */
#include "backend/FormEncoding.hpp"

namespace virerud::backend {

Form& Form::Add(std::string key, std::string value) {
    values_[std::move(key)].push_back(std::move(value));
    return *this;
}

std::string Form::Encode() const {
    std::string out;
    for (const auto& [key, values] : values_) {
        const std::string escapedKey = QueryEscape(key);
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += escapedKey;
            out += '=';
            out += QueryEscape(v);
        }
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A negative char would index kHex out of range; as unsigned, byte 0xE9 becomes "%E9".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace virerud::backend
