// Calls from a real WebRTC peer (aiortc, the operator's side) to the intercom on loopback, with
// the simulated sound devices.

#include "common/Eventually.hpp"
#include "intercom/Base64.hpp"
#include "intercom/Intercom.hpp"
#include "intercom/SimBackend.hpp"
#include "intercom/PeerProcess.hpp"
#include "intercom/SoundFiles.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

    Intercom& Make(std::chrono::milliseconds connectLimit = 30s) {
        IntercomOptions o;
        o.enabled = [this] { return enabled_.load(); };
        o.backend = std::make_unique<SimBackend>(dir_.string());
        o.iceAddress = "127.0.0.1";
        o.connectLimit = connectLimit;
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

// Offers are the WebRTC stack's to judge: what it cannot take fails the call with its own
// reason, what it can take it answers, playing nothing it cannot play. Either way the line is
// free again afterwards.
TEST_F(IntercomCall, OffersAreJudgedByTheStackAndLeaveTheLineFree) {
    Make();
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const std::string transport =
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\na=mid:0\r\n";
    std::string manyCodecs = "m=audio 9 UDP/TLS/RTP/SAVPF";
    std::string maps;
    for (int pt = 96; pt < 128; ++pt) {
        manyCodecs += " " + std::to_string(pt);
        maps += fmt::format("a=rtpmap:{} {}\r\n", pt, pt == 120 ? "opus/48000/2" : "L16/48000/1");
    }
    manyCodecs += " 0 8\r\n" + transport + maps + "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

    struct Refused {
        std::string offer;  // base64
        std::string error;
    } refused[] = {
        {"%%% not base64 %%%", "failed to decode offer base64: illegal base64 data at input byte 0"},
        {EncodeBase64(""), "set remote desc failed: not a session description"},
        {EncodeBase64(head + "m=\r\nm=audio x y z\r\n"), "set remote desc failed: No fingerprint lines in sdp for media 0"},
        // Taken, but with no media section there is nothing to connect.
        {EncodeBase64("hello, kiosk"), "ice gathering failed: no ICE candidates gathered"},
        {std::string(1 << 20, 'A'), "ice gathering failed: no ICE candidates gathered"},
    };
    for (const auto& c : refused) {
        auto r = intercom_->AcceptCall(c.offer);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(intercom_->CallOngoing()) << c.error;
    }

    struct Answered {
        const char* what;
        std::string offer;
        std::string section;  // the answer's media section
    } answered[] = {
        {"video only", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + transport + "a=rtpmap:96 VP8/90000\r\n",
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"PCMU only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + transport + "a=rtpmap:0 PCMU/8000\r\n",
         "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"},
        {"many codecs", head + manyCodecs, "m=audio 9 UDP/TLS/RTP/SAVPF 120\r\n"},
    };
    for (const auto& c : answered) {
        auto r = intercom_->AcceptCall(EncodeBase64(c.offer));
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        const std::string sdp = DecodeBase64(*r).value();
        EXPECT_NE(sdp.find(c.section), std::string::npos) << c.what << "\n" << sdp;
        EXPECT_TRUE(intercom_->CallOngoing()) << c.what;
        intercom_->HangUp();
        EXPECT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); })) << c.what;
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

// A caller that vanishes says no goodbye: the connectivity checks it no longer answers fail the
// connection (within about a minute), and the line is free again.
TEST_F(IntercomCall, OperatorThatVanishesMidCallIsHungUp) {
    Make();
    {
        PeerProcess peer;
        Connect(peer);
        peer.Kill();
    }
    EXPECT_TRUE(intercom_->CallOngoing());
    EXPECT_TRUE(Eventually([&] { return !intercom_->CallOngoing(); }, 90s));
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
