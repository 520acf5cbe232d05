#pragma once
// An ALSA playback device taking interleaved 16-bit little-endian samples. Closed when destroyed.
// Not for use from two threads at once.

#include "common/Result.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

struct _snd_pcm;

namespace virerud::alsa {

struct PcmSettings {
    unsigned rate = 44100;
    unsigned channels = 2;
    // How much sound the device may hold ahead of the speaker; also how late a Reset is heard.
    std::chrono::microseconds latency{100'000};
};

class Pcm {
public:
    static Result<Pcm> OpenPlayback(const std::string& device, const PcmSettings& settings);

    Pcm(Pcm&& other) noexcept;
    Pcm& operator=(Pcm&& other) noexcept;
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    ~Pcm();

    // Queues the samples, waiting while the device's buffer is full. An underrun is recovered.
    Result<> Write(std::span<const std::int16_t> samples);
    // True once everything queued has been played. Starts playback if too little was queued for
    // the device to start on its own.
    Result<bool> Played();
    // Drops whatever is still queued and makes the device ready for the next Write.
    void Reset();

    const PcmSettings& settings() const { return settings_; }

private:
    Pcm(_snd_pcm* pcm, PcmSettings settings) : pcm_(pcm), settings_(settings) {}
    _snd_pcm* pcm_ = nullptr;
    PcmSettings settings_;
};

}  // namespace virerud::alsa
