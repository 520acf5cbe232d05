// Pure pieces of the back-end client: form bodies, time texts, answer decoding.

#include "backend/ApiTime.hpp"
#include "backend/FormEncoding.hpp"
#include "backend/JsonDecode.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace virerud::backend;

// Keys sort by byte value, which puts the capital in "Zeta" ahead of the lower-case keys. The two
// "type" entries keep the order they were added in, b before a; sorting by value too would swap
// them.
TEST(FormEncoding, KeysAscendingRepeatedKeySentTwiceInOrder) {
    Form form;
    form.Add("source", "VIRERUD").Add("type", "b").Add("Zeta", "z").Add("date", "2025-01-02 03:04:05.6").Add("type", "a");
    EXPECT_EQ(form.Encode(), "Zeta=z&date=2025-01-02+03%3A04%3A05.6&source=VIRERUD&type=b&type=a");
}

TEST(FormEncoding, ValuesAndKeysPercentEncoded) {
    struct Case {
        std::string in, out;
    };
    // Only letters, digits and "-_.~" pass through. A space becomes "+", so a real plus must
    // become "%2B" to survive decoding. Other characters are escaped byte by byte in upper-case
    // hex, so the two UTF-8 bytes of one letter give "%C3%A9".
    for (const auto& c : std::vector<Case>{{"a b", "a+b"},
                                           {"-_.~", "-_.~"},
                                           {"a+b&c=d", "a%2Bb%26c%3Dd"},
                                           {"line\nnext", "line%0Anext"},
                                           {"Rp 5.000,-/jam", "Rp+5.000%2C-%2Fjam"},
                                           {"\xC3\xA9", "%C3%A9"},
                                           {"", ""}}) {
        EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
    }
    // Keys are escaped like values, and an empty value keeps its "=".
    EXPECT_EQ(Form().Add("a key", "").Encode(), "a+key=");
}

