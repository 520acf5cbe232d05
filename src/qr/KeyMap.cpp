/*
 * Looks up a key's text in two tables built at compile time and indexed directly by usage code.
 * With shift held the shifted table is tried first, and an empty entry there falls back to the
 * plain one; letters without shift come from a separate lower-case list. The returned views point
 * at string literals, so they stay valid for the whole run.
 */
#include "qr/KeyMap.hpp"

#include <array>

namespace virerud::qr {
namespace {

constexpr std::uint8_t kFirstLetter = 4;
constexpr std::uint8_t kLastLetter = 29;
constexpr std::uint8_t kFirstCode = 4;
constexpr std::uint8_t kLastCode = 56;

using Table = std::array<std::string_view, kLastCode + 1>;

// Usage codes 4-56 of a US keyboard; 50 is the non-US "#" key.
constexpr Table kPlain = [] {
    Table t{};
    constexpr std::string_view letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                            "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    // Code 4 becomes "A" and 29 "Z". They are capitals because kShifted copies them;
    // keyFromScanCode takes unshifted letters from kLower.
    for (int i = 0; i < 26; ++i) t[kFirstLetter + i] = letters[i];
    constexpr std::string_view digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
    // The digits follow the key row, so 30 is "1" and 39 is "0".
    for (int i = 0; i < 10; ++i) t[30 + i] = digits[i];
    t[40] = "Enter";
    t[41] = "Esc";
    t[42] = "BSp";
    t[43] = "Tab";
    t[44] = " ";
    t[45] = "-";
    t[46] = "=";
    t[47] = "[";
    t[48] = "]";
    t[49] = "\\";
    t[50] = "#";
    t[51] = ";";
    t[52] = "'";
    t[53] = "`";
    t[54] = ",";
    t[55] = ".";
    t[56] = "/";
    return t;
}();

// With shift; the text keys 40-44 have no shifted form and fall back to the plain table. Code
// 53 gives "~" like 50 does: that is how the scanners in the field are read.
constexpr Table kShifted = [] {
    Table t{};
    for (int i = kFirstLetter; i <= kLastLetter; ++i) t[i] = kPlain[i];
    constexpr std::string_view symbols[] = {"!", "@", "#", "$", "%", "^", "&", "*", "(", ")"};
    for (int i = 0; i < 10; ++i) t[30 + i] = symbols[i];
    t[45] = "_";
    t[46] = "+";
    t[47] = "{";
    t[48] = "}";
    t[49] = "|";
    t[50] = "~";
    t[51] = ":";
    t[52] = "\"";
    t[53] = "~";
    t[54] = "<";
    t[55] = ">";
    t[56] = "?";
    return t;
}();

constexpr std::string_view kLower[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                       "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};

}  // namespace

// Either shift bit is enough and other modifier bits are masked out: 0x22 and 0x03 give true, 0x01
// gives false.
bool isShiftPressed(std::uint8_t modifier) { return (modifier & (kLeftShift | kRightShift)) != 0; }

std::optional<std::string_view> keyFromScanCode(std::uint8_t code, std::uint8_t modifier) {
    if (code < kFirstCode || code > kLastCode) return std::nullopt;
    // Code 31 with shift gives "@"; code 44 has an empty entry here and goes on to the plain " ".
    if (isShiftPressed(modifier) && !kShifted[code].empty()) return kShifted[code];
    if (kPlain[code].empty()) return std::nullopt;
    if (code <= kLastLetter) return kLower[code - kFirstLetter];
    return kPlain[code];
}

}  // namespace virerud::qr
