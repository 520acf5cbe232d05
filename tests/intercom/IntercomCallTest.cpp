// Calls from a real WebRTC peer (aiortc, the operator's side) to the intercom on loopback, with
// the simulated sound devices.

#include "common/Eventually.hpp"
#include "intercom/Base64.hpp"
#include "intercom/Intercom.hpp"
#include "intercom/SimBackend.hpp"
#include "intercom/PeerProcess.hpp"
#include "intercom/SoundFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace virerud::intercom {
namespace {

using namespace std::chrono_literals;
using test::PeerProcess;

// Takes an intercom through whole calls: a peer's offer goes into AcceptCall, the answer goes back
// to the peer, and sound then passes through speaker and microphone files in a directory made for
// each test. Make has to build the intercom before Connect or AcceptCall is used. Calls end by
// hang-up, by a vanished peer or by a time limit, and the tests poll CallOngoing because the end
// is noticed some time later. The thread helpers read /proc to show whether repeated calls leave
// threads behind.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        // The directory has one entry per thread, plus "." and "..", which would make the count
        // two too high if not skipped.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Groups threads by name, as in "worker x3; ", so a failed count shows which kind piled up.
std::string ThreadNames() {
    std::map<std::string, int> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        // A thread can end between the listing and this read; its name then stays empty and is
        // counted under the empty name.
        std::getline(in, name);
        ++names[name];
    }
    std::string text;
    for (const auto& [n, c] : names) text += n + " x" + std::to_string(c) + "; ";
    return text;
}

using testing::Eventually;

class IntercomCall : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("intercom-call-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, so an aborted run may have left this directory. An old speaker
        // file in it would fail the test that expects none.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        intercom_.reset();
        std::filesystem::remove_all(dir_);
    }

    Intercom& Make(std::chrono::milliseconds connectLimit = 30s, std::chrono::milliseconds silenceLimit = 10s) {
        IntercomOptions o;
        // Reads the flag at each call instead of copying it, so a test can change it after Make as
        // well as before.
        o.enabled = [this] { return enabled_.load(); };
        o.backend = std::make_unique<SimBackend>(dir_.string());
        o.iceAddress = "127.0.0.1";
        o.connectLimit = connectLimit;
        o.silenceLimit = silenceLimit;
        intercom_ = std::make_unique<Intercom>(std::move(o), log_, micLog_);
        return *intercom_;
    }

    std::string Speaker() const { return (dir_ / kSimSpeakerFile).string(); }
    std::string Mic() const { return (dir_ / kSimMicFile).string(); }

    // Offer from the peer, answer from the lane, connected.
    void Connect(PeerProcess& peer) {
        // ASSERT failures return from Connect only, so the calling test carries on after one.
        auto answer = intercom_->AcceptCall(peer.Offer());
        ASSERT_TRUE(answer) << answer.error().message();
        peer.Answer(*answer);
        ASSERT_TRUE(peer.WaitConnected(10));
    }

    std::filesystem::path dir_;
    std::atomic<bool> enabled_{true};
    logger::LoggerSync log_{"CONTROL", false};
    logger::LoggerSync micLog_{"MICROPHONE", false};
    // Declared last and so destroyed first, while enabled_, which the options callback reads
    // through this, still exists.
    std::unique_ptr<Intercom> intercom_;
};

TEST_F(IntercomCall, AnswerCarriesOurOpusTrackAndCandidates) {
    Make();
    PeerProcess peer;
    auto answer = intercom_->AcceptCall(peer.Offer());
    ASSERT_TRUE(answer) << answer.error().message();
    auto sdp = DecodeBase64(*answer);
    ASSERT_TRUE(sdp);
    for (const char* part : {"m=audio ", "OPUS/48000", "a=candidate:", "127.0.0.1", "a=msid:intercom audio",
                             "msid:intercom audio", "a=sendrecv"})
        EXPECT_NE(sdp->find(part), std::string::npos) << part << " missing in\n" << *sdp;
    // An end marker directly followed by a candidate would tell the peer to stop looking before it
    // had them all.
    EXPECT_EQ(sdp->find("a=end-of-candidates\r\na=candidate"), std::string::npos);
    // Accepting the offer already takes the line, though the peer has not been given the answer.
    EXPECT_TRUE(intercom_->CallOngoing());
}

