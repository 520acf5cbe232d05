// The controller's own update and rollback against a loopback update server, in a scratch
// working directory: what ends up on disk, what the caller is told, and that "virerud" is never
// harmed by a release that fails.

#include "updates/Firmware.hpp"
#include "updates/Swap.hpp"

#include "updates/FakeUpdateServer.hpp"
#include "updates/TestFiles.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <csignal>
#include <future>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

using namespace virerud;
using namespace virerud::updates;
using namespace virerud::testing;
using namespace std::chrono_literals;

namespace {

// Real programs of the machine the tests run on, so they can be executed. The text appended after
// the program does not keep it from loading and makes each file recognizable by content.
const std::string kOld = ReadFile("/bin/false") + "running 1.31.0-orlo";
const std::string kNew = ReadFile("/bin/true") + "release 1.32.0";

class FirmwareTest : public ::testing::Test {
public:
    // Every test starts with a complete, valid offer: a running "virerud", an answering
    // connectivity address, and a newer release with its matching digest. Tests then change only
    // what they are about.
    void SetUp() override {
        WriteFile(dir / "virerud", kOld, 0755);
        server.Put("/generate_204", {"", 204});
        server.Put("/virerud", {kNew});
        // The version file has three lines: version, download address and the release's MD5
        // digest.
        Offer("1.32.0\n" + server.Url("/virerud") + "\n" + Md5(kNew) + "\n");
    }
    void Offer(const std::string& versionFile, int status = 200) { server.Put("/version.txt", {versionFile, status}); }
    FirmwareSettings Settings() {
        FirmwareSettings s;
        s.workDir = dir.path();
        s.connectivityUrl = server.Url("/generate_204");
        return s;
    }
    FirmwareUpdater& Updater() {
        // Built on first use and then kept, so what one call leaves behind, such as a pending
        // restart or a running update, is seen by the next call of the same test.
        if (!updater) updater = std::make_unique<FirmwareUpdater>(log, transfers, Settings());
        return *updater;
    }
    UpdateResult<std::string> Update() { return Updater().Update(server.Url("/version.txt")); }

    ScratchDir dir;
    FakeUpdateServer server;
    logger::LoggerSync log{"CONTROL", false};
    // A stalled transfer is given up after about a second below the minimum speed, well before the
    // server's own ten seconds. The 4096 bytes are what the version file of two million bytes
    // exceeds.
    UpdateServer transfers{TransferLimits{.connect = 2000ms, .smallFileTotal = 3000ms, .maxSmallFileBytes = 4096,
                                          .lowSpeedBytes = 200000, .lowSpeedTime = 1s}};
    // Declared last and so destroyed first, while the log and the transfers it was built with
    // still exist.
    std::unique_ptr<FirmwareUpdater> updater;
};

}  // namespace

TEST_F(FirmwareTest, VerifiedReleaseIsSwappedInAndTheRunningOneKept) {
    auto updated = Update();
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(*updated, "1.32.0");
    EXPECT_EQ(ReadFile(dir / "virerud"), kNew);
    // The owner's execute bit: HTTP carries no file mode, so the update has to set it.
    EXPECT_EQ(ModeOf(dir / "virerud") & 0100, 0100u);
    EXPECT_EQ(ReadFile(dir / "virerud_1.31.0-orlo"), kOld);
    // The exact listing also shows that no downloaded or staged file stays behind.
    EXPECT_EQ(Listing(dir.path()), "virerud virerud_1.31.0-orlo");

    // A second swap before the restart would put the new release under the backup's name.
    for (auto second : {Update().error(), Updater().Rollback().error()}) {
        EXPECT_EQ(second.kind, UpdateErrorKind::RestartRequired);
        EXPECT_EQ(second.text, "restart required to complete the previous update");
    }
    // The backup must still hold the old release after both refused attempts.
    EXPECT_EQ(ReadFile(dir / "virerud_1.31.0-orlo"), kOld);
}

