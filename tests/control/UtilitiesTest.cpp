#include "control/TicketUrl.hpp"
#include "control/Utilities.hpp"
#include "control/VersionFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace virerud::control {
namespace {

TEST(FormatRupiah, GroupsThousandsWithDots) {
    struct Case { std::int64_t amount; const char* text; };
    // Dots are set by counting characters from the right, and the minus sign counts as one.
    // "-1234" becomes "-1.234", and "-123", four characters long, becomes "-.123".
    for (const Case c : {Case{0, "Rp 0"}, Case{500, "Rp 500"}, Case{1000, "Rp 1.000"}, Case{5000, "Rp 5.000"},
                         Case{1234567, "Rp 1.234.567"}, Case{-1234, "Rp -1.234"}, Case{-123, "Rp -.123"}}) {
        EXPECT_EQ(formatRupiah(c.amount), c.text) << c.amount;
    }
}

TEST(ParseTime, FourLayouts) {
    EXPECT_TRUE(parseTime("2025-01-31 08:00:00").has_value());
    EXPECT_TRUE(parseTime("2025-01-31 08:00:00.5").has_value());
    EXPECT_TRUE(parseTime("2025-01-31 08:00:00.123456789").has_value());
    // The whole text must fit: a dot without digits, a trailing letter and a day that does not
    // exist, 30 February, all fail.
    for (const char* bad : {"", "2025-01-31", "2025-01-31T08:00:00", "31-01-2025 08:00:00", "2025-02-30 08:00:00",
                            "2025-01-31 08:00:00.", "2025-01-31 08:00:00x"}) {
        auto r = parseTime(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().text, std::string("error parsing time string: ") + bad);
    }
}

TEST(GetDuration, IndonesianTexts) {
    logger::LoggerSync log("CONTROL", true);
    struct Case { const char* in; const char* out; const char* text; };
    for (const Case c : {Case{"2025-01-31 08:00:00", "2025-01-31 09:05:07.250", "1 jam 5 menit 7.250 detik"},
                         Case{"2025-01-31 08:00:00", "2025-01-31 08:00:00", "0 menit 0.000 detik"},
                         Case{"2025-01-30 08:00:00.5", "2025-01-31 09:01:02", "1 hari 1 jam 1 menit 1.500 detik"},
                         Case{"2025-01-31 08:00:00.9", "2025-01-31 08:00:01.1", "0 menit 0.200 detik"},
                         // The back end's empty time, and years beyond what nanoseconds since 1970 reach.
                         Case{"0001-01-01 00:00:00", "0001-01-01 00:00:00", "0 menit 0.000 detik"},
                         Case{"0001-01-01 00:00:00", "2025-01-31 08:00:00", "739281 hari 8 jam 0 menit 0.000 detik"},
                         Case{"2999-12-31 23:59:59.5", "3000-01-01 00:00:00", "0 menit 0.500 detik"},
                         Case{"bad", "2025-01-31 08:00:00", ""}, Case{"2025-01-31 08:00:00", "bad", ""}}) {
        EXPECT_EQ(getDuration(c.in, c.out, log), c.text) << c.in << " / " << c.out;
    }
}

TEST(TrimTicketIDFromURL, TakesTheTicketParameterOnly) {
    struct Case { const char* raw; const char* id; };
    // The value is URL-decoded, so both %20 and + become spaces, and the first of two parameters
    // wins. An empty value, a parameter after the # and a text that is no link give back the input
    // unchanged.
    for (const Case c : {Case{"https://park.example/t?ticket_id=ABC&x=1", "ABC"},
                         Case{"https://park.example/t?a=1&ticket_id=A%20B+C", "A B C"},
                         Case{"https://park.example/t?ticket_id=&x=1", "https://park.example/t?ticket_id=&x=1"},
                         Case{"T20250131ABC", "T20250131ABC"}, Case{"QRCASH123", "QRCASH123"},
                         Case{"https://park.example/t?ticket_id=ONE&ticket_id=TWO", "ONE"},
                         Case{"https://park.example/t#x?ticket_id=NO", "https://park.example/t#x?ticket_id=NO"}}) {
        EXPECT_EQ(TrimTicketIDFromURL(c.raw), c.id) << c.raw;
    }
}

TEST(VersionFile, WrittenFormAndLenientReading) {
    // The process id keeps test runs at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("version-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "vedorav_odezeza.txt").string();

    // A missing file is created with four empty values.
    auto first = ReadVersionVirerud(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, VersionRecord{});
    ASSERT_TRUE(std::filesystem::exists(path));

    ASSERT_TRUE(WriteVersionVirerud({"1.31.0-orlo", "1.32.0", "2.0", "2.1"}, path).has_value());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Each value, the last included, is followed by a line break and a tab, so the reader must
    // cope with indented keys.
    EXPECT_EQ(text, "zerovav_izivera_vizizuv=\"1.31.0-orlo\"\n\tvuzived_ovi_devudir=\"1.32.0\"\n\t"
                    "fe_current_version=\"2.0\"\n\tfe_ota_version=\"2.1\"\n\t");
    struct stat st{};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(*ReadVersionVirerud(path), (VersionRecord{"1.31.0-orlo", "1.32.0", "2.0", "2.1"}));

    // Lines without an equals sign are skipped, a later duplicate wins, and the split is at the
    // first equals sign, which keeps "b=c" whole. Double quotes are removed, single quotes stay in
    // the value.
    const VersionRecord parsed = ParseVersionText(
        "# comment\n\n  fe_ota_version = '1.2'\nnonsense\nvuzived_ovi_devudir=\"a\"\nvuzived_ovi_devudir=\"b=c\"\n");
    EXPECT_EQ(parsed.fe_ota_version, "'1.2'");
    EXPECT_EQ(parsed.vuzived_ovi_devudir, "b=c");
    EXPECT_EQ(parsed.zerovav_izivera_vizizuv, "");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace virerud::control