TEST_F(IntercomCall, AudioFlowsBothWaysAndHangUpFreesTheLineForTheNextCall) {
    Make();
    PeerProcess peer;
    Connect(peer);

    // Operator to driver: the peer's tone reaches the speaker file.
    peer.Tone(440, 1.5);
    std::this_thread::sleep_for(1500ms);
    // Only the tail is measured, so silence from before the tone arrived does not dilute the
    // result.
    auto heard = test::Measure(test::Tail(Speaker(), 0.8), 440);
    EXPECT_GT(heard.rms, 1000) << "speaker stayed quiet";
    EXPECT_GT(heard.share, 0.5) << "speaker did not play the tone";

    // Driver to operator, once the speaker is quiet again (the microphone is ducked meanwhile).
    std::this_thread::sleep_for(600ms);
    // The tone is long enough to cover both the one-second wait and the recording that follows it.
    test::AppendTone(Mic(), 660, 3.0, 1000);
    std::this_thread::sleep_for(1000ms);  // the gain is back up by now
    auto recorded = peer.Record(1.0);
    EXPECT_GT(recorded["rms"].get<double>(), 1000) << recorded.dump();
    // 660 lies far outside the tolerance around 440, so the operator's own tone coming back as
    // echo would fail here.
    EXPECT_NEAR(recorded["freq"].get<double>(), 660, 10) << recorded.dump();

    // A second operator is refused while the call lasts.
    {
        PeerProcess other;
        auto busy = intercom_->AcceptCall(other.Offer());
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "client busy");
    }
    EXPECT_TRUE(intercom_->CallOngoing());

    peer.Close();
    EXPECT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); })) << "hang-up not seen";

    Connect(peer);
    EXPECT_TRUE(intercom_->CallOngoing());
}

TEST_F(IntercomCall, RefusedOffersLeaveTheLineFree) {
    Make();
    const std::string helloKiosk = EncodeBase64("hello, kiosk");
    const std::string videoOnly = EncodeBase64(
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
        "a=rtpmap:96 VP8/90000\r\na=mid:0\r\n");
    // This is audio, but without Opus, so the refusal has to depend on the codec and not just on
    // the kind of media.
    const std::string pcmuOnly = EncodeBase64(
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\n"
        "a=rtpmap:0 PCMU/8000\r\na=mid:0\r\n");
    // The last offer is 1,048,576 letters, a multiple of four and so valid base64. It decodes to
    // 786,432 zero bytes and must fail as a session description, not as base64.
    struct Case {
        std::string offer;
        std::string error;
    } cases[] = {
        {"%%% not base64 %%%", "failed to decode offer base64: illegal base64 data at input byte 0"},
        {helloKiosk, "set remote desc failed: not a session description with media"},
        {videoOnly, "set remote desc failed: no Opus audio in the offer"},
        {pcmuOnly, "set remote desc failed: no Opus audio in the offer"},
        {std::string(1 << 20, 'A'), "set remote desc failed: not a session description with media"},
    };
    // The cases share one intercom, so a refusal that kept the line would also turn the next error
    // into "client busy".
    for (const auto& c : cases) {
        auto r = intercom_->AcceptCall(c.offer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(intercom_->CallOngoing()) << c.error;
    }
    PeerProcess peer;
    Connect(peer);
}

TEST_F(IntercomCall, DisabledIntercomOpensNoDevice) {
    enabled_ = false;
    Make();
    EXPECT_EQ(intercom_->StartAudioEngine().error().message(), "intercom disabled");
    // The offer is valid base64 but an incomplete description; getting "intercom disabled" shows
    // the switch is checked before the content.
    auto r = intercom_->AcceptCall(EncodeBase64("v=0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "intercom disabled");
    EXPECT_FALSE(intercom_->EngineRunning());
    EXPECT_FALSE(std::filesystem::exists(Speaker()));
}

TEST_F(IntercomCall, AnsweredCallThatNeverConnectsEnds) {
    // The limit leaves room for the answer's gathering on a loaded machine.
    Make(3s);
    PeerProcess peer;
    ASSERT_TRUE(intercom_->AcceptCall(peer.Offer()));  // the answer is never given to the peer
    EXPECT_TRUE(intercom_->CallOngoing());
    // Eight seconds leaves five beyond the three-second connect limit.
    EXPECT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); }, 8s));
}

TEST_F(IntercomCall, OperatorThatVanishesMidCallIsHungUp) {
    Make(30s, 2s);
    {
        PeerProcess peer;
        Connect(peer);
        peer.Kill();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); }, 5s));
    // The lower bound shows the silence limit ended the call, not an immediate hang-up. It sits
    // below two seconds because the silence began before start was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    PeerProcess next;
    Connect(next);
}

TEST_F(IntercomCall, TwentyCallsLeaveNoThreadsBehind) {
    Make();
    PeerProcess peer;
    Connect(peer);  // the first call starts the engine and GStreamer's shared threads
    peer.Close();
    ASSERT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); }));
    std::this_thread::sleep_for(300ms);
    // Counted after one complete call, so threads that are started once and kept are part of the
    // baseline.
    const int before = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        Connect(peer);
        peer.Close();
        // Without this wait the next offer could still be refused as busy.
        ASSERT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); })) << "call " << i;
    }
    std::this_thread::sleep_for(300ms);
    // One thread leaked per call would add twenty, so a margin of two absorbs stragglers without
    // hiding a leak.
    EXPECT_LE(ThreadCount(), before + 2) << ThreadNames();
}

}  // namespace
}  // namespace virerud::intercom