TEST(ApiTime, TimeStrDropsTrailingZerosOfTheFraction) {
    struct Case {
        int nanos;
        std::string out;
    };
    // The fraction is cut to milliseconds, never rounded: 999'999'999 gives ".999" and doesn't
    // carry into the next second, and 400'000 is below one millisecond and leaves no fraction.
    // Only trailing zeros go, so 7'000'000 stays ".007".
    for (const auto& c : std::vector<Case>{{0, "2025-03-07 14:05:09"},
                                           {500'000'000, "2025-03-07 14:05:09.5"},
                                           {120'000'000, "2025-03-07 14:05:09.12"},
                                           {7'000'000, "2025-03-07 14:05:09.007"},
                                           {999'999'999, "2025-03-07 14:05:09.999"},
                                           {400'000, "2025-03-07 14:05:09"}}) {
        EXPECT_EQ(FormatTimeStr(DateTime{2025, 3, 7, 14, 5, 9, c.nanos}), c.out) << c.nanos;
    }
    // A default DateTime is the first day of year 1, not 1970.
    EXPECT_EQ(FormatTimeStr(DateTime{}), "0001-01-01 00:00:00");
    // The last digit of the fraction can't be 0, and with a whole second the point disappears too,
    // so the length of the text varies.
    EXPECT_TRUE(std::regex_match(GetTimeStr(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,2}[1-9])?)")));
    const auto ms = GetTimestamp();
    // In seconds the present time is about 1.7 thousand million, far below this bound, so a wrong
    // unit fails the test.
    EXPECT_GT(ms, 1'700'000'000'000);  // milliseconds, not seconds
}

TEST(ApiTime, ParseRoundTripsTheTimeStr) {
    for (const std::string text : {"2025-03-07 14:05:09.5", "2024-02-29 00:00:00", "2025-12-31 23:59:59.999"}) {
        auto t = ParseTimeStr(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(FormatTimeStr(*t), text);
    }
    // The calendar is checked as well as the form: 2025 has no 29 February, while 2024 above does.
    // Hour 24, missing seconds, a "T" separator, a trailing space and a point without digits are
    // refused too.
    for (const std::string text : {"2025-02-29 00:00:00", "2025-13-01 00:00:00", "2025-01-01 24:00:00", "2025-01-01 10:00",
                                   "2025-01-01T10:00:00", "2025-01-01 10:00:00 ", "2025-01-01 10:00:00."}) {
        EXPECT_FALSE(ParseTimeStr(text)) << text;
    }
}

TEST(ApiTime, FormatDateToMonthName) {
    struct Case {
        std::string in, out;
    };
    // The fraction is accepted with any length from none to nine digits and then dropped. Month
    // names are Indonesian.
    for (const auto& c : std::vector<Case>{{"2025-01-05 07:08:09.120", "05 Januari 2025 | 07:08:09"},
                                           {"2025-02-05 07:08:09.12", "05 Februari 2025 | 07:08:09"},
                                           {"2025-05-15 23:59:01.1", "15 Mei 2025 | 23:59:01"},
                                           {"2025-08-17 00:00:00", "17 Agustus 2025 | 00:00:00"},
                                           {"2025-12-31 10:11:12.123456789", "31 Desember 2025 | 10:11:12"}}) {
        auto out = FormatDateToMonthName(c.in);
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(*out, c.out);
    }
    // Its own output is not a date it reads.
    auto again = FormatDateToMonthName("05 Januari 2025 | 07:08:09");
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().text.empty());
    EXPECT_EQ(again.value_or(""), "");
}

TEST(JsonDecode, CodeAndStatusMustBeIntegers) {
    // Whole values don't help if they are written as fractions or with an exponent: 200.0 and 1e0
    // are refused. The last number is 2^64 - 1, too large for a signed 64-bit integer, and is
    // refused instead of wrapping to -1.
    for (const std::string body : {R"({"code":"200"})", R"({"code":true})", R"({"code":200.5})", R"({"code":200.0})",
                                   R"({"status":"1"})", R"({"status":false})", R"({"status":1e0})",
                                   R"({"code":18446744073709551615})"}) {
        EXPECT_FALSE(DecodeApiResponse(body, AnswerShape::CodeStatusMessage)) << body;
    }
    auto ok = DecodeApiResponse(R"({"code":-1,"status":3})", AnswerShape::CodeStatusMessage);
    ASSERT_TRUE(ok);
    // Any integer that fits will do; decoding sets no limits on meaning.
    EXPECT_EQ(ok->Code, -1);
    EXPECT_EQ(ok->Status, 3);
}

TEST(JsonDecode, KeysWithoutRegardToCaseUnknownIgnoredNullAbsent) {
    auto a = DecodeApiResponse(R"({"CODE":200,"Status":1,"mEssAge":"hi","other":[1,"x"],"token":null,"DATA":{"k":"v"}})",
                               AnswerShape::Full);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->Code, 200);
    EXPECT_EQ(a->Status, 1);
    EXPECT_EQ(a->Message, "hi");
    // A null token reads as absent and leaves the field empty, where a token of the wrong type
    // would fail the decoding.
    EXPECT_EQ(a->Token, "");
    EXPECT_EQ(a->Data.at("k"), "v");
    // keys outside the record's shape are not looked at, whatever their type
    EXPECT_TRUE(DecodeApiResponse(R"({"code":200,"data":"text","token":5})", AnswerShape::CodeStatusMessage));
    EXPECT_FALSE(DecodeApiResponse(R"({"code":200,"data":"text"})", AnswerShape::Full));
    EXPECT_FALSE(DecodeApiResponse(R"({"code":200,"message":5})", AnswerShape::Full));
    // last matching key wins
    EXPECT_EQ(DecodeApiResponse(R"({"code":1,"Code":2})", AnswerShape::Full)->Code, 2);
    // A bare null decodes to an empty record, although other bodies that aren't objects are
    // refused.
    EXPECT_TRUE(DecodeApiResponse("null", AnswerShape::Full)->Data.is_null());
    for (const std::string body : {"", "[1]", "\"x\"", "<html>", R"({"code":200} trailing)"})
        EXPECT_FALSE(DecodeApiResponse(body, AnswerShape::Full)) << body;
}

TEST(JsonDecode, ParseErrorsGiveThePositionNeverTheText) {
    // The bodies break inside a string, after a complete value and at the very first byte. JSON
    // parsers tend to quote the last text they read in their messages, which could put a token or
    // key into the log.
    for (const std::string body : {R"({"token":"eyJSECRET)", R"({"payment_key":"0011SECRET22" x})", "SECRET"}) {
        auto parsed = virerud::backend::ParseJson(body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(parsed.error().text.find("SECRET"), std::string::npos) << parsed.error().text;
        EXPECT_EQ(parsed.error().text.rfind("invalid JSON: parse error 101 at byte ", 0), 0u) << parsed.error().text;
    }
}

// The newline in the message would split the log entry in two, and the token would end up in it.
// The data is written out in full, so a secret placed there is not hidden.
TEST(JsonDecode, DescribeIsOneLineAndHidesTheToken) {
    ApiClientResponse r;
    r.Code = 200;
    r.Message = "two\nlines";
    r.Token = "secret-token";
    r.Data = Json{{"a", 1}};
    const std::string line = Describe(r, AnswerShape::Full);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find("secret-token"), std::string::npos);
    EXPECT_NE(line.find(R"("data":{"a":1})"), std::string::npos);
}
