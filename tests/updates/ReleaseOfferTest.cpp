// The version files' lines and the version as part of a file name.

#include "updates/ReleaseOffer.hpp"

#include <gtest/gtest.h>

using namespace virerud::updates;

// The form decides what happens to line ends. Lines are cut at "\n" alone, so under AsTheyStand a
// "\r\n" body leaves "\r" on all three fields, while Trimmed strips spaces, tabs and "\r" around
// each. The third line may be empty but must exist: a body ending in "/v\n\n" gives an empty third
// field, one ending in "/v\n" gives nullopt. Lines after the third are ignored.
TEST(ReleaseOfferTest, LinesAsTheyStandOrTrimmed) {
    struct Case {
        std::string body;
        LineForm form;
        std::optional<ReleaseOffer> offer;
    };
    const std::vector<Case> cases = {
        {"1.32.0\nhttp://u/v\nabc\n", LineForm::AsTheyStand, ReleaseOffer{"1.32.0", "http://u/v", "abc"}},
        {"1.32.0\nhttp://u/v\nabc", LineForm::AsTheyStand, ReleaseOffer{"1.32.0", "http://u/v", "abc"}},
        {"1.32.0\nhttp://u/v\nabc\nnotes\nmore", LineForm::AsTheyStand, ReleaseOffer{"1.32.0", "http://u/v", "abc"}},
        {"1.32.0\r\nhttp://u/v\r\nabc\r\n", LineForm::AsTheyStand, ReleaseOffer{"1.32.0\r", "http://u/v\r", "abc\r"}},
        {" 2.0.0 \r\n\thttp://u/fe \r\nabc  \n", LineForm::Trimmed, ReleaseOffer{"2.0.0", "http://u/fe", "abc"}},
        {"1.32.0\nhttp://u/v\n\n", LineForm::AsTheyStand, ReleaseOffer{"1.32.0", "http://u/v", ""}},
        {"1.32.0\nhttp://u/v\n", LineForm::AsTheyStand, std::nullopt},
        {"1.32.0\nhttp://u/v", LineForm::Trimmed, std::nullopt},
        {"", LineForm::AsTheyStand, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ParseReleaseOffer(c.body, c.form), c.offer);
    }
}

TEST(ReleaseOfferTest, VersionTokenCannotLeaveTheDirectory) {
    for (const char* ok : {"1.32.0", "1.32.0-orlo", "1.32.0\r", "v2 beta"}) EXPECT_TRUE(IsSafeVersionToken(ok)) << ok;
    // Built as std::string because of the embedded null: with the length 3 given, "a\0b" arrives
    // whole, whereas a plain C string would end at "a" and pass for a good token.
    for (std::string bad : {std::string(""), std::string("../virerud"), std::string("1.32/0"), std::string(".."),
                            std::string("a\0b", 3), std::string(200, '1')})
        EXPECT_FALSE(IsSafeVersionToken(bad)) << bad;
}
