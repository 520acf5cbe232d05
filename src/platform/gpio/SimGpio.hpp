#pragma once
// The virtual board's GPIO: a 256-byte file shared with the simulator. Byte `pin` is the input
// level the board drives (1 high, 0 low), byte 64+pin the output level we write, byte 128+pin the
// mode (0 input, 1 output), byte 192+pin the pull (0 none, 1 down, 2 up).

#include "common/Result.hpp"
#include "platform/gpio/GpioBackend.hpp"
#include "platform/file/File.hpp"

#include <cstddef>
#include <string>

namespace virerud::platform::gpio {

class SimGpio : public GpioBackend {
public:
    static constexpr unsigned kPins = 64;
    static constexpr std::size_t kFileSize = 256;
    static constexpr unsigned kOutputOffset = 64;
    static constexpr unsigned kModeOffset = 128;
    static constexpr unsigned kPullOffset = 192;

    // Opens an existing file; the simulator creates it, so a missing one is a missing device.
    static Result<SimGpio> Open(const std::string& path);

    void SetPullUp(unsigned pin) override;
    void SetOutput(unsigned pin) override;
    void Write(unsigned pin, bool high) override;
    bool Read(unsigned pin) override;

private:
    explicit SimGpio(file::UniqueFd fd) : fd_(std::move(fd)) {}
    void Put(unsigned offset, unsigned char value);

    file::UniqueFd fd_;
};

}  // namespace virerud::platform::gpio
