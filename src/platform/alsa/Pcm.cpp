/*
 * Plays 16-bit samples through one ALSA handle that a Pcm owns and closes. OpenPlayback configures
 * the device, Write queues sound in blocking mode, Played is polled until the queue has drained,
 * and Reset cuts the sound short. A moved-from object holds no handle and can only be destroyed or
 * assigned to.
 */
#include "platform/alsa/Pcm.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <utility>

namespace virerud::alsa {
namespace {

Error AlsaError(std::string_view call, int code) { return Error(fmt::format("{}: {}", call, snd_strerror(code))); }

}  // namespace

Result<Pcm> Pcm::OpenPlayback(const std::string& device, const PcmSettings& settings) {
    snd_pcm_t* raw = nullptr;
    if (int rc = snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0); rc < 0)
        return std::unexpected(AlsaError(fmt::format("snd_pcm_open {}", device), rc));
    // Takes ownership before the parameters are set, so the error return below closes the device.
    Pcm pcm(raw, settings);
    // Software resampling lets a card without 44.1 kHz play the prompts too.
    if (int rc = snd_pcm_set_params(raw, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, settings.channels,
                                    settings.rate, 1, static_cast<unsigned>(settings.latency.count()));
        rc < 0)
        return std::unexpected(AlsaError(fmt::format("snd_pcm_set_params {}", device), rc));
    return pcm;
}

Pcm::Pcm(Pcm&& other) noexcept : pcm_(std::exchange(other.pcm_, nullptr)), settings_(other.settings_) {}

Pcm& Pcm::operator=(Pcm&& other) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &other) {
        if (pcm_) snd_pcm_close(pcm_);
        pcm_ = std::exchange(other.pcm_, nullptr);
        settings_ = other.settings_;
    }
    return *this;
}

Pcm::~Pcm() {
    if (pcm_) snd_pcm_close(pcm_);
}

Result<> Pcm::Write(std::span<const std::int16_t> samples) {
    const std::size_t channels = settings_.channels;
    const std::int16_t* data = samples.data();
    // ALSA counts frames, one sample per channel: 8820 stereo samples are 4410 frames, or 100 ms
    // at 44100 Hz. An incomplete last frame is not played.
    snd_pcm_uframes_t left = samples.size() / channels;
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, left);
        if (n < 0) {
            // Underrun, suspend or signal: recover and write the rest.
            if (int rc = snd_pcm_recover(pcm_, static_cast<int>(n), 1); rc < 0)
                return std::unexpected(AlsaError("snd_pcm_writei", rc));
            // left and data are unchanged, so the same remainder is offered again.
            continue;
        }
        left -= static_cast<snd_pcm_uframes_t>(n);
        // The device may take fewer frames than offered; the pointer moves by samples, hence the
        // factor.
        data += static_cast<std::size_t>(n) * channels;
    }
    return {};
}

Result<bool> Pcm::Played() {
    snd_pcm_state_t state = snd_pcm_state(pcm_);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP) return true;  // ran dry: all heard
    snd_pcm_sframes_t delay = 0;
    if (int rc = snd_pcm_delay(pcm_, &delay); rc < 0) {
        // The queue can run dry between the state query and this call, which then reports the
        // underrun.
        if (rc == -EPIPE) return true;
        return std::unexpected(AlsaError("snd_pcm_delay", rc));
    }
    if (delay <= 0) return true;
    // Sound is queued but the device has not started, so the delay would never shrink and a
    // polling caller would wait forever.
    if (state == SND_PCM_STATE_PREPARED) {
        if (int rc = snd_pcm_start(pcm_); rc < 0) return std::unexpected(AlsaError("snd_pcm_start", rc));
    }
    return false;
}

void Pcm::Reset() {
    snd_pcm_drop(pcm_);
    // Dropping leaves the device in the setup state, where it takes no samples until it is
    // prepared again.
    snd_pcm_prepare(pcm_);
}

}  // namespace virerud::alsa