TEST_F(FirmwareTest, EveryFailureLeavesVirerudUntouchedWithThePartsText) {
    struct Case {
        const char* what;
        // Runs after the valid offer is in place and breaks one thing, either on the server or in
        // the settings.
        std::function<void(FirmwareTest&, FirmwareSettings&)> arrange;
        std::string text;
    };
    // The texts are compared literally, including the "v" in front of the file name in
    // "vvirerud_1.32.0".
    const std::vector<Case> cases = {
        {"no connectivity", [](FirmwareTest&, FirmwareSettings& s) { s.connectivityUrl = "http://127.0.0.1:1/"; },
         "no internet connection"},
        {"up to date", [](FirmwareTest& t, FirmwareSettings&) { t.Offer("1.31.0-orlo\n" + t.server.Url("/virerud") + "\n" + Md5(kNew)); },
         "virerud is up to date"},
        {"version file missing", [](FirmwareTest& t, FirmwareSettings&) { t.server.Put("/version.txt", {"gone", 404}); },
         "do not get virerud latest version"},
        {"error page of three lines",
         [](FirmwareTest& t, FirmwareSettings&) { t.Offer("<html>\n<body>busy</body>\n</html>\n", 503); }, "do not get virerud latest version"},
        {"two lines", [](FirmwareTest& t, FirmwareSettings&) { t.Offer("1.32.0\n" + t.server.Url("/virerud") + "\n"); },
         "do not get virerud latest version"},
        {"path in the version", [](FirmwareTest& t, FirmwareSettings&) { t.Offer("../../bin\n" + t.server.Url("/virerud") + "\n" + Md5(kNew)); },
         "do not get virerud latest version"},
        {"version file of megabytes", [](FirmwareTest& t, FirmwareSettings&) { t.Offer(std::string(2'000'000, 'x')); },
         "do not get virerud latest version"},
        {"upper-case digest",
         [](FirmwareTest& t, FirmwareSettings&) {
             // The same digest in other letters: the comparison is case-sensitive, so the release
             // is refused although its bytes are right.
             std::string upper = Md5(kNew);
             for (auto& c : upper) c = static_cast<char>(std::toupper(c));
             t.Offer("1.32.0\n" + t.server.Url("/virerud") + "\n" + upper + "\n");
         },
         "checksum is not match vvirerud_1.32.0"},
        {"download missing", [](FirmwareTest& t, FirmwareSettings&) { t.server.Put("/virerud", {"no such release", 404}); },
         "fail to download vvirerud_1.32.0"},
        {"download stalls", [](FirmwareTest& t, FirmwareSettings&) { t.server.Put("/virerud", {kNew, 200, true}); },
         "fail to download vvirerud_1.32.0"},
        {"release for another machine",
         [](FirmwareTest& t, FirmwareSettings&) {
             // The digest offered is the script's own, so the checksum passes and the refusal
             // comes from the check that the release runs here.
             const std::string script = "#!/bin/sh\nexit 0\n";
             t.server.Put("/virerud", {script});
             t.Offer("1.32.0\n" + t.server.Url("/virerud") + "\n" + Md5(script));
         },
         "release vvirerud_1.32.0 does not run on this board"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory and freshly put server entries for each case, since the case before may
        // have replaced any of them.
        ScratchDir fresh;
        WriteFile(fresh / "virerud", kOld, 0755);
        server.Put("/generate_204", {"", 204});
        server.Put("/virerud", {kNew});
        Offer("1.32.0\n" + server.Url("/virerud") + "\n" + Md5(kNew) + "\n");
        FirmwareSettings s = Settings();
        s.workDir = fresh.path();
        // Must come before the updater is built, which receives the settings in its constructor.
        c.arrange(*this, s);
        FirmwareUpdater u(log, transfers, s);
        auto updated = u.Update(server.Url("/version.txt"));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().text, c.text);
        EXPECT_EQ(ReadFile(fresh / "virerud"), kOld);
        // Only "virerud" is left: a release that was downloaded and then refused has been deleted.
        EXPECT_EQ(Listing(fresh.path()), "virerud");
    }
}

TEST_F(FirmwareTest, CrlfVersionDiffersAndItsChecksumNeverMatches) {
    // Lines are used as they stand: "1.32.0\r" is a version of its own, and the digest with its
    // "\r" matches nothing; the download is deleted.
    const std::string url = server.Url("/virerud");
    server.Put("/virerud\r", {kNew});
    // Only the version and digest lines end in "\r\n". The address line ends in a plain "\n", so
    // the download itself succeeds and the checksum is what fails.
    Offer("1.32.0\r\n" + url + "\n" + Md5(kNew) + "\r\n");
    auto updated = Update();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text, "checksum is not match vvirerud_1.32.0\r");
    EXPECT_EQ(ReadFile(dir / "virerud"), kOld);
    EXPECT_EQ(Listing(dir.path()), "virerud");
}

