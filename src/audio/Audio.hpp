#pragma once
// The voice-prompt player: one playback context opened at start, and Run, which plays a prompt
// file and cuts off the prompt playing before it, so the most recent request is the one heard.

#include "audio/PlaybackContext.hpp"
#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <atomic>
#include <functional>
#include <condition_variable>
#include <memory>
#include <shared_mutex>
#include <string>

namespace virerud::mpg123 {
class Decoder;
}

namespace virerud::audio {

// The display's alert (message, custom code, icon URL).
using AlertFunc = std::function<Result<>(const std::string& message, const std::string& customCode,
                                         const std::string& iconUrl)>;

// What the alert shows when the sound card cannot be opened.
inline constexpr const char* kSpeakerAlertMessage = "Speaker tidak terhubung";
inline constexpr const char* kSpeakerAlertCode = "716";

class Audio {
public:
    // Plays on the board's ALSA device ("default" on a real board).
    explicit Audio(const std::string& alsaDevice);
    // Plays on whatever `open` returns (tests use a stand-in).
    explicit Audio(OpenPlaybackFunc open);
    // Cuts off a prompt still playing. No Run may start while it is destroyed.
    ~Audio();
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Opens the playback context. When it cannot be opened, shows the "716" alert and returns
    // the error (the caller raises the help request); every later Run then only logs a warning.
    Result<> Initialize(AlertFunc alert);

    // Plays the file and returns when it has ended, was cut off by a newer Run, or failed.
    // Failures are logged, never returned: the caller's flow goes on either way.
    void Run(const std::string& file);

    bool Initialized() const { return ready_.load(std::memory_order_acquire); }

private:
    bool getStop();
    // Asks the playing prompt to end and waits until it has let go of the player, then claims
    // it in the same locked step, so two waiting requests never play over each other.
    void claim();
    // Lets go of the player: the prompt has ended, and the next request may start at once.
    void release();
    // Plays the decoded stream; the error is what went wrong with the output, if anything.
    Result<> play(mpg123::Decoder& decoder);

    OpenPlaybackFunc open_;
    std::unique_ptr<PlaybackContext> playbackContext;  // written once, before ready_
    std::atomic<bool> ready_{false};

    bool stop = false;   // a newer prompt asks the playing one to end
    bool released = true;  // the last prompt has released the player
    std::shared_mutex mutex;
    std::condition_variable_any releasedChanged_;

    logger::LoggerSync log{"AUDIO", false};
};

}  // namespace virerud::audio
