#include "audio/Audio.hpp"

#include "audio/AlsaPlayback.hpp"
#include "global/Global.hpp"
#include "platform/mpg123/Decoder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace virerud::audio {
namespace {

constexpr long kRate = 44100;
// 10 ms of sound per write: how soon a playing prompt notices that a newer one wants the speaker.
constexpr std::size_t kChunkSamples = kRate / 100 * mpg123::Decoder::kChannels;

Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    return bytes;
}

}  // namespace

Audio::Audio(const std::string& alsaDevice) : Audio([alsaDevice] { return OpenAlsaPlayback(alsaDevice); }) {}

Audio::Audio(OpenPlaybackFunc open) : open_(std::move(open)) {}

Audio::~Audio() {
    std::unique_lock lock(mutex);
    stop = true;
    releasedChanged_.wait(lock, [this] { return released; });
}

bool Audio::getStop() {
    std::shared_lock lock(mutex);
    return stop;
}

void Audio::claim() {
    std::unique_lock lock(mutex);
    // Asking again on every wake makes a prompt that another waiter started meanwhile give way
    // too.
    stop = true;
    releasedChanged_.wait(lock, [this] {
        if (released) return true;
        stop = true;
        return false;
    });
    released = false;
    stop = false;
}

void Audio::release() {
    // Both in one step: once `released` is seen, this prompt touches the player no more.
    {
        std::unique_lock lock(mutex);
        released = true;
        stop = true;
    }
    releasedChanged_.notify_all();
}

Result<> Audio::Initialize(AlertFunc alert) {
    log.SetDefaultStyle();
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    if (Initialized()) return {};

    auto context = open_();
    if (!context) {
        if (alert) (void)alert(kSpeakerAlertMessage, kSpeakerAlertCode, "");
        log.Errorf("opening the playback context failed: %v", context.error());
        return std::unexpected(context.error());
    }
    playbackContext = std::move(*context);
    ready_.store(true, std::memory_order_release);
    log.Info("Audio ready");
    return {};
}

void Audio::Run(const std::string& file) {
    if (!Initialized()) {
        log.Warn("Audio context not initialized, skipping playback: ", file);
        return;
    }

    // Ask the playing prompt to end and take the player over once it has let go.
    claim();
    struct Release {
        Audio* self;
        ~Release() { self->release(); }
    } release{this};

    auto bytes = ReadWholeFile(file);
    if (!bytes) {
        log.Error("reading my-file.mp3 failed: ", bytes.error());
        return;
    }
    auto decoder = mpg123::Decoder::Open(*bytes, kRate);
    if (!decoder) {
        log.Errorf("creating the MP3 decoder failed: %v", decoder.error());
        return;
    }
    log.Info("Playing ", file);
    if (auto played = play(*decoder); !played) log.Error("player.Close failed: ", played.error());
    else log.Info("audio done.");
}

Result<> Audio::play(mpg123::Decoder& decoder) {
    std::vector<std::int16_t> chunk(kChunkSamples);
    Result<> result;
    for (;;) {
        if (getStop()) break;
        auto n = decoder.Read(chunk);
        if (!n) {
            result = std::unexpected(n.error());
            break;
        }
        if (*n == 0) {
            result = playbackContext->Drain([this] { return getStop(); });
            break;
        }
        if (result = playbackContext->Write(std::span(chunk.data(), *n)); !result) break;
    }
    // Cut off, or broken off by an error: what is still queued must not be heard under the next prompt.
    if (getStop() || !result) playbackContext->Discard();
    return result;
}

}  // namespace virerud::audio
