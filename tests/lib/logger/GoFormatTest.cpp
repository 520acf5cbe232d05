/*
 * Checks text formatting that follows the verbs and the error marks of Go's fmt package. Sprintf
 * is tested with matching arguments, with wrong, absent or surplus ones, and with widths too large
 * to honour. Sprint is tested for where it puts spaces.
 */
#include "lib/logger/GoFormat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using virerud::logger::Sprint;
using virerud::logger::Sprintf;

namespace {

// Has nothing but message(), which is what %v must use to print it.
struct FakeError {
    std::string message() const { return "boom"; }
};

TEST(GoFormat, VerbsPrintWhatTheWireTextsExpect) {
    EXPECT_EQ(Sprintf("%s-%d-%v-%t", std::string("a"), 42, 7, true), "a-42-7-true");
    EXPECT_EQ(Sprintf("%.2f", 3.14159), "3.14");
    EXPECT_EQ(Sprintf("%d.%03d detik", 5, 7), "5.007 detik");
    EXPECT_EQ(Sprintf("%v", false), "false");
    EXPECT_EQ(Sprintf("%v", 2.5), "2.5");
    EXPECT_EQ(Sprintf("%v", 20.0), "20");
    EXPECT_EQ(Sprintf("%v", FakeError{}), "boom");
    EXPECT_EQ(Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
    // The sign counts towards the width of five, and the zeros go between it and the digits.
    EXPECT_EQ(Sprintf("%05d", -42), "-0042");
    EXPECT_EQ(Sprintf("%02x %X", 10, std::uint8_t{255}), "0a FF");
    // A string under %x becomes two hex digits per byte.
    EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
    EXPECT_EQ(Sprintf("%q", std::string("a\"b")), "\"a\\\"b\"");
    EXPECT_EQ(Sprintf("100%%"), "100%");
    EXPECT_EQ(Sprintf("%v", std::int64_t{-9000000000}), "-9000000000");
    EXPECT_EQ(Sprintf("%d", std::uint32_t{4000000000u}), "4000000000");
}

TEST(GoFormat, MismatchesAreVisibleInsteadOfUndefined) {
    // A wrong type prints the verb, the type and the value in place of the result, so the call
    // stays defined and the mistake can be read in the output.
    EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
    EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
    EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
}

TEST(GoFormat, OversizedWidthsAndPrecisionsAreRefusedNotPadded) {
    EXPECT_EQ(Sprintf("%*d|", 3, 7), "  7|");
    // The refused width still uses up its argument, so the 7 is printed next, without padding.
    EXPECT_EQ(Sprintf("%*d|", 2'000'000'000, 7), "%!(BADWIDTH)7|");
    EXPECT_EQ(Sprintf("%.*d|", 5'000'000, 7), "%!(BADPREC)7|");
    // Parsing stops at the oversized literal width, so " tail" is lost and the 7 is reported as
    // extra.
    EXPECT_EQ(Sprintf("a%99999999999d tail", 7), "a%!(NOVERB)%!(EXTRA int=7)");
    EXPECT_EQ(Sprintf("%.3d", std::int64_t{INT64_MIN}), "-9223372036854775808");
    // Precision counts digits only: 25 digits plus the minus sign make 26.
    EXPECT_EQ(Sprintf("%.25d", -12).size(), 26u);
}

TEST(GoFormat, SprintSpacesOnlyBetweenNonTexts) {
    // A space goes between two neighbours when neither is a string, so there is none after "a" but
    // one between 1 and 2.
    EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
    EXPECT_EQ(Sprint("a", "b"), "ab");
    EXPECT_EQ(Sprint(1, "b", 2), "1b2");
    EXPECT_EQ(Sprint(true, 3), "true 3");
    EXPECT_EQ(Sprint(), "");
}

}  // namespace
