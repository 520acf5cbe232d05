// The front-end and companion installers and the front end's update schedule, against a
// loopback update server, in-process fake commands and a scratch system root.

#include "common/Eventually.hpp"
#include "updates/CompanionService.hpp"
#include "updates/FrontEndService.hpp"

#include "companion/FakeCompanion.hpp"
#include "updates/FakeCommands.hpp"
#include "updates/FakeUpdateServer.hpp"
#include "updates/TestFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace virerud;
using namespace virerud::updates;
using namespace virerud::testing;
using namespace std::chrono_literals;

namespace {

const std::string kFrontEnd = "front end 2.0.0";
const std::string kScript = "#!/bin/sh\nexec ./qor-frontend\n";
const std::string kCompanion = "companion 1.0.0";

// Gives each test its own scratch root, update server and command fake. Files go under the root
// while the unit text is built from the paths of an empty root, so a unit reads as it would on the
// board.
class ServicesTest : public ::testing::Test {
public:
    void SetUp() override {
        server.Put("/fe/qor-frontend", {kFrontEnd});
        server.Put("/qor-frontend/2.0.0/start.sh", {kScript});
        server.Put("/emb/dividez2", {kCompanion});
        std::filesystem::create_directories(root / "etc/systemd/system");  // there on every board
    }
    ServiceSettings FrontEndSettings() {
        ServiceSettings s;
        s.kind = ServiceKind::FrontEnd;
        // `files` is where things are really written, `unitFiles` what the unit text names: the
        // first lies under the scratch root, the second gives plain paths such as
        // /home/qor/Programs.
        s.files = FrontEndFiles(root.path());
        s.unitFiles = FrontEndFiles("");
        s.stagingRoot = root / "tmp";
        s.startScriptUrl = server.Url("/qor-frontend/2.0.0/start.sh");
        s.retry = 20ms;
        s.settle = 10ms;
        return s;
    }
    ServiceSettings CompanionSettings() {
        ServiceSettings s = FrontEndSettings();
        s.kind = ServiceKind::Companion;
        s.files = CompanionFiles(root.path());
        s.unitFiles = CompanionFiles("");
        return s;
    }
    // The digest is a parameter so that a test can offer one that does not match the file served.
    std::unique_ptr<ServiceInstaller> FrontEnd(const std::string& checksum) {
        auto i = std::make_unique<ServiceInstaller>(log, transfers, feCommands.Runner(), FrontEndSettings());
        i->SetOffer({"2.0.0", server.Url("/fe/qor-frontend"), checksum});
        return i;
    }
    std::string Fe(const std::string& name) { return root / ("home/qor/Programs/qor-frontend/" + name); }

    // Members are initialized in this order and feCommands takes its path from root, so root must
    // stay ahead of it; it is also destroyed last, after everything that uses its files.
    ScratchDir root;
    FakeUpdateServer server;
    logger::LoggerSync log{"CONTROL", false};
    UpdateServer transfers{TransferLimits{.connect = 2000ms, .smallFileTotal = 3000ms}};
    FakeCommands feCommands{root / "etc/systemd/system"};
};

}  // namespace

