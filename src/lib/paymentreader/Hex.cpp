/*
 * Converts between raw bytes and hexadecimal text. ToHex writes lowercase, while FromHex takes
 * both cases and rejects the whole text at the first bad character; empty input gives an empty
 * result both ways.
 */
#include "lib/paymentreader/Hex.hpp"

namespace virerud::paymentreader {

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

Result<Bytes> FromHex(std::string_view text) {
    // Checked first so that text[i + 1] below stays in range.
    if (text.size() % 2 != 0) return Fail("invalid hex data: odd length");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = Nibble(text[i]);
        const int lo = Nibble(text[i + 1]);
        // Nibble marks a bad character with -1, which has to be caught before the shift: "4f"
        // gives 4 << 4 | 15, or 0x4f.
        if (hi < 0 || lo < 0) return Fail("invalid hex data");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace virerud::paymentreader
