/*
 * Plays the GPIO block with single-byte reads and writes at fixed offsets of an already existing
 * file. Open refuses a file too short for the four 64-byte areas, and each operation checks its
 * pin, so an offset never runs into the next area. No position is shared between calls, because
 * pread and pwrite take their own.
 */
#include "platform/gpio/SimGpio.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace virerud::platform::gpio {

Result<SimGpio> SimGpio::Open(const std::string& path) {
    file::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
    if (static_cast<std::size_t>(st.st_size) < kFileSize)
        return Fail(fmt::format("{}: GPIO file holds {} bytes, {} needed", path, st.st_size, kFileSize));
    return SimGpio(std::move(fd));
}

void SimGpio::Put(unsigned offset, unsigned char value) {
    // A failed write has nowhere to go: the lane keeps running as it would with a dead relay.
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_.get(), &value, 1, offset);
}

// Pin 5 puts its pull at byte 197 (192 + 5).
void SimGpio::SetPullUp(unsigned pin) {
    if (pin < kPins) Put(kPullOffset + pin, 2);
}

void SimGpio::SetOutput(unsigned pin) {
    if (pin < kPins) Put(kModeOffset + pin, 1);
}

void SimGpio::Write(unsigned pin, bool high) {
    if (pin < kPins) Put(kOutputOffset + pin, high ? 1 : 0);
}

bool SimGpio::Read(unsigned pin) {
    unsigned char level = 1;
    // The input area starts at byte 0, so the pin is the offset itself. A failed or empty read
    // counts as high, like a pin that does not exist.
    if (pin >= kPins || ::pread(fd_.get(), &level, 1, pin) != 1) return true;
    return level != 0;
}

}  // namespace virerud::platform::gpio
