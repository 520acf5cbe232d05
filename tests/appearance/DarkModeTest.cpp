// Light or dark at a moment of the day, for the window texts a gate may hold.

#include "appearance/DarkMode.hpp"
#include "appearance/ModeWatcher.hpp"
#include "appearance/LocalZone.hpp"

namespace virerud::appearance {
namespace {

using DarkMode = testing::WibZone;

// One row: the window text, a wall-clock time down to the millisecond, and the mode expected then.
struct ModeCase {
    const char* window;
    int hour, minute, second, millis;
    const char* mode;
};

// The first window wraps past midnight, so 23:59:59.999 and 00:00 are both dark. Both ends belong
// to the window, but the end is an instant and not a whole second: 04:59:59.000 is dark and
// 04:59:59.500 is light. The window from 08:00 to 17:00 does not wrap and is dark at 17:00:00 and
// light one second later.
TEST_F(DarkMode, ModeAtEachMomentOfTheDay) {
    const ModeCase cases[] = {
        {"18:00:00 - 04:59:59", 17, 59, 59, 0, "light"},
        {"18:00:00 - 04:59:59", 17, 59, 59, 500, "light"},
        {"18:00:00 - 04:59:59", 18, 0, 0, 0, "dark"},
        {"18:00:00 - 04:59:59", 23, 59, 59, 999, "dark"},
        {"18:00:00 - 04:59:59", 0, 0, 0, 0, "dark"},
        {"18:00:00 - 04:59:59", 4, 59, 59, 0, "dark"},
        {"18:00:00 - 04:59:59", 4, 59, 59, 500, "light"},
        {"18:00:00 - 04:59:59", 5, 0, 0, 0, "light"},
        {"18:00:00 - 04:59:59", 12, 0, 0, 0, "light"},
        {"08:00:00 - 17:00:00", 12, 0, 0, 0, "dark"},
        {"08:00:00 - 17:00:00", 17, 0, 0, 0, "dark"},
        {"08:00:00 - 17:00:00", 17, 0, 1, 0, "light"},
        {"08:00:00 - 17:00:00", 7, 59, 59, 0, "light"},
        {"8:00:00 - 9:30:00", 9, 0, 0, 0, "dark"},  // one-digit hours read
        // start = end: the wrap rule makes every moment dark
        {"12:00:00 - 12:00:00", 0, 0, 0, 0, "dark"},
        {"12:00:00 - 12:00:00", 11, 59, 59, 0, "dark"},
        {"12:00:00 - 12:00:00", 12, 0, 0, 0, "dark"},
        {"12:00:00 - 12:00:00", 23, 59, 59, 0, "dark"},
    };
    for (const auto& c : cases) {
        const auto now = Wib(2026, 12, 15, c.hour, c.minute, c.second, c.millis);
        EXPECT_EQ(GetCurrentMode(c.window, now), c.mode)
            << c.window << " at " << c.hour << ":" << c.minute << ":" << c.second << "." << c.millis;
    }
}

// The separator is exactly one space, a dash and one space. A further space stays with the time
// next to it, which is why it appears inside the quoted text of the error. With "18:00 - 04:59"
// both halves are malformed, and the error names the first.
TEST_F(DarkMode, MalformedWindowIsLightAllDay) {
    const struct {
        const char* window;
        const char* error;
    } cases[] = {
        {"18:00:00-04:59:59", "invalid range format"},
        {"18:00:00 - 04:59:59 - 06:00:00", "invalid range format"},
        {"", "invalid range format"},
        {"18:00 - 04:59", "parsing time \"18:00\": not a clock time H:MM:SS"},
        {"18:00:00 -  04:59:59", "parsing time \" 04:59:59\": not a clock time H:MM:SS"},
        {"18:00:00  - 04:59:59", "parsing time \"18:00:00 \": extra text after the clock time"},
        {"24:00:00 - 04:59:59", "parsing time \"24:00:00\": hour out of range"},
        {"18:60:00 - 04:59:59", "parsing time \"18:60:00\": minute out of range"},
        {"18:00:0 - 04:59:59", "parsing time \"18:00:0\": not a clock time H:MM:SS"},
        {"118:00:00 - 04:59:59", "parsing time \"118:00:00\": not a clock time H:MM:SS"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseDarkModeWindow(c.window);
        ASSERT_FALSE(parsed) << c.window;
        EXPECT_EQ(parsed.error().text, c.error) << c.window;
        // Hours 0, 3 and 20 would be dark in a window from 18:00 to 04:59:59, so a fallback to
        // such a window would be noticed.
        for (int hour : {0, 3, 12, 20}) EXPECT_EQ(GetCurrentMode(c.window, Wib(2026, 12, 15, hour, 0, 0)), "light");
    }
}

// The watcher's functions capture window and now by reference, so assigning to either changes what
// the next Pass sees.
TEST_F(DarkMode, WatcherTellsTheFirstModeAndThenOnlyChanges) {
    std::string window = "18:00:00 - 04:59:59";
    auto now = Wib(2026, 12, 15, 17, 0, 0);
    std::vector<std::string> told;
    ModeWatcher watcher({[&] { return window; }, [&](const std::string& mode) { told.push_back(mode); },
                         [&] { return now; }});

    watcher.Pass();  // the first pass counts as a change
    watcher.Pass();
    EXPECT_EQ(told, (std::vector<std::string>{"light"}));

    // The clock still stands at 17:00, so the new window text alone turns the mode dark.
    window = "16:00:00 - 04:59:59";  // a remote change that contains 17:00
    watcher.Pass();
    // 05:00 is one second past the window's end, so the mode returns to light; the second pass
    // after it must stay silent. Five passes in all give three calls.
    now = Wib(2026, 12, 16, 5, 0, 0);
    watcher.Pass();
    watcher.Pass();
    EXPECT_EQ(told, (std::vector<std::string>{"light", "dark", "light"}));
}

}  // namespace
}  // namespace virerud::appearance