TEST_F(FirmwareTest, ReleaseAlreadyDownloadedIsInstalledWithoutDownload) {
    // This is the name a download of 1.32.0 would have. Its content matches the offered digest, so
    // the update goes straight to the swap.
    WriteFile(dir / "virerud_1.32.0", kNew, 0644);
    ASSERT_TRUE(Update());
    EXPECT_EQ(server.Requests("/virerud"), 0);
    EXPECT_EQ(ReadFile(dir / "virerud"), kNew);

    ScratchDir other;
    WriteFile(other / "virerud", kOld, 0755);
    // Same name, but content that does not match the digest: the update fails with a text of its
    // own, and the file is removed rather than left to be found again.
    WriteFile(other / "virerud_1.32.0", "half a release", 0644);
    FirmwareSettings s = Settings();
    s.workDir = other.path();
    FirmwareUpdater u(log, transfers, s);
    auto corrupt = u.Update(server.Url("/version.txt"));
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().text, "file checksum is not match");
    EXPECT_EQ(Listing(other.path()), "virerud");
}

TEST_F(FirmwareTest, SecondRequestWhileOneRunsFailsFast) {
    // The stall keeps the first update in its download for about a second, the time in which the
    // other calls must be turned away.
    server.Put("/virerud", {kNew, 200, true});
    auto first = std::async(std::launch::async, [this] { return Update(); });
    // The first request is inside its download once the server has seen it.
    for (int i = 0; i < 200 && server.Requests("/virerud") == 0; ++i) std::this_thread::sleep_for(5ms);
    const auto started = std::chrono::steady_clock::now();
    for (auto second : {Update().error(), Updater().Rollback().error()}) {
        EXPECT_EQ(second.kind, UpdateErrorKind::Busy);
        EXPECT_EQ(second.text, "firmware update in progress");
    }
    // Less than the second the stalled download lasts, so neither call can have waited for the
    // first update to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    // Waits for the first update to end, which fails because its download stalled. The fixture
    // must not be taken down while that thread still uses it.
    EXPECT_FALSE(first.get());
}

TEST_F(FirmwareTest, RollbackSwapsThePreviousReleaseBack) {
    auto none = Updater().Rollback();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "there is no rollback firmware file");
    // The fallback is the opposite of the expected value, so an error result fails the check as
    // well. The check further down does the same with false.
    EXPECT_EQ(Updater().IsRollbackable().value_or(true), false);

    const std::string previous = ReadFile("/bin/true") + "release 1.30.0";
    // The earlier release is found by its file name, "virerud_" followed by the version, which is
    // also where the reported rollbackVersion comes from.
    WriteFile(dir / "virerud_1.30.0", previous, 0755);
    EXPECT_EQ(Updater().IsRollbackable().value_or(false), true);
    auto back = Updater().Rollback();
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->rollbackVersion, "1.30.0");
    EXPECT_EQ(back->ownVersion, "1.31.0-orlo");
    EXPECT_EQ(ReadFile(dir / "virerud"), previous);
    EXPECT_EQ(ReadFile(dir / "virerud_1.31.0-orlo"), kOld);
    // The earlier release has moved to "virerud" and no longer exists under its versioned name;
    // the one that was running has taken its place as the backup.
    EXPECT_EQ(Listing(dir.path()), "virerud virerud_1.31.0-orlo");
}

