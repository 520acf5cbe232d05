/*
 * Runs Audio against two outputs: an in-memory PlaybackContext that records each call with its
 * thread, and real ALSA set up by a test-only configuration. The expected amount of sound comes
 * from decoding the same tone file directly, so a test can tell a whole prompt from a cut one by
 * its sample count. The hand-over tests run prompts from different threads and read the recorded
 * events in order to see who held the speaker and when. The remaining checks match captured
 * stdout, because Run reports its outcome there.
 */
#include "audio/AlsaPlayback.hpp"
#include "audio/Audio.hpp"
#include "platform/mpg123/Decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace virerud::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Tone(const char* name) { return (fs::path(AUDIO_TEST_TONES) / name).string(); }

// Counts single 16-bit values rather than stereo frames, the same unit PacedPlayback and the raw
// ALSA file are measured in, so the totals compare directly. The loop ends on an empty read or a
// failed one.
std::size_t DecodedSamples(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    auto decoder = mpg123::Decoder::Open(bytes);
    std::vector<std::int16_t> chunk(4096);
    std::size_t total = 0;
    while (auto n = decoder->Read(chunk)) {
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

// Stands in for the sound card: takes sound in real time, like a card whose buffer is full,
// and notes who wrote what and when a newer prompt was requested.
class PacedPlayback final : public PlaybackContext {
public:
    struct Event {
        enum Kind { Write, Discard, Drain, Mark } kind;
        std::thread::id thread;
        std::size_t samples = 0;
    };

    Result<> Write(std::span<const std::int16_t> samples) override {
        Record({Event::Write, std::this_thread::get_id(), samples.size()});
        // Samples are interleaved stereo, so one second is 88200 of them: a piece of 882 sleeps
        // 882 * 1000000 / 88200 = 10000 microseconds. The multiplication comes first because
        // dividing first would round any piece shorter than a second down to zero.
        std::this_thread::sleep_for(std::chrono::microseconds(samples.size() * 1'000'000 / (44100 * 2)));
        return {};
    }
    // Returns at once and ignores the callback, since Write has already slept for the length of
    // the sound.
    Result<> Drain(const std::function<bool()>&) override {
        Record({Event::Drain, std::this_thread::get_id()});
        return {};
    }
    void Discard() override { Record({Event::Discard, std::this_thread::get_id()}); }

    void Mark() { Record({Event::Mark, std::this_thread::get_id()}); }
    // Hands out a copy taken under the lock, so a test can walk the list while a playing thread
    // still appends.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t writes() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.kind == Event::Write; }));
    }

private:
    // Playing threads and the test thread all record through this one lock, which gives their
    // events a single order. The overlap check depends on that order.
    void Record(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

// An Audio on a PacedPlayback the test can still look at.
struct PacedAudio {
    // Not owned: the factory below sets it and then gives the object to Audio, so it is usable
    // only after Initialize has run the factory and while Audio keeps the output. The lambda
    // captures this, so a PacedAudio has to stay at one address.
    PacedPlayback* output = nullptr;
    Audio audio{[this]() -> Result<std::unique_ptr<PlaybackContext>> {
        auto out = std::make_unique<PacedPlayback>();
        output = out.get();
        return out;
    }};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    PacedAudio() { EXPECT_TRUE(audio.Initialize(nullptr)); }
};

TEST(AudioHandOver, NewPromptCutsOffThePlayingOneAndPlaysWhole) {
    PacedAudio p;
    const std::string longTone = Tone("tone-long.mp3"), shortTone = Tone("tone-short.mp3");

    // Run blocks while the prompt plays, so the first prompt needs a thread of its own for the
    // second to interrupt it.
    std::jthread first([&] { p.audio.Run(longTone); });
    while (p.output->writes() < 5) std::this_thread::sleep_for(1ms);  // the first prompt is playing
    // Taken before the join, since a joined thread no longer reports its id.
    const auto firstThread = first.get_id();

    // Recorded before the second Run is called, so writes of the first prompt that follow it show
    // how long the old prompt took to give way.
    p.output->Mark();
    p.audio.Run(shortTone);  // returns when the second prompt has played
    first.join();            // the first has given up the speaker by now

    const auto events = p.output->events();
    std::size_t firstSamples = 0, secondSamples = 0, firstWritesAfterMark = 0;
    bool marked = false, secondStarted = false, firstDiscarded = false;
    for (const auto& e : events) {
        if (e.kind == PacedPlayback::Event::Mark) {
            marked = true;
            continue;
        }
        // The thread id tells the prompts apart: the first runs on the jthread, and what is not
        // from there is counted for the second, which runs on the test's thread.
        if (e.thread == firstThread) {
            EXPECT_FALSE(secondStarted) << "the two prompts overlapped";
            if (e.kind == PacedPlayback::Event::Write) {
                firstSamples += e.samples;
                firstWritesAfterMark += marked;
            }
            firstDiscarded |= e.kind == PacedPlayback::Event::Discard;
        } else {
            // Set by an event of any kind, so even a late Discard from the first thread after this
            // point counts as an overlap.
            secondStarted = true;
            if (e.kind == PacedPlayback::Event::Write) secondSamples += e.samples;
        }
    }
    // The first prompt notices within a 10 ms piece or so, drops what is queued, and stops short.
    EXPECT_LE(firstWritesAfterMark, 10u);  // one piece, with room for a busy machine
    EXPECT_TRUE(firstDiscarded);
    EXPECT_LT(firstSamples, DecodedSamples(longTone) / 2);
    // The newer prompt is heard in full and ends normally.
    EXPECT_EQ(secondSamples, DecodedSamples(shortTone));
    // Must be fatal, as back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, PacedPlayback::Event::Drain);
}

TEST(AudioHandOver, FirstPromptPlaysAtOnceAndToTheEnd) {
    PacedAudio p;
    const std::string tone = Tone("tone-short.mp3");
    ::testing::internal::CaptureStdout();
    p.audio.Run(tone);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Playing " + tone));
    EXPECT_THAT(out, HasSubstr("audio done."));
    std::size_t samples = 0;
    // No filter on the kind is needed: Drain and Discard events keep the default of 0 samples.
    for (const auto& e : p.output->events()) samples += e.samples;
    EXPECT_EQ(samples, DecodedSamples(tone));
}

TEST(AudioHandOver, UnreadableFilesAreLoggedAndLeaveThePlayerFree) {
    PacedAudio p;
    // The process id keeps test runs that share the temporary directory from using the same file.
    const fs::path garbage = fs::temp_directory_path() / ("not-audio-" + std::to_string(::getpid()) + ".mp3");
    std::ofstream(garbage) << "this is a text file, not a recording\n";

    ::testing::internal::CaptureStdout();
    p.audio.Run("./media/v2/no_such_prompt.mp3");
    p.audio.Run(garbage.string());
    // A good prompt after two failed ones shows that neither failure kept hold of the player.
    p.audio.Run(Tone("tone-short.mp3"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    fs::remove(garbage);

    EXPECT_THAT(out, HasSubstr("reading my-file.mp3 failed: open ./media/v2/no_such_prompt.mp3: No such file"));
    EXPECT_THAT(out, HasSubstr("creating the MP3 decoder failed"));
    EXPECT_THAT(out, HasSubstr("audio done."));
    EXPECT_GT(p.output->writes(), 0u);
}

// ALSA with a configuration of the test's own: "default" is the null device, "prompt_file"
// writes what was played to a file.
class AlsaPromptTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the environment variable is in place before any
    // of these tests opens a device.
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("alsa-prompts-" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        // The exclamation mark makes ALSA replace an existing "default" instead of merging with
        // it.
        std::ofstream(*dir / "asound.conf") << "pcm.!default { type null }\n"
                                            << "pcm.prompt_file { type file slave.pcm \"null\" file \""
                                            << (*dir / "played.raw").string() << "\" format \"raw\" }\n";
        // ALSA loads the listed files in order: the system's file supplies the base definitions,
        // then the test's own file adds to them and overrides "default".
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (*dir / "asound.conf").string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    static fs::path* dir;
};
fs::path* AlsaPromptTest::dir = nullptr;

TEST_F(AlsaPromptTest, PromptReachesTheDeviceWhole) {
    const std::string tone = Tone("tone-short.mp3");
    {
        Audio audio("prompt_file");
        ASSERT_TRUE(audio.Initialize(nullptr));
        ::testing::internal::CaptureStdout();
        audio.Run(tone);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("audio done."));
    }  // closing the device flushes the file
    // The raw format has no header, so the file holds exactly two bytes per sample. A larger or
    // smaller size means sound was added or lost on the way.
    EXPECT_EQ(fs::file_size(*dir / "played.raw"), DecodedSamples(tone) * sizeof(std::int16_t));
}

TEST_F(AlsaPromptTest, DefaultAndNullDevicesOpen) {
    {
        Audio audio("default");
        EXPECT_TRUE(audio.Initialize(nullptr));
        audio.Run(Tone("tone-short.mp3"));  // the null device is not paced: this is quick
    }
    EXPECT_TRUE(OpenAlsaPlayback("null"));
}

TEST_F(AlsaPromptTest, UnopenableSoundCardShowsTheSpeakerAlertAndSkipsPrompts) {
    struct Shown {
        std::string message, code, icon;
    };
    std::vector<Shown> alerts;
    Audio audio("no_such_card");
    auto r = audio.Initialize([&](const std::string& m, const std::string& c, const std::string& i) -> Result<> {
        alerts.push_back({m, c, i});
        return {};
    });
    // Fatal, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, HasSubstr("no_such_card"));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Speaker tidak terhubung");
    EXPECT_EQ(alerts[0].code, "716");
    EXPECT_EQ(alerts[0].icon, "");

    const std::string tone = Tone("tone-short.mp3");
    ::testing::internal::CaptureStdout();
    // Run is still called after the failed Initialize: it has to return and log the skipped prompt
    // rather than use an output that was never opened.
    audio.Run(tone);
    audio.Run(tone);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Audio context not initialized, skipping playback: " + tone));
}

}  // namespace
}  // namespace virerud::audio
