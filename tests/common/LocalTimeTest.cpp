#include "common/LocalTime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace virerud::common {
namespace {

// Central European rules written out, so the test needs no zone files.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

class LocalTimeTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    void Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    static std::tm Fields(int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        t.tm_isdst = -1;
        return t;
    }
    static std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
        std::tm t = Fields(y, mo, d, h, mi, s);
        return ::timegm(&t);
    }

private:
    std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(LocalTimeTest, AgreesWithMktimeAwayFromChanges) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi, s;
    };
    const Case cases[] = {
        {"WIB-7", 2026, 12, 31, 23, 59, 59}, {"WIB-7", 2024, 2, 29, 0, 0, 0},  {"UTC0", 1970, 1, 1, 0, 0, 0},
        {"UTC0", 1969, 12, 31, 23, 0, 0},    {kCet, 2026, 7, 15, 12, 30, 0},   {kCet, 2026, 1, 15, 8, 0, 0},
        {kCet, 2026, 3, 29, 1, 59, 59},      {kCet, 2026, 3, 29, 3, 0, 0},     {kCet, 2026, 10, 25, 3, 0, 0},
        {kCet, 2026, 10, 25, 1, 59, 59},     {"NPT-5:45", 2100, 6, 1, 6, 15, 0}, {"HST10", 1900, 3, 1, 0, 0, 0},
        // Out-of-range fields carry over as they do for mktime.
        {"WIB-7", 2026, 13, 1, 0, 0, 0},     {"WIB-7", 2026, 2, 30, 24, 60, 61}, {"WIB-7", 2026, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Zone(c.zone);
        std::tm t = Fields(c.y, c.mo, c.d, c.h, c.mi, c.s);
        const std::tm given = t;
        EXPECT_EQ(LocalToTime(given), std::mktime(&t))
            << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

TEST_F(LocalTimeTest, ClockChanges) {
    Zone(kCet);
    // Skipped when the clock moves forward: read with the winter offset.
    EXPECT_EQ(LocalToTime(Fields(2026, 3, 29, 2, 30, 0)), Utc(2026, 3, 29, 1, 30, 0));
    // Shown twice when it moves back: the first, still in summer time.
    EXPECT_EQ(LocalToTime(Fields(2026, 10, 25, 2, 30, 0)), Utc(2026, 10, 25, 0, 30, 0));
}

// The service runs with TZ unset (the system's zone). Threads converting at once must leave the
// zone's cache alone: the thread sanitizer build shows it when they do not.
TEST_F(LocalTimeTest, ThreadsConvertAtOnceWithTheSystemZone) {
    ::unsetenv("TZ");
    ::tzset();
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n)
        threads.emplace_back([n] {
            for (int i = 0; i < 300; ++i) {
                const std::time_t t = 1'800'000'000 + n * 86'400 + i * 3'607;
                std::tm local{};
                ::localtime_r(&t, &local);
                EXPECT_EQ(LocalToTime(local), t);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace virerud::common
