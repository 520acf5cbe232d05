#pragma once
// The real printer: opened for each job, written in one bulk transfer to OUT endpoint 1, and
// released again, so nothing stays claimed between jobs.

#include "lib/escpos/Sink.hpp"

namespace virerud::escpos {

class UsbSink final : public Sink {
public:
    explicit UsbSink(UsbAddress address) : address_(address) {}
    Result<> Send(std::span<const std::uint8_t> job) override;
    bool Connected() override;

private:
    UsbAddress address_;
};

}  // namespace virerud::escpos
