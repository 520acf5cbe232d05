#pragma once
// An MP3 stream held in memory, decoded on demand to interleaved 16-bit stereo at a fixed rate
// (libmpg123 resamples and duplicates mono channels as needed).

#include "common/Result.hpp"

#include <cstdint>
#include <span>

struct mpg123_handle_struct;

namespace virerud::mpg123 {

class Decoder {
public:
    // Fails when the bytes hold no MP3 frame.
    static Result<Decoder> Open(std::span<const std::uint8_t> mp3, long rate = 44100);

    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // Fills `out` with the next samples (two per frame); 0 once the stream has ended.
    Result<std::size_t> Read(std::span<std::int16_t> out);

    long Rate() const { return rate_; }
    static constexpr int kChannels = 2;

private:
    Decoder(mpg123_handle_struct* handle, long rate) : handle_(handle), rate_(rate) {}
    mpg123_handle_struct* handle_ = nullptr;
    long rate_ = 0;
};

}  // namespace virerud::mpg123