namespace {

// An Ed25519 key made anew for each object, which owns it and frees it on destruction. The tests
// use it only as a local variable and never copy it.
struct KeyPair {
    EVP_PKEY* key = nullptr;
    KeyPair() { key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
    ~KeyPair() { EVP_PKEY_free(key); }
    std::string PublicPem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The data belongs to the BIO, so it is copied before the BIO is freed.
        std::string pem(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return pem;
    }
    std::string Sign(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 hashes the message itself, so no digest is named, and the message is signed in a
        // single call.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // An Ed25519 signature is always 64 bytes, so the buffer can be sized beforehand.
        std::size_t length = 64;
        std::string sig(64, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

}  // namespace

TEST_F(FirmwareTest, WithAPublicKeyOnlyASignedReleaseIsInstalled) {
    KeyPair signer, stranger;
    auto key = platform::crypto::PublicKey::FromPem(signer.PublicPem());
    ASSERT_TRUE(key) << key.error().text;
    struct Case {
        const char* what;
        // Without a value no signature file is published, and the server answers 404 for it.
        std::optional<std::string> signature;
        bool installed;
    };
    // The order matters: a signature once put stays on the server for the cases after it, so the
    // unsigned case has to come first.
    for (const auto& c : std::vector<Case>{{"unsigned", std::nullopt, false},
                                           {"signed by another key", stranger.Sign(kNew), false},
                                           {"signature of other bytes", signer.Sign(kOld), false},
                                           {"signed", signer.Sign(kNew), true}}) {
        SCOPED_TRACE(c.what);
        ScratchDir fresh;
        WriteFile(fresh / "virerud", kOld, 0755);
        if (c.signature) server.Put("/virerud.sig", {*c.signature});
        FirmwareSettings s = Settings();
        s.workDir = fresh.path();
        s.releaseKey = *key;
        FirmwareUpdater u(log, transfers, s);
        auto updated = u.Update(server.Url("/version.txt"));
        EXPECT_EQ(updated.has_value(), c.installed);
        if (!c.installed) {
            // A missing signature, another signer's and one over other bytes all end in the same
            // text, with the release deleted and "virerud" unchanged.
            EXPECT_EQ(updated.error().text, "release signature is not valid vvirerud_1.32.0");
            EXPECT_EQ(ReadFile(fresh / "virerud"), kOld);
            EXPECT_EQ(Listing(fresh.path()), "virerud");
        } else {
            EXPECT_EQ(ReadFile(fresh / "virerud"), kNew);
        }
    }
}

TEST(SwapTest, KilledAtAnyPointLeavesAWholeVirerud) {
    // The swap is a handful of system calls; a child killed after a random few microseconds
    // stops at every point of it over the runs.
    std::mt19937 random(7);
    // Mostly within the first few hundred microseconds, now and then long enough to finish.
    std::uniform_int_distribution<int> delay(0, 400);
    std::uniform_int_distribution<int> longDelay(0, 20'000);
    int sawNew = 0, sawOld = 0;
    for (int run = 0; run < 150; ++run) {
        ScratchDir dir;
        WriteFile(dir / "virerud", kOld, 0755);
        // A backup of that name already exists, so the swap has to replace it as well, not merely
        // create it.
        WriteFile(dir / "virerud_1.31.0-orlo", "older backup", 0755);
        WriteFile(dir / "virerud_1.32.0", kNew, 0755);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child does nothing but the swap and leaves through _exit, so it runs no
            // destructors; ScratchDir's cleanup stays with the parent, which still has to read the
            // directory.
            const bool ok = SwapInRelease(dir.path(), "virerud_1.32.0", "virerud", "virerud_1.31.0-orlo").has_value();
            ::_exit(ok ? 0 : 1);
        }
        // Runs 4, 9, 14 and so on, 30 of the 150, wait up to 20 ms; the others are killed within
        // 400 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(run % 5 == 4 ? longDelay(random) : delay(random)));
        ::kill(child, SIGKILL);
        // Reaping the child makes sure it has ended before the files are read. Its status is not
        // looked at, since both being killed and having finished are expected.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = ReadFile(dir / "virerud");
        // Half a file, or none under that name, would equal neither content and stop the test.
        ASSERT_TRUE(now == kOld || now == kNew) << "run " << run;
        (now == kNew ? sawNew : sawOld)++;
        if (now == kNew) {
            // The backup has to be complete before the new release takes the name: whenever the
            // new one is in place, the old one can be found in full, not the "older backup" from
            // before.
            EXPECT_EQ(ReadFile(dir / "virerud_1.31.0-orlo"), kOld);
        }
    }
    // Shows that some kills came before the swap was through; if none did, the runs would prove
    // little.
    EXPECT_GT(sawOld, 0);
    // How far the killed runs got depends on the machine's load; a swap left alone completes.
    ScratchDir dir;
    // This time there is no earlier backup, so the swap is also shown to work when it has to
    // create one.
    WriteFile(dir / "virerud", kOld, 0755);
    WriteFile(dir / "virerud_1.32.0", kNew, 0755);
    ASSERT_TRUE(SwapInRelease(dir.path(), "virerud_1.32.0", "virerud", "virerud_1.31.0-orlo").has_value());
    EXPECT_EQ(ReadFile(dir / "virerud"), kNew);
    EXPECT_EQ(ReadFile(dir / "virerud_1.31.0-orlo"), kOld);
    // Goes into the test report only and is not checked, because it varies with the machine's
    // load.
    RecordProperty("killed runs that had completed the swap", sawNew);
}
