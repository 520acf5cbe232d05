// The advertising plan from the gate's settings: dates in the board's local time, unreadable dates
// logged and never widening the window.

#include "appearance/AdsSchedule.hpp"
#include "appearance/LocalZone.hpp"

#include "lib/logger/LoggerSync.hpp"

namespace virerud::appearance {
namespace {

// Starts from settings that are valid in full, and each test spoils only the part it is about.
// googletest builds a new fixture for every test, so such changes do not reach the next one.
struct Ads : testing::WibZone {
    logger::LoggerSync log{"CONTROL", true};
    AdsSettings settings{"http://cloud/ads-banner/default_ads.jpg",
                         {"http://cloud/ads-banner/a.jpg", "http://cloud/ads-banner/b.jpg"},
                         "01-01-2025 01:00:00",
                         "31-12-2025 23:59:59"};

    // Captures standard output around PlanAds so that a test can look for the log line. The
    // capture is ended even when the caller passes no string, because googletest allows only one
    // at a time.
    AdsPlan Plan(std::string* logged = nullptr) {
        ::testing::internal::CaptureStdout();
        AdsPlan plan = PlanAds(settings, log);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (logged) *logged = out;
        return plan;
    }
};

TEST_F(Ads, DatesAreLocalTimes) {
    const AdsPlan plan = Plan();
    ASSERT_TRUE(plan.defaultAds);
    EXPECT_EQ(*plan.defaultAds, "http://cloud/ads-banner/default_ads.jpg");
    ASSERT_TRUE(plan.timed);
    EXPECT_EQ(plan.timed->urls, settings.timedAdsUrl);
    // 01:00 in UTC+7 is 18:00 UTC on 31 December 2024, so a plan that read the date as UTC would
    // be seven hours off.
    EXPECT_EQ(plan.timed->start, Wib(2025, 1, 1, 1, 0, 0));
    EXPECT_EQ(plan.timed->end, Wib(2025, 12, 31, 23, 59, 59));
}

// Each row spoils one date and keeps the other valid, which shows that one unreadable date leaves
// its partner alone. 31-13 has no such month, while 30-02 has a day that is in range for other
// months but not for February.
TEST_F(Ads, UnreadableDatesAreLoggedAndBecomeTheEarliestInstant) {
    const struct {
        const char* start;
        const char* stop;
        const char* logLine;
        bool startEarliest, endEarliest;
    } cases[] = {
        {"01-01-2025 01:00:00", "31-13-2025 23:59:59",
         "ads_stop_date invalid:parsing time \"31-13-2025 23:59:59\": month out of range", false, true},
        {"01-01-2025 01:00:00", "30-02-2025 23:59:59",
         "ads_stop_date invalid:parsing time \"30-02-2025 23:59:59\": day out of range", false, true},
        {"01-01-2025 01:00:00", "31-12-9999 23:59:59",
         "ads_stop_date invalid:parsing time \"31-12-9999 23:59:59\": year out of range", false, true},
        {"2025-01-01 01:00:00", "31-12-2025 23:59:59",
         "ads_start_date invalid:parsing time \"2025-01-01 01:00:00\": not a date DD-MM-YYYY H:MM:SS", true, false},
        {"01-01-2025 01:00", "31-12-2025 23:59:59",
         "ads_start_date invalid:parsing time \"01-01-2025 01:00\": not a clock time H:MM:SS", true, false},
    };
    for (const auto& c : cases) {
        settings.startDate = c.start;
        settings.stopDate = c.stop;
        std::string logged;
        const AdsPlan plan = Plan(&logged);
        EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
        // An unreadable date does not drop the timed list; it is still planned, with
        // Instant::min() in place of that date.
        ASSERT_TRUE(plan.timed);
        // Comparing two truth values covers both directions: the spoiled date must be the minimum
        // and the valid one must not be.
        EXPECT_EQ(plan.timed->start == Instant::min(), c.startEarliest) << c.start;
        EXPECT_EQ(plan.timed->end == Instant::min(), c.endEarliest) << c.stop;
    }
}

// The dates stay valid here, so it is the empty list alone that removes the timed part.
TEST_F(Ads, WithoutATimedListOnlyTheDefaultIsShown) {
    settings.timedAdsUrl.clear();
    AdsPlan plan = Plan();
    EXPECT_FALSE(plan.timed);
    EXPECT_TRUE(plan.defaultAds);

    settings.defaultAdsUrl.clear();
    plan = Plan();
    EXPECT_FALSE(plan.defaultAds);  // the display keeps the default it has
}

}  // namespace
}  // namespace virerud::appearance
