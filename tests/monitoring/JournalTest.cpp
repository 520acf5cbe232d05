// The journal extract: the command line journalctl gets, the tag filter, refusals before anything
// runs, and what the real journalctl of the board does with the console's colour codes.

#include "monitoring/Journal.hpp"
#include "monitoring/TempDir.hpp"

#include "lib/logger/LoggerSync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace virerud::monitoring {
namespace {

using platform::CaptureLimits;
using platform::CommandError;
using platform::CommandErrorKind;
using namespace std::chrono_literals;

// Two lines from CONTROL and one from GPIO in between, each ending in a newline, so that a filter
// has something to drop from the middle.
constexpr const char* kJournal =
    "Dec 15 08:00:01 board virerud[812]: [2026-12-15 08:00:01.2] [INFO ] [CONTROL]: loop 1 detected\n"
    "Dec 15 08:00:01 board virerud[812]: [2026-12-15 08:00:01.3] [INFO ] [GPIO   ]: loop 1 fall\n"
    "Dec 15 08:00:02 board virerud[812]: [2026-12-15 08:00:02] [ERROR] [CONTROL]: printer disconnected\n";

// Replaces the running of journalctl with a lambda that notes its arguments and limits and returns
// a prepared answer. Refusals can thus be told from runs by looking at calls.
struct JournalFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    std::vector<std::vector<std::string>> calls;
    CaptureLimits limits;
    // Holds the sample journal unless a test puts another text or an error here.
    std::expected<std::string, CommandError> answer = std::string(kJournal);

    Result<std::string> Grep(const std::string& since, const std::string& until, const std::string& tag) {
        return GrepJournalCtl(log, "virerud.service", since, until, tag,
                              [this](const std::vector<std::string>& argv, const CaptureLimits& l) {
                                  calls.push_back(argv);
                                  limits = l;
                                  return answer;
                              });
    }
};

TEST_F(JournalFixture, EachValueIsItsOwnArgumentUnderTheLimits) {
    ASSERT_TRUE(Grep("2026-12-15 8:00", "2026-12-15 09:30:15", "all"));
    ASSERT_EQ(calls.size(), 1u);
    // The time with its space is one element of the argument list, so no quoting is needed. The
    // two values also show the accepted forms: a one-digit hour without seconds, and a full time
    // with them.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"journalctl", "--user", "-u", "virerud.service", "--since",
                                                  "2026-12-15 8:00", "--until", "2026-12-15 09:30:15"}));
    EXPECT_EQ(limits.timeLimit, 30s);
    // 4u << 20 is 4194304 bytes, or 4 MiB.
    EXPECT_EQ(limits.maxOutput, 4u << 20);
}

TEST_F(JournalFixture, TagAllGivesEverythingAnyOtherTagTheControllersOwnLines) {
    const std::string own =
        "Dec 15 08:00:01 board virerud[812]: [2026-12-15 08:00:01.2] [INFO ] [CONTROL]: loop 1 detected\n"
        "Dec 15 08:00:02 board virerud[812]: [2026-12-15 08:00:02] [ERROR] [CONTROL]: printer disconnected\n";
    // The tag's value matters just as far as it is or is not "all": even GPIO yields the CONTROL
    // lines and not its own.
    const struct {
        const char* tag;
        std::string extract;
    } cases[] = {{"all", kJournal}, {"CONTROL", own}, {"GPIO", own}};
    for (const auto& c : cases) {
        auto got = Grep("2026-12-15 08:00", "2026-12-15 09:00", c.tag);
        ASSERT_TRUE(got) << c.tag;
        EXPECT_EQ(*got, c.extract) << c.tag;
    }
    // The filter puts lines back together with a newline after each, so a last line that came
    // without one gains it.
    answer = std::string("no newline at the end CONTROL");
    EXPECT_EQ(*Grep("2026-12-15 08:00", "2026-12-15 09:00", "CONTROL"), "no newline at the end CONTROL\n");
}

TEST_F(JournalFixture, ValuesThatAreNotPlainTimesNeverReachTheCommand) {
    // Cases in order: no time, an option in place of a time, a word, text after a time, two
    // spaces, a three-digit hour and a one-digit second. One of the two values is wrong in each
    // case, and the error must name that one and quote it unchanged.
    const struct {
        const char* since;
        const char* until;
        const char* error;
    } cases[] = {
        {"2026-12-15", "2026-12-15 09:00", "invalid since time: 2026-12-15"},
        {"--output=json", "2026-12-15 09:00", "invalid since time: --output=json"},
        {"2026-12-15 08:00", "yesterday", "invalid until time: yesterday"},
        {"2026-12-15 08:00", "2026-12-15 09:00 ; reboot", "invalid until time: 2026-12-15 09:00 ; reboot"},
        {"2026-12-15  08:00", "2026-12-15 09:00", "invalid since time: 2026-12-15  08:00"},
        {"2026-12-15 080:00", "2026-12-15 09:00", "invalid since time: 2026-12-15 080:00"},
        {"2026-12-15 08:00:1", "2026-12-15 09:00", "invalid since time: 2026-12-15 08:00:1"},
    };
    for (const auto& c : cases) {
        auto got = Grep(c.since, c.until, "all");
        ASSERT_FALSE(got) << c.since << " " << c.until;
        EXPECT_EQ(got.error().text, c.error);
    }
    // Called directly because Grep fixes the unit name. A name that starts with a dash could be
    // read by journalctl as an option.
    auto unit = GrepJournalCtl(log, "-b", "2026-12-15 08:00", "2026-12-15 09:00", "all",
                               [this](const std::vector<std::string>& argv, const CaptureLimits&) {
                                   calls.push_back(argv);
                                   return answer;
                               });
    EXPECT_FALSE(unit);
    // Covers the loop and the unit case together: in none of them was the command started.
    EXPECT_TRUE(calls.empty());
}

