/*
 * Backs the sound streams with plain files. Open picks the direction from the format and gives a
 * stream that holds its own descriptor and a Pacer built from that format's buffer size and rate.
 * Read waits before it touches the file and Write waits after, so a loop around either runs at the
 * card's pace. Nothing here locks, so a stream belongs to one thread at a time.
 */
#include "intercom/SimBackend.hpp"

#include "intercom/Pacer.hpp"
#include "platform/file/File.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace virerud::intercom {
namespace {

using Clock = std::chrono::steady_clock;
using platform::file::UniqueFd;

class SimCapture final : public Stream {
public:
    SimCapture(std::string path, const StreamFormat& format)
        : path_(std::move(path)), clock_(format.framesPerBuffer, format.sampleRate) {}

    Result<> Read(std::span<std::int16_t> samples) override {
        clock_.Wait();  // the buffer has been captured
        // Zeroed before the returns below, so a missing file, the end of the file or a short read
        // leaves silence in the rest.
        std::memset(samples.data(), 0, samples.size_bytes());
        if (!fd_.valid()) {
            // The file may appear later; look again about once a second.
            if (Clock::now() < nextOpenTry_) return {};
            fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
            nextOpenTry_ = Clock::now() + std::chrono::seconds(1);
            if (!fd_.valid()) return {};
        }
        // At the end of the file this gives 0 and the offset stays, so bytes appended later are
        // found. With 101 bytes left, the offset moves by 100 and the last byte is read again next
        // time.
        ssize_t n = ::pread(fd_.get(), samples.data(), samples.size_bytes(), offset_);
        if (n < 0) return Fail(fmt::format("read {}: {}", path_, std::strerror(errno)));
        n -= n % static_cast<ssize_t>(sizeof(std::int16_t));  // a half-written sample waits
        offset_ += n;
        return {};
    }
    Result<> Write(std::span<const std::int16_t>) override { return Fail("capture stream cannot play"); }

private:
    std::string path_;
    Pacer clock_;
    UniqueFd fd_;
    off_t offset_ = 0;
    Clock::time_point nextOpenTry_{};
};

class SimPlayback final : public Stream {
public:
    SimPlayback(std::string path, UniqueFd fd, const StreamFormat& format)
        : path_(std::move(path)), fd_(std::move(fd)), clock_(format.framesPerBuffer, format.sampleRate) {}

    Result<> Read(std::span<std::int16_t>) override { return Fail("playback stream cannot capture"); }
    Result<> Write(std::span<const std::int16_t> samples) override {
        const auto* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size_bytes();
        // A write may take part of the buffer; an interrupted one is repeated from the same place.
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        clock_.Wait();  // the buffer has been played
        return {};
    }

private:
    std::string path_;
    UniqueFd fd_;
    Pacer clock_;
};

}  // namespace

Result<std::unique_ptr<Stream>> SimBackend::Open(const StreamFormat& format) {
    // The Pacer divides frames by rate, so both must be positive.
    if (format.framesPerBuffer <= 0 || format.sampleRate <= 0) return Fail("invalid stream format");
    // Input wins if both directions are set. A missing microphone file is no error here, as Read
    // opens it.
    if (format.inputChannels > 0)
        return std::make_unique<SimCapture>(fmt::format("{}/{}", directory_, kSimMicFile), format);
    const std::string path = fmt::format("{}/{}", directory_, kSimSpeakerFile);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    return std::make_unique<SimPlayback>(path, std::move(fd), format);
}

}  // namespace virerud::intercom