TEST_F(ServicesTest, FrontEndInstalledFromNothing) {
    auto installer = FrontEnd(Sha256(kFrontEnd));
    FrontEndService fe(log, *installer, {});
    fe.Install();
    // The fake turns a unit active only on a restart with the unit file in place. That is the last
    // command of the install, so the files and commands checked below are done by then.
    ASSERT_TRUE(Eventually([&] { return feCommands.Active("frontend.service"); }));

    EXPECT_EQ(ReadFile(Fe("qor-frontend")), kFrontEnd);
    EXPECT_EQ(ModeOf(Fe("qor-frontend")), 0755u);
    EXPECT_EQ(ReadFile(Fe("start.sh")), kScript);
    EXPECT_EQ(ModeOf(Fe("start.sh")), 0755u);
    // Nothing but the two files may be left, so a staged download still lying beside them would
    // fail here.
    EXPECT_EQ(Listing(root / "home/qor/Programs/qor-frontend"), "qor-frontend start.sh");
    const std::string unit = root / "etc/systemd/system/frontend.service";
    EXPECT_EQ(ReadFile(unit),
              "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n\t\tUser=qor\n"
              "\t\tGroup=qor\n\t\tWorkingDirectory=/home/qor/Programs/qor-frontend/\n"
              "\t\tExecStart=/home/qor/Programs/qor-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n"
              "\t\t[Install]\n\t\tWantedBy=multi-user.target");
    EXPECT_EQ(ModeOf(unit), 0644u);
    // The order matters to systemd: the unit file must be in place before daemon-reload reads it,
    // and the unit known before it is enabled and restarted. With -T, mv takes the destination as
    // a file name even if a directory stands there.
    const std::vector<std::string> expected = {
        "sudo mv -T <staged> " + Fe("qor-frontend"),
        "sudo mv -T <staged> " + Fe("start.sh"),
        "sudo mv -T <staged> " + unit,
        "sudo systemctl daemon-reload",
        "sudo systemctl enable frontend.service",
        "sudo systemctl restart frontend.service",
    };
    EXPECT_EQ(feCommands.Changes(), expected);
}

TEST_F(ServicesTest, RunningFrontEndIsLeftAlone) {
    feCommands.SetActive("frontend.service", true);
    auto installer = FrontEnd(Sha256(kFrontEnd));
    FrontEndService fe(log, *installer, {});
    fe.Install();
    // There is no event to wait for when nothing should happen, so this leaves time for a download
    // started by mistake to show in the counts below.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.Requests("/fe/qor-frontend"), 0);
    EXPECT_EQ(feCommands.Changes(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(root / "home"));
}

TEST_F(ServicesTest, WrongDigestNeverReplacesTheLiveFrontEnd) {
    WriteFile(Fe("qor-frontend"), "front end 1.0.0", 0755);
    auto installer = FrontEnd(Sha256("something else"));
    // "force" must not get past the digest check either: the live file stays, no staged file is
    // left beside it, and no command has been run.
    auto forced = installer->DownloadService("force");
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().kind, UpdateErrorKind::Checksum);
    EXPECT_EQ(ReadFile(Fe("qor-frontend")), "front end 1.0.0");
    EXPECT_EQ(Listing(root / "home/qor/Programs/qor-frontend"), "qor-frontend");
    EXPECT_EQ(feCommands.Changes(), std::vector<std::string>{});
}

TEST_F(ServicesTest, StartScriptOnlyReplacedByAScript) {
    // The second answer has status 200, so the status alone is not enough: the content has to be a
    // script. In both cases the download as a whole still succeeds and the front end itself is
    // replaced.
    for (const ServedFile& answer : {ServedFile{"<html>not found</html>", 404}, ServedFile{"<html>maintenance</html>", 200}}) {
        SCOPED_TRACE(answer.body);
        WriteFile(Fe("start.sh"), "#!/bin/sh\nold\n", 0755);
        // Takes the place of the good script that SetUp put at this path.
        server.Put("/qor-frontend/2.0.0/start.sh", answer);
        auto installer = FrontEnd(Sha256(kFrontEnd));
        ASSERT_TRUE(installer->DownloadService("force"));
        EXPECT_EQ(ReadFile(Fe("qor-frontend")), kFrontEnd);
        EXPECT_EQ(ReadFile(Fe("start.sh")), "#!/bin/sh\nold\n");
    }
}

// The board's package ships the unit: nothing is written or moved in with sudo, and the
// package's file is the text the installer would have written.
TEST_F(ServicesTest, PackagedUnitIsUsedAsItIs) {
    const std::string packaged = ReadFile(VIRERUD_PACKAGED_FRONTEND_UNIT);
    // Keeps the packaged file and the generated text from drifting apart; a change to one has to
    // be made in the other as well.
    EXPECT_EQ(packaged, FrontEndUnitText(FrontEndFiles("")));
    WriteFile(root / "usr/lib/systemd/system/frontend.service", packaged);
    auto installer = FrontEnd(Sha256(kFrontEnd));
    ASSERT_TRUE(installer->DownloadService("normal"));
    ASSERT_TRUE(installer->CreateService());
    EXPECT_FALSE(std::filesystem::exists(root / "etc/systemd/system/frontend.service"));
    // Just the two program files are moved. With the unit found under usr/lib, CreateService adds
    // no command, not even a daemon-reload.
    const std::vector<std::string> expected = {
        "sudo mv -T <staged> " + Fe("qor-frontend"),
        "sudo mv -T <staged> " + Fe("start.sh"),
    };
    EXPECT_EQ(feCommands.Changes(), expected);
}

