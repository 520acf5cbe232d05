#pragma once
// The byte line the reader speaks over: the serial port on a board, an in-memory line in tests.
// A read returns what has arrived, or nothing after a short quiet time (500 ms on the port).

#include "common/Result.hpp"
#include "platform/serial/SerialPort.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace virerud::paymentreader {

class Line {
public:
    virtual ~Line() = default;
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
    // Like Read, but gives up after `within` of silence (0: only what is already there).
    virtual Result<std::size_t> ReadWithin(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) = 0;
    virtual Result<void> Write(std::span<const std::uint8_t> data) = 0;
};

class SerialLine final : public Line {
public:
    explicit SerialLine(platform::SerialPort port) : port_(std::move(port)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return port_.Read(buffer); }
    Result<std::size_t> ReadWithin(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) override {
        return port_.Read(buffer, within);
    }
    Result<void> Write(std::span<const std::uint8_t> data) override { return port_.Write(data); }

private:
    platform::SerialPort port_;
};

}  // namespace virerud::paymentreader
