#pragma once
// Where a finished print job goes: the USB printer, or (in a virtual lane) a folder that receives
// each job as a file. The bytes are the same either way.

#include "common/Result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace virerud::escpos {

// The printer on the bus and the part of it that takes print data.
struct UsbAddress {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    int cfgNum = 1;
    int intfNum = 0;
    int intfAlt = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Delivers one whole job.
    virtual Result<> Send(std::span<const std::uint8_t> job) = 0;
    // Whether the printer is there now. Failures count as "not connected".
    virtual bool Connected() = 0;
};

// "device 0416:5011 not found"
std::string NotFoundText(std::uint16_t vid, std::uint16_t pid);

// "usb" (also when empty) or "dir:PATH".
Result<std::unique_ptr<Sink>> NewSink(std::string_view selection, const UsbAddress& address);

// Whether the printer with these ids is present, through the sink the selection names.
bool CheckConnection(std::string_view selection, std::uint16_t vid, std::uint16_t pid);

}  // namespace virerud::escpos
