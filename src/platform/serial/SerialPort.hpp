#pragma once
// A serial line opened raw at 38400 baud, 8 data bits, no parity, one stop bit. A read returns as
// soon as bytes are there, or empty after 500 ms of silence; a line whose peer went away (an
// unplugged adapter, a closed pseudo-terminal master) makes reads fail.

#include "common/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace virerud::platform {

class SerialPort {
public:
    static Result<SerialPort> Open(const std::string& name);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Up to buffer.size() bytes; 0 after 500 ms without any byte.
    Result<std::size_t> Read(std::span<std::uint8_t> buffer);
    // Up to buffer.size() bytes; 0 after `within` without any byte (0 ms: only what is buffered).
    Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds within);
    // The whole of data, or the error that stopped it.
    Result<void> Write(std::span<const std::uint8_t> data);
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    // For a poll beside other descriptors; reads and writes still go through this object.
    int NativeHandle() const { return fd_; }
    const std::string& Name() const { return name_; }

private:
    SerialPort(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    int fd_ = -1;
    std::string name_;
};

}  // namespace virerud::platform