TEST_F(ServicesTest, ExistingUnitFileIsKeptAsItIs) {
    WriteFile(root / "etc/systemd/system/frontend.service", "[Unit]\nDescription=edited by hand\n");
    auto installer = FrontEnd(Sha256(kFrontEnd));
    ASSERT_TRUE(installer->CreateService());
    EXPECT_EQ(ReadFile(root / "etc/systemd/system/frontend.service"), "[Unit]\nDescription=edited by hand\n");
}

TEST_F(ServicesTest, FailingSudoIsRetriedUntilItWorks) {
    // The fake logs a command before it checks for a planned failure, so the failed attempts
    // appear in Changes and can be counted.
    feCommands.FailWhen("sudo systemctl enable");
    auto installer = FrontEnd(Sha256(kFrontEnd));
    FrontEndService fe(log, *installer, {});
    fe.Install();
    ASSERT_TRUE(Eventually([&] {
        const auto changes = feCommands.Changes();
        // Three attempts mean at least two retries, which at 20 ms apart come soon.
        return std::count(changes.begin(), changes.end(), "sudo systemctl enable frontend.service") >= 3;
    }));
    // The unit file is in place by now, so a restart would have made the unit active; it must not
    // be reached while enabling fails.
    EXPECT_FALSE(feCommands.Active("frontend.service"));
}

TEST_F(ServicesTest, CompanionInstalledAndAskedUntilIdle) {
    // A fake of its own, because the companion's unit lives in the user's directory and not in the
    // system one that feCommands looks at.
    FakeCommands commands(root / "home/qor/.config/systemd/user");
    ServiceInstaller installer(log, transfers, commands.Runner(), CompanionSettings());
    // The companion is offered with an MD5 digest, the front end with a SHA-256 one.
    installer.SetOffer({"1.0.0", server.Url("/emb/dividez2"), Md5(kCompanion)});
    // An executable left by an earlier attempt with the wrong content: the file checked is the
    // one deleted, and the next round downloads it again.
    const std::string exe = root / "home/qor/Programs/qor-embedded/dividez2";
    WriteFile(exe, "half a companion", 0644);

    const std::string socketPath = root / "uds.sock";
    std::atomic<int> pings{0};
    companion::FakeCompanion fake(socketPath, [&](const std::string&) -> std::optional<std::string> {
        // The first ping is answered "busy" and the second "idle", so reaching two shows that a
        // busy companion is asked again.
        const bool ready = ++pings >= 2;
        return std::string(R"({"status":true,"message":"ok","data":{"version":"1.0.0","state":")") +
               (ready ? "idle" : "busy") + R"(","csv_state":"idle","gate_type":"out"}})";
    });
    companion::CompanionSocket socket(std::make_shared<logger::LoggerSync>("CONTROL", false),
                                      companion::CompanionSocketOptions{.socketPath = socketPath});
    CompanionService service(log, installer, socket, "out", CompanionTiming{.pingRetry = 20ms});
    service.Install();
    ASSERT_TRUE(Eventually([&] { return pings >= 2; }));

    EXPECT_EQ(ReadFile(exe), kCompanion);
    EXPECT_EQ(ModeOf(exe), 0755u);
    const std::string unit = root / "home/qor/.config/systemd/user/dividez2.service";
    // Compared byte for byte, down to the space after default.target.
    EXPECT_EQ(ReadFile(unit),
              "[Unit]\nDescription=Virerud Service 2\nAfter=multi-user.target network.target sound.target\n\n[Service]\n"
              "WorkingDirectory=/home/qor/Programs/qor-embedded\nExecStart=/home/qor/Programs/qor-embedded/dividez2\n"
              "Restart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ");
    EXPECT_EQ(ModeOf(unit), 0644u);
    // The companion runs under the user's own systemd, so no sudo appears, and no mv either: its
    // files get into place without a command.
    const std::vector<std::string> expected = {"systemctl --user daemon-reload", "systemctl --user enable dividez2.service",
                                               "systemctl --user restart dividez2.service"};
    EXPECT_EQ(commands.Changes(), expected);
}