TEST_F(JournalFixture, JournalctlsRefusalIsTheAnswerAndIsLogged) {
    // The expected text is the message, followed by a colon and the command's error output when
    // there is some. An empty error output adds no colon. The figures match the limits: 30000 ms
    // is 30 s.
    const struct {
        CommandError error;
        const char* text;
    } cases[] = {
        {{CommandErrorKind::Failed, "exit status 1", "Failed to parse timestamp: 2026-13-45 08:00"},
         "exit status 1: Failed to parse timestamp: 2026-13-45 08:00"},
        {{CommandErrorKind::TimedOut, "time limit of 30000 ms reached", ""}, "time limit of 30000 ms reached"},
        {{CommandErrorKind::OutputTooLarge, "output larger than 4194304 bytes", ""}, "output larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        answer = std::unexpected(c.error);
        ::testing::internal::CaptureStdout();
        // Month 13 and day 45 have the right number of digits, so this value passes the check of
        // the form and reaches the command. Whether such a date exists is left to journalctl.
        auto got = Grep("2026-13-45 08:00", "2026-12-15 09:00", "all");
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.text);
        // The log line shows the arguments joined by single spaces, without quotes, and then the
        // same text the caller gets.
        EXPECT_NE(out.find(std::string("Error Execute command: journalctl --user -u virerud.service --since "
                                       "2026-13-45 08:00 --until 2026-12-15 09:00: ") + c.text),
                  std::string::npos)
            << out;
    }
}

// The console's lines carry colour codes. Debian 12's journalctl (systemd 252) shows them as plain
// text in its default output, and hides only a line with other control characters as
// "[N blob data]", so the extract needs no --all. Checked on a journal file made from an export.
TEST(RealJournalctl, ColouredLinesReadAsTextWithoutAll) {
    const char* remote = "/lib/systemd/systemd-journal-remote";
    // Skipping returns from the test, so machines without this tool report a skip and not a
    // failure.
    if (!std::filesystem::exists(remote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
    testing::TempDir dir;
    // Journal export text: one field to a line, with an empty line closing an entry.
    const std::string entry =
        "__CURSOR=s=1;i=1\n__REALTIME_TIMESTAMP=1765785600000000\n__MONOTONIC_TIMESTAMP=1\n"
        "_BOOT_ID=0123456789abcdef0123456789abcdef\n_SYSTEMD_UNIT=virerud.service\nSYSLOG_IDENTIFIER=virerud\n"
        "_HOSTNAME=board\n";
    // The second entry reuses the first one's fields. substr drops the first line, the cursor with
    // i=1, and a new one with i=2 goes in its place. Its message holds a bell character, the kind
    // of control character that makes journalctl hide a line.
    const std::string exported = entry + "MESSAGE=\x1b[32m[INFO ] [CONTROL]: loop 1 detected\x1b[0m\n\n" +
                                 "__CURSOR=s=1;i=2\n" + entry.substr(entry.find('\n') + 1) +
                                 "MESSAGE=bell\x07 [CONTROL]\n\n";
    const std::string input = dir.Write("in.export", exported);
    const std::string journal = dir.Path("lane.journal");
    // A shell is needed for the input redirection; as a plain argument the < would have no
    // meaning. The tool reads the export from standard input and writes a journal file.
    ASSERT_TRUE(platform::CaptureBounded({"sh", "-c", std::string(remote) + " -o " + journal + " - < " + input}, {10s}));

    // --file reads the journal just made, so the entries of the machine itself play no part.
    auto shortOutput = platform::CaptureBounded({"journalctl", "--file", journal, "-u", "virerud.service", "--no-pager"}, {10s});
    ASSERT_TRUE(shortOutput) << shortOutput.error().text << " " << shortOutput.error().errorOutput;
    // The text follows the name directly, which shows that the colour code in front of it left no
    // trace in the output.
    EXPECT_NE(shortOutput->find("virerud: [INFO ] [CONTROL]: loop 1 detected\n"), std::string::npos) << *shortOutput;
    EXPECT_EQ(shortOutput->find('\x1b'), std::string::npos) << *shortOutput;
    EXPECT_NE(shortOutput->find("blob data]"), std::string::npos) << *shortOutput;
}

}  // namespace
}  // namespace virerud::monitoring
