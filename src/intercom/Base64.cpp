/*
 * Converts between bytes and base64 text in groups of 24 bits, three bytes to four characters.
 * Encoding looks characters up in kAlphabet; decoding uses kValues, the reverse table derived from
 * it at compile time. The decoder gathers six bits per character and writes bytes out when a group
 * is full or completed by padding. An empty input gives an empty result both ways.
 */
#include "intercom/Base64.hpp"

#include <fmt/format.h>

#include <array>

namespace virerud::intercom {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps 'A' to 0 and '/' to 63, and characters outside the alphabet to -1. With 256 entries, every
// unsigned char is a valid index.
constexpr std::array<int, 256> MakeValues() {
    std::array<int, 256> v{};
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return v;
}
constexpr auto kValues = MakeValues();

Error Illegal(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        const unsigned n = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                           (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    // One or two bytes are left over; the missing bits are zero. "Ma" gives "TWE=" and "M" gives
    // "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int have = 0;     // sextets in the current quantum
    int padding = 0;  // "=" seen in the current quantum
    std::size_t lastPos = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        // Once padding has begun, only more padding or line breaks may follow.
        if (padding > 0 && c != '=') return std::unexpected(Illegal(i));
        if (c == '=') {
            // Padding completes a quantum of two or three sextets.
            if (have + padding < 2) return std::unexpected(Illegal(i));
            ++padding;
            if (have + padding == 4) {
                // Two sextets hold 12 bits, of which the upper 8 are the byte. For "TQ==", acc is
                // 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'.
                if (have == 2) out += static_cast<char>((acc >> 4) & 0xFF);
                // Three sextets hold 18 bits: two bytes, with the lowest 2 bits dropped.
                if (have == 3) {
                    out += static_cast<char>((acc >> 10) & 0xFF);
                    out += static_cast<char>((acc >> 2) & 0xFF);
                }
                have = 0;
                acc = 0;
                lastPos = i;
                // Nothing may follow the padding but line breaks.
                for (std::size_t j = i + 1; j < text.size(); ++j)
                    if (text[j] != '\r' && text[j] != '\n') return std::unexpected(Illegal(j));
                return out;
            }
            continue;
        }
        // The cast keeps characters above 127 from becoming negative indexes where char is signed.
        const int v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) return std::unexpected(Illegal(i));
        acc = (acc << 6) | static_cast<unsigned>(v);
        lastPos = i;
        if (++have == 4) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            have = 0;
            acc = 0;
        }
    }
    // The text stopped inside a group, and the error names where that group began: "TWFuTQ" has
    // lastPos 5 and have 2, so byte 4.
    if (have != 0 || padding != 0) return std::unexpected(Illegal(have != 0 ? lastPos + 1 - static_cast<std::size_t>(have) : lastPos));
    return out;
}

}  // namespace virerud::intercom