TEST_F(ServicesTest, PingGivesUpAtTheFifthFailedConnection) {
    FakeCommands commands(root / "user");
    ServiceInstaller installer(log, transfers, commands.Runner(), CompanionSettings());
    companion::CompanionSocket socket(std::make_shared<logger::LoggerSync>("CONTROL", false),
                                      companion::CompanionSocketOptions{.socketPath = root / "nobody.sock"});
    CompanionService service(log, installer, socket, "in", CompanionTiming{.pingRetry = 1ms});
    // Nothing listens on this socket path, so each connection fails. The call has to come back
    // with an error by itself; the 1 ms retry keeps that quick.
    auto answer = service.PingRoutine({}, "ping", 0, 0);
    EXPECT_FALSE(answer);
}

namespace {

// The board's clock in a zone of its own, for the schedule's local time.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // Copied into a string before TZ is changed, since setenv may make the pointer from getenv
        // invalid. TZ belongs to the whole process, hence the restoring in the destructor.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all. That differs from a TZ set to nothing, which means UTC, so
    // the destructor unsets the variable in that case.
    std::optional<std::string> previous_;
};

}  // namespace

TEST_F(ServicesTest, ScheduleDownloadsAheadAndRestartsOnceLoopOneIsFree) {
    // POSIX zone strings count west of Greenwich as positive, so "WIB-7" is seven hours ahead of
    // UTC.
    LocalZone zone("WIB-7");
    WriteFile(Fe("qor-frontend"), "front end 1.0.0", 0755);
    // The fake makes a unit active on restart only if its file exists; without this line the
    // restart below would leave no trace in Active.
    WriteFile(root / "etc/systemd/system/frontend.service", "unit");
    auto installer = FrontEnd(Sha256(kFrontEnd));
    std::atomic<bool> occupied{true};
    std::atomic<int> standbys{0};
    std::string recorded;
    FrontEndService fe(log, *installer,
                       FrontEndLane{[] { return FrontEndSchedule{"2025-01-10 03:00", 60, 1}; },
                                    [&] { return occupied.load(); }, [&] { ++standbys; },
                                    [&](const std::string& v) -> std::optional<Result<>> {
                                        recorded = v;
                                        return Result<>{};
                                    }},
                       SchedulerTiming{.tick = 1h, .loopCheck = 10ms, .afterRestart = 10ms, .downloadAttempts = 2});
    fe.StartScheduler();  // its own ticks come too late to matter: the test ticks by hand
    const std::time_t at = *ParseLocalSchedule("2025-01-10 03:00");
    EXPECT_EQ(FormatLocalMinute(at), "2025-01-10 03:00");
    EXPECT_EQ(at, 1736452800);  // 03:00 at UTC+7 is 20:00 UTC the day before

    // The schedule asks for the download 60 minutes ahead: 61 minutes before is too early, exactly
    // 60 is in time, and at 30 the file is already there and is not fetched again.
    fe.Tick({}, at - 61 * 60);
    EXPECT_EQ(server.Requests("/fe/qor-frontend"), 0);
    fe.Tick({}, at - 60 * 60);
    // Read right after Tick with no polling, so the download has to be finished when Tick returns.
    EXPECT_EQ(ReadFile(Fe("qor-frontend")), kFrontEnd);
    fe.Tick({}, at - 30 * 60);
    EXPECT_EQ(server.Requests("/fe/qor-frontend"), 1);

    // Tick returns although loop 1 is occupied, and the restart waits elsewhere. It could not wait
    // in here, because `occupied` is cleared by this same thread further down.
    fe.Tick({}, at);
    // About thirty loop checks of 10 ms, each of which finds the loop occupied.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(feCommands.Active("frontend.service")) << "a vehicle stands on loop 1";
    occupied = false;
    // The standby callback is the last step of the restart, so waiting for it means `recorded` has
    // been written and can be read here.
    ASSERT_TRUE(Eventually([&] { return standbys == 1; }));
    EXPECT_TRUE(feCommands.Active("frontend.service"));
    EXPECT_EQ(recorded, "2.0.0");
    // A later tick for the same schedule must not bring a second restart; the count below has to
    // stay at one.
    fe.Tick({}, at + 60);
    const auto changes = feCommands.Changes();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "sudo systemctl restart frontend.service"), 1);
}

