// The update check at start-up: the hour of 03:00 is left alone, a failed release is shown and
// remembered so that a restart does not try it again at once, an installed one ends the process.

#include "updates/StartupCheck.hpp"

#include "updates/FakeUpdateServer.hpp"
#include "updates/TestFiles.hpp"

#include <gtest/gtest.h>

using namespace virerud;
using namespace virerud::updates;
using namespace virerud::testing;
using namespace std::chrono_literals;

namespace {

// Real program files with a text appended: both begin as genuine executables, and the differing
// ends give contents and digests that can be told apart.
const std::string kRunningBinary = ReadFile("/bin/false") + "running";
const std::string kReleaseBinary = ReadFile("/bin/true") + "release 1.32.0";

class StartupCheckTest : public ::testing::Test {
public:
    void SetUp() override {
        WriteFile(dir / "virerud", kRunningBinary, 0755);
        server.Put("/generate_204", {"", 204});
        server.Put("/virerud", {kReleaseBinary});
        // Three lines in the order version, address, digest. The MD5 is that of the release
        // binary, so a test that changes only what /virerud serves makes the download fail.
        server.Put("/version.txt", {"1.32.0\n" + server.Url("/virerud") + "\n" + Md5(kReleaseBinary) + "\n"});
        settings.workDir = dir.path();
        settings.connectivityUrl = server.Url("/generate_204");
        // Each screen adds its name to shown, so a test can compare which screens came up and in
        // what order.
        screens = {[this] { shown.push_back("standby"); }, [this](const std::string& m) { shown.push_back("wait " + m); },
                   [this] { shown.push_back("914"); }, [this] { shown.push_back("System Update"); }};
    }
    // Builds a new updater for each call, as a restarted process would, while failed is shared and
    // carries the memory of a bad release from one check to the next. Passing now lets a test move
    // hours ahead without waiting.
    StartupUpdateResult Check(int hour, FailedRelease::Clock::time_point now = FailedRelease::Clock::now()) {
        FirmwareUpdater updater(log, transfers, settings);
        return CheckUpdateAtStartup(log, updater, server.Url("/version.txt"), hour, screens, failed, now);
    }

    ScratchDir dir;
    FakeUpdateServer server;
    logger::LoggerSync log{"CONTROL", false};
    UpdateServer transfers;
    FirmwareSettings settings;
    UpdateScreens screens;
    std::vector<std::string> shown;
    FailedRelease failed{dir / ".virerud_failed_update"};
};

}  // namespace

TEST_F(StartupCheckTest, HourOfThreeContactsNobody) {
    const auto result = Check(3);
    EXPECT_EQ(result.outcome, StartupUpdate::Skipped);
    EXPECT_EQ(result.foundVersion, "");
    // Not even the version file is asked for, which is why foundVersion stays empty.
    EXPECT_EQ(server.Requests("/version.txt"), 0);
    EXPECT_TRUE(shown.empty());
}

TEST_F(StartupCheckTest, InstalledReleaseIsAnnouncedForTheRestart) {
    const auto result = Check(4);
    EXPECT_EQ(result.outcome, StartupUpdate::Installed);
    EXPECT_EQ(result.foundVersion, "1.32.0");
    EXPECT_EQ(ReadFile(dir / "virerud"), kReleaseBinary);
    // The exact list also shows that 914, the failure screen, did not come up on the way.
    EXPECT_EQ(shown, (std::vector<std::string>{"standby", "wait Mengunduh pembaruan sistem, mohon tunggu...", "System Update"}));
}

TEST_F(StartupCheckTest, FailedReleaseIsShownRememberedAndNotRetriedForHours) {
    server.Put("/virerud", {"<html>502 Bad Gateway</html>", 502});
    const auto now = FailedRelease::Clock::now();
    EXPECT_EQ(Check(9, now).outcome, StartupUpdate::Failed);
    EXPECT_EQ(shown.back(), "914");
    EXPECT_EQ(ReadFile(dir / "virerud"), kRunningBinary);
    // One request: within a single check the failed download is not repeated.
    EXPECT_EQ(server.Requests("/virerud"), 1);

    shown.clear();
    // An hour later is still inside the remembered time. The version file is read again, since
    // foundVersion is filled, but the binary is not requested and no screen appears.
    const auto again = Check(9, now + 1h);
    EXPECT_EQ(again.outcome, StartupUpdate::FailedRecently);
    EXPECT_EQ(again.foundVersion, "1.32.0");
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(server.Requests("/virerud"), 1);

    // Another release, or the same one hours later, is tried again.
    EXPECT_EQ(Check(9, now + FailedRelease::kRemembered + 1min).outcome, StartupUpdate::Failed);
    server.Put("/virerud", {kReleaseBinary});
    // The second failure, at kRemembered + 1 min, was remembered afresh. This check comes
    // kRemembered + 1 min after that one, so the release is free to be tried again and now
    // installs.
    EXPECT_EQ(Check(9, now + 2 * FailedRelease::kRemembered + 2min).outcome, StartupUpdate::Installed);
}

TEST_F(StartupCheckTest, UnreadableOrCurrentVersionStartsTheLane) {
    // The lines "x" and "y" are no usable address or digest, which does no harm: with this version
    // the check ends before a download.
    server.Put("/version.txt", {"1.31.0-orlo\nx\ny\n"});
    EXPECT_EQ(Check(12).outcome, StartupUpdate::UpToDate);
    // This body has three lines, the last one empty, so counting lines would not be enough to
    // refuse it; it also comes with status 500.
    server.Put("/version.txt", {"<html>\n</html>\n\n", 500});
    const auto unreadable = Check(12);
    EXPECT_EQ(unreadable.outcome, StartupUpdate::Unreadable);
    EXPECT_EQ(unreadable.foundVersion, "");
    EXPECT_TRUE(shown.empty());
}
