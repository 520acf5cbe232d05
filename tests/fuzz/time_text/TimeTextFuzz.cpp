// Time texts from the back end and the display settings. A back-end time that reads is written
// back in the same form and reads again as the same time, to the millisecond.

#include "FuzzCheck.hpp"
#include "backend/ApiTime.hpp"
#include "appearance/ClockText.hpp"
#include "appearance/DarkMode.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace virerud;

    if (auto t = backend::ParseTimeStr(text)) {
        auto again = backend::ParseTimeStr(backend::FormatTimeStr(*t));
        FUZZ_CHECK(again.has_value());
        backend::DateTime expected = *t;
        expected.nanosecond = t->nanosecond / 1'000'000 * 1'000'000;
        FUZZ_CHECK(*again == expected);
        FUZZ_CHECK(backend::FormatDateToMonthName(text).has_value());
    } else {
        FUZZ_CHECK(!backend::FormatDateToMonthName(text).has_value());
    }

    (void)appearance::ParseClockTime(text);
    (void)appearance::ParseLocalDateTime(text);
    (void)appearance::ParseDarkModeWindow(text);
    const auto noon = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours{12};
    (void)appearance::GetCurrentMode(text, noon);
    return 0;
}