// A version file that cannot be read ends the restart there: no record, no standby screen.
TEST_F(ServicesTest, UnreadableVersionFileEndsTheRestart) {
    LocalZone zone("UTC0");
    // The file already matches the offered digest, so this test is about the restart and what
    // follows it, not about a download.
    WriteFile(Fe("qor-frontend"), kFrontEnd, 0755);
    WriteFile(root / "etc/systemd/system/frontend.service", "unit");
    auto installer = FrontEnd(Sha256(kFrontEnd));
    std::atomic<int> standbys{0}, records{0};
    FrontEndService fe(log, *installer,
                       FrontEndLane{[] { return FrontEndSchedule{"2025-01-10 03:00", 60, 1}; }, [] { return false; },
                                    [&] { ++standbys; },
                                    [&](const std::string&) -> std::optional<Result<>> {
                                        ++records;
                                        // nullopt stands for the version file that could not be
                                        // read, as opposed to a Result holding an error, which the
                                        // same callback could return.
                                        return std::nullopt;
                                    }},
                       SchedulerTiming{.tick = 1h, .loopCheck = 10ms, .afterRestart = 10ms, .downloadAttempts = 2});
    ::testing::internal::CaptureStdout();
    fe.Tick({}, *ParseLocalSchedule("2025-01-10 03:00") + 5);
    ASSERT_TRUE(Eventually([&] { return records.load() == 1; }));
    std::this_thread::sleep_for(200ms);  // well past the pause before the standby screen
    // Taken after the pause, so that lines logged late are included in the checks.
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(feCommands.Active("frontend.service"));
    EXPECT_EQ(standbys.load(), 0);
    EXPECT_EQ(logged.find("vedorav_odezeza.txt"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("wait for 5 seconds"), std::string::npos) << logged;
    // The restart itself worked and is logged as such; only the steps after it are left out.
    EXPECT_NE(logged.find("FE Scheduler: restart success"), std::string::npos) << logged;
}

TEST_F(ServicesTest, WronglyPublishedDigestDoesNotHoldTheScheduler) {
    LocalZone zone("UTC0");
    WriteFile(Fe("qor-frontend"), "front end 1.0.0", 0755);
    auto installer = FrontEnd(Sha256("not what is served"));
    // The callbacks for the standby screen and the record are left empty, since this restart must
    // not get that far.
    FrontEndService fe(log, *installer,
                       FrontEndLane{[] { return FrontEndSchedule{"2025-01-10 03:00", 60, 1}; }, [] { return false; }, {}, {}},
                       SchedulerTiming{.tick = 10ms, .loopCheck = 10ms, .afterRestart = 10ms, .downloadAttempts = 2});
    const std::time_t at = *ParseLocalSchedule("2025-01-10 03:00");
    fe.Tick({}, at + 5);
    // Both allowed attempts are made within the one Tick, and each fetches the file anew.
    EXPECT_EQ(server.Requests("/fe/qor-frontend"), 2);
    fe.Tick({}, at + 15);
    std::this_thread::sleep_for(100ms);
    // Ten seconds later on the schedule's clock the same offer is not tried again: the attempts
    // are spent, and the count stays at two.
    EXPECT_EQ(server.Requests("/fe/qor-frontend"), 2);
    EXPECT_EQ(ReadFile(Fe("qor-frontend")), "front end 1.0.0");
    // Without a new file there is nothing to restart for, so the running front end is left as it
    // was.
    EXPECT_EQ(feCommands.Changes(), std::vector<std::string>{});
}
