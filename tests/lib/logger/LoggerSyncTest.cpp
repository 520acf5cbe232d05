/*
 * Checks the line layout, console colours and log file handling of a logger. A message is written
 * to the console with a style around it and, once a folder has been enabled, to a dated file
 * without one. File tests use a temporary folder of their own and capture standard output to
 * compare the two. Several loggers may share one file, and a folder that cannot be created must
 * leave console logging working.
 */
#include "lib/logger/LoggerSync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <sys/stat.h>

using virerud::logger::Level;
using virerud::logger::LoggerSync;

namespace {

// A file that cannot be opened yields an empty string, so the caller's content check fails instead
// of this helper.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("logger-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is removed but not created, so tests that enable files also show that the
        // logger creates it.
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST(LoggerTag, PaddedToSevenAndBracketed) {
    struct Case { const char* tag; const char* printed; };
    // Short tags are filled with spaces to seven characters, "UI" with five of them. Longer ones
    // such as MICROPHONE are kept whole, not cut.
    for (const Case c : {Case{"UI", "[UI     ]"}, Case{"MAIN", "[MAIN   ]"}, Case{"PAYMENT", "[PAYMENT]"},
                         Case{"CONTROL", "[CONTROL]"}, Case{"MICROPHONE", "[MICROPHONE]"}}) {
        EXPECT_EQ(LoggerSync(c.tag, false).tag(), c.printed) << c.tag;
    }
}

TEST(LoggerLine, FixedLayout) {
    // Level names fill five characters, which is why INFO is followed by a space and FATAL is not.
    EXPECT_EQ(virerud::logger::FormatLine(Level::Info, "[GPIO   ]", "loop 1 detected", "2025-01-31 08:05:09.042"),
              "[2025-01-31 08:05:09.042] [INFO ] [GPIO   ]: loop 1 detected");
    EXPECT_EQ(virerud::logger::FormatLine(Level::Fatal, "[X      ]", "m", "t"), "[t] [FATAL] [X      ]: m");
    EXPECT_TRUE(std::regex_match(virerud::logger::NowStamp(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST_F(LoggerFixture, FileIsPlainConsoleIsStyledSameStamp) {
    LoggerSync log("UI", false);
    log.SetDefaultStyle();
    // Called before the capture starts, so the captured text holds the output of the two log calls
    // alone.
    log.SetWriteFilesEnable(dir.string(), "G1");
    ::testing::internal::CaptureStdout();
    log.Warn("careful");
    log.Info("a", 1, 2);
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::string file = ReadFile(dir / log.fileName());
    std::smatch m;
    // The whole file has to match, so a single colour code in it would fail the test. The first
    // group keeps the time stamp of the warning for the console check.
    ASSERT_TRUE(std::regex_match(file, m,
        std::regex(R"(\[([^\]]+)\] \[WARN \] \[UI     \]: careful\n\[[^\]]+\] \[INFO \] \[UI     \]: a1 2\n)")))
        << file;
    // Finding the captured stamp here proves that the time is taken once per message and used for
    // both outputs. The style is reset before the line break.
    EXPECT_NE(console.find("\x1b[33m[" + m[1].str() + "] [WARN ] [UI     ]: careful\x1b[0m\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("\x1b[37m["), std::string::npos);
    EXPECT_TRUE(std::regex_match(log.fileName(), std::regex(R"(\d{4}-\d{2}-\d{2}:G1\.txt)")));
}

TEST_F(LoggerFixture, UnstyledLoggerPrintsEmptyCode) {
    LoggerSync log("MAIN", false);
    ::testing::internal::CaptureStdout();
    log.Info("x");
    const std::string console = ::testing::internal::GetCapturedStdout();
    // Without styles the list of codes is empty, which leaves ESC, "[" and "m" directly before the
    // opening bracket of the stamp.
    EXPECT_EQ(console.substr(0, 4), "\x1b[m[");
}

TEST_F(LoggerFixture, DefaultStyleAppends) {
    LoggerSync log("A", false);
    log.SetDefaultStyle();
    log.SetDefaultStyle();
    // A second call adds its codes to the list instead of replacing it, so the three fatal codes
    // appear twice and the error colour prints as 31;31.
    EXPECT_EQ(log.fatalStyle, (std::vector<std::int8_t>{1, 30, 41, 1, 30, 41}));
    ::testing::internal::CaptureStdout();
    log.Error("e");
    EXPECT_EQ(::testing::internal::GetCapturedStdout().substr(0, 8), "\x1b[31;31m");
}

TEST_F(LoggerFixture, ANewFileIsHiddenFromOthersAnOldOneKeepsItsMode) {
    LoggerSync a("A", false);
    a.SetWriteFilesEnable(dir.string(), "G");
    // The file exists as soon as writing is enabled, before any message is logged.
    const auto file = dir / a.fileName();
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, read for the group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    ::chmod(file.c_str(), 0644);
    LoggerSync b("B", false);
    b.SetWriteFilesEnable(dir.string(), "G");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The second logger opens the file that is already there, so a mode changed by hand has to
    // survive.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoggerFixture, SharedFileAppendsFromSeveralLoggers) {
    LoggerSync a("A", false), b("B", false);
    a.SetWriteFilesEnable(dir.string(), "G");
    b.SetWriteFilesEnable(dir.string(), "G");
    ::testing::internal::CaptureStdout();
    a.Info("one");
    b.Info("two");
    a.Info("three");
    ::testing::internal::GetCapturedStdout();
    const std::string file = ReadFile(dir / a.fileName());
    EXPECT_NE(file.find("[A      ]: one\n"), std::string::npos);
    // Positions in the file must follow the order of the calls, although two loggers take turns
    // writing to it.
    EXPECT_LT(file.find("one"), file.find("two"));
    EXPECT_LT(file.find("two"), file.find("three"));
}

TEST_F(LoggerFixture, UncreatableDirectoryStillLogsToConsole) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "blocker") << "x";  // a file where a directory is wanted
    // The output capture that follows begins before files are enabled, because the directory error
    // is printed during that call.
    LoggerSync log("T", false);
    ::testing::internal::CaptureStdout();
    log.SetWriteFilesEnable((dir / "blocker" / "sub").string(), "G1");
    log.Info("still here");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Error creating directory:"), std::string::npos);
    EXPECT_NE(console.find("still here"), std::string::npos);
    // After the failure the logger holds no file, yet the message above still reached the console.
    EXPECT_FALSE(log.hasFile());
}

TEST(LoggerFatal, ExitsWithStatusOne) {
    // Fatal ends the process, so the statement runs in a child process and the test examines its
    // exit status.
    EXPECT_EXIT(
        {
            LoggerSync log("F", false);
            log.Fatal("bye");
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
