#pragma once
// The byte line the reader speaks over: the serial port on a board, an in-memory line in tests.
// A read returns what has arrived, or nothing after a short quiet time (500 ms on the port).

#include "common/Result.hpp"
#include "platform/poll/StopWaiter.hpp"
#include "platform/serial/SerialPort.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

namespace virerud::paymentreader {

class Line {
public:
    virtual ~Line() = default;
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
    // Like Read, but gives up after `within` of silence (0: only what is already there).
    virtual Result<std::size_t> ReadWithin(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) = 0;
    virtual Result<void> Write(std::span<const std::uint8_t> data) = 0;
    // Waits, without reading, until bytes (or a hang-up) are there: true; false when `within`
    // ran out or `st` was stopped. A negative `within` waits for as long as it takes.
    virtual Result<bool> WaitReadable(std::chrono::milliseconds within, std::stop_token st) = 0;
};

class SerialLine final : public Line {
public:
    SerialLine(platform::SerialPort port, platform::poll::StopWaiter waiter)
        : port_(std::move(port)), waiter_(std::move(waiter)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return port_.Read(buffer); }
    Result<std::size_t> ReadWithin(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) override {
        return port_.Read(buffer, within);
    }
    Result<void> Write(std::span<const std::uint8_t> data) override { return port_.Write(data); }
    Result<bool> WaitReadable(std::chrono::milliseconds within, std::stop_token st) override {
        auto events = waiter_.WaitReadable(port_.NativeHandle(), st, within);
        if (!events) return std::unexpected(events.error());
        return *events != 0;
    }

private:
    platform::SerialPort port_;
    platform::poll::StopWaiter waiter_;
};

}  // namespace virerud::paymentreader
