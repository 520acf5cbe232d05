#pragma once
// Runs a test in the board's zone, Western Indonesian Time (UTC+7, no daylight saving), and
// builds instants from that zone's wall-clock readings without the code under test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace virerud::appearance::testing {

struct WibZone : ::testing::Test {
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "WIB-7", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

    // The instant at which a WIB wall clock reads the given time.
    static std::chrono::system_clock::time_point Wib(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        std::tm utc{};
        utc.tm_year = y - 1900;
        utc.tm_mon = mo - 1;
        utc.tm_mday = d;
        utc.tm_hour = h;
        utc.tm_min = mi;
        utc.tm_sec = s;
        return std::chrono::system_clock::from_time_t(::timegm(&utc) - 7 * 3600) + std::chrono::milliseconds(ms);
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace virerud::appearance::testing
