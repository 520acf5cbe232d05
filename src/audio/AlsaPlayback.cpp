/*
 * Plays prompts through an ALSA handle that the returned object owns. Samples go straight to the
 * device, and the end of a prompt is found by polling, so that a newer prompt can cut the wait
 * short. A failed open is passed back and no object is made.
 */
#include "audio/AlsaPlayback.hpp"

#include "platform/alsa/Pcm.hpp"

#include <chrono>
#include <thread>

namespace virerud::audio {
namespace {

constexpr auto kDrainPoll = std::chrono::milliseconds(10);

class AlsaPlayback final : public PlaybackContext {
public:
    explicit AlsaPlayback(alsa::Pcm pcm) : pcm_(std::move(pcm)) {}

    Result<> Write(std::span<const std::int16_t> samples) override { return pcm_.Write(samples); }

    Result<> Drain(const std::function<bool()>& stopRequested) override {
        for (;;) {
            auto played = pcm_.Played();
            if (!played) return std::unexpected(played.error());
            if (*played) break;
            // Returns without a reset: the samples still queued are left for the caller to silence
            // with Discard.
            if (stopRequested()) return {};
            std::this_thread::sleep_for(kDrainPoll);
        }
        pcm_.Reset();  // from "ran dry" back to ready for the next prompt
        return {};
    }

    void Discard() override { pcm_.Reset(); }

private:
    alsa::Pcm pcm_;
};

}  // namespace

Result<std::unique_ptr<PlaybackContext>> OpenAlsaPlayback(const std::string& device) {
    auto pcm = alsa::Pcm::OpenPlayback(device, alsa::PcmSettings{});
    if (!pcm) return std::unexpected(pcm.error());
    return std::make_unique<AlsaPlayback>(std::move(*pcm));
}

}  // namespace virerud::audio
