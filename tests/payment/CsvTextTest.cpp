/*
 * Checks CSV writing and reading against each other. CsvLine turns one record into text ending in
 * a line feed, and ParseCsv turns a whole text back into records or an error. Tables fix the
 * quoting rule and the texts that are accepted or refused, and the round trips require written
 * records to read back equal.
 */
#include "payment/files/CsvText.hpp"

#include <gtest/gtest.h>

namespace virerud::payment::files {
namespace {

TEST(CsvText, FieldsAreQuotedOnlyWhenNeeded) {
    struct Case {
        std::string field;
        std::string written;
    };
    // A comma, a quote, CR, LF or leading white space forces quotes, and quotes inside are
    // doubled; a trailing space does not.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" leading", "\" leading\""},
        {"\tleading", "\"\tleading\""},
        {"\u00a0nbsp", "\"\u00a0nbsp\""},
        {"trailing ", "trailing "},
        {"0500a1b2c3", "0500a1b2c3"},  // a settlement record
        {"BCA FLAZZ Card", "BCA FLAZZ Card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The second field keeps the tested one from standing alone: a lone empty field is written
        // as "", which would contradict the {"", ""} row.
        const std::vector<std::string> one{c.field, "x"};
        EXPECT_EQ(CsvLine(one), c.written + ",x\n");
    }
}

TEST(CsvText, WrittenRecordsReadBackUnchanged) {
    // The second record holds a line feed inside quotes, so it covers two lines of text but must
    // come back as one record.
    const std::vector<CsvRecord> records{
        {"GateID", "Note", "Amount"},
        {"G01", "a,b \"quoted\"\nnext line", "5000"},
        {"G01", " ", ""},
    };
    std::string text;
    for (const auto& r : records) text += CsvLine(r);
    const auto parsed = ParseCsv(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, records);
}

TEST(CsvText, ALoneEmptyFieldIsNotABlankLine) {
    const std::vector<CsvRecord> records{{"Note"}, {""}, {"x"}};
    std::string text;
    for (const auto& r : records) text += CsvLine(r);
    // Without the quotes the middle record would be a blank line, which ParseCsv skips, and three
    // records would come back as two.
    EXPECT_EQ(text, "Note\n\"\"\nx\n");
    const auto parsed = ParseCsv(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, records);
}

TEST(CsvText, ReadingToleratesLineEndingsAndRefusesDamage) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<CsvRecord>> records;  // nullopt: an error
    };
    // The first record sets the width: after a,b a row of three fields is an error, while c, still
    // counts as two because its last field is empty.
    const std::vector<Case> cases{
        {"empty", "", std::vector<CsvRecord>{}},
        {"no final line feed", "a,b\nc,d", std::vector<CsvRecord>{{"a", "b"}, {"c", "d"}}},
        {"CRLF and blank lines", "a,b\r\n\r\nc,\"d\"\r\n", std::vector<CsvRecord>{{"a", "b"}, {"c", "d"}}},
        {"empty last field", "a,b\nc,\n", std::vector<CsvRecord>{{"a", "b"}, {"c", ""}}},
        {"bare quote", "a,b\nc,d\"e\n", std::nullopt},
        {"unterminated quote", "a,b\nc,\"d\n", std::nullopt},
        {"text after a closing quote", "a,b\nc,\"d\"e\n", std::nullopt},
        {"wrong number of fields", "a,b\nc,d,e\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseCsv(c.text);
        if (c.records) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
            EXPECT_EQ(*parsed, *c.records);
        } else {
            EXPECT_FALSE(parsed.has_value());
        }
    }
}

}  // namespace
}  // namespace virerud::payment::files
