/*
 * Decodes an in-memory MP3 through a libmpg123 feed handle. Open fixes the output format, feeds
 * the whole stream at once and parses up to the first frame, so a Decoder is returned only when
 * its rate and layout are settled. Read then pulls samples from that handle until it runs dry. The
 * handle has one owner at a time, and moving leaves the source with null.
 */
#include "platform/mpg123/Decoder.hpp"

#include <fmt/format.h>
#include <mpg123.h>

#include <utility>

namespace virerud::mpg123 {
namespace {

Error Mpg123Error(std::string_view call, int code) {
    return Error(fmt::format("{}: {}", call, mpg123_plain_strerror(code)));
}

// Needed once per process by libmpg123 before 1.27; harmless afterwards.
void InitLibrary() {
    static const int once = mpg123_init();
    (void)once;
}

}  // namespace

Result<Decoder> Decoder::Open(std::span<const std::uint8_t> mp3, long rate) {
    InitLibrary();
    int err = MPG123_OK;
    mpg123_handle* raw = mpg123_new(nullptr, &err);
    if (!raw) return std::unexpected(Mpg123Error("mpg123_new", err));
    // Owns the handle from here on, so every early return below frees it through the destructor.
    Decoder decoder(raw, rate);

    // Quiet: failures come back as values, not as lines on stderr.
    if ((err = mpg123_param(raw, MPG123_ADD_FLAGS, MPG123_QUIET, 0)) != MPG123_OK ||
        (err = mpg123_format_none(raw)) != MPG123_OK ||
        (err = mpg123_format(raw, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16)) != MPG123_OK)
        return std::unexpected(Mpg123Error("mpg123 output format", err));
    // Feeding works only on a handle opened for it, so this must precede mpg123_feed.
    if ((err = mpg123_open_feed(raw)) != MPG123_OK) return std::unexpected(Mpg123Error("mpg123_open_feed", err));
    if ((err = mpg123_feed(raw, mp3.data(), mp3.size())) != MPG123_OK)
        return std::unexpected(Mpg123Error("mpg123_feed", err));

    // Finding the first frame tells a real MP3 stream from anything else.
    long foundRate = 0;
    int channels = 0, encoding = 0;
    err = mpg123_getformat(raw, &foundRate, &channels, &encoding);
    if (err == MPG123_NEED_MORE) return Fail("mpg123: no MP3 frame found");
    // The return value may be only the generic MPG123_ERR; the handle keeps the specific code.
    if (err != MPG123_OK) return std::unexpected(Mpg123Error("mpg123_getformat", mpg123_errcode(raw)));
    if (foundRate != rate || channels != MPG123_STEREO || encoding != MPG123_ENC_SIGNED_16)
        return Fail(fmt::format("mpg123: cannot deliver {} Hz 16-bit stereo", rate));
    return decoder;
}

Decoder::Decoder(Decoder&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), rate_(other.rate_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        if (handle_) mpg123_delete(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        rate_ = other.rate_;
    }
    return *this;
}

Decoder::~Decoder() {
    if (handle_) mpg123_delete(handle_);
}

Result<std::size_t> Decoder::Read(std::span<std::int16_t> out) {
    for (;;) {
        std::size_t done = 0;
        int err = mpg123_read(handle_, out.data(), out.size_bytes(), &done);
        // libmpg123 counts bytes: 4608 bytes are 2304 samples, or 1152 stereo frames.
        const std::size_t samples = done / sizeof(std::int16_t);
        switch (err) {
            case MPG123_OK:
                return samples;
            case MPG123_NEW_FORMAT:  // the format was fixed in Open; just go on
                // Returning 0 here would look like the end of the stream to the caller, so an
                // empty format notice loops instead.
                if (samples > 0) return samples;
                continue;
            case MPG123_NEED_MORE:  // everything was fed at once, so this is the end
            case MPG123_DONE:
                return samples;
            default:
                return std::unexpected(Mpg123Error("mpg123_read", mpg123_errcode(handle_)));
        }
    }
}

}  // namespace virerud::mpg123
