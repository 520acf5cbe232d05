#pragma once
// One read from an IN endpoint with no time limit that another thread can call off: the
// transfer runs asynchronously on this thread's event handling, and a stop request cancels it.

#include "common/Result.hpp"
#include "platform/usb/Context.hpp"
#include "platform/usb/DeviceHandle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

namespace virerud::usb {

// The bytes received, or nullopt when `st` was stopped first. Only one thread may handle the
// context's events at a time, so a context serves one such reader.
Result<std::optional<std::size_t>> ReadUntilStopped(const Context& ctx, DeviceHandle& device,
                                                    const Endpoint& endpoint, std::span<std::uint8_t> buffer,
                                                    std::stop_token st);

}  // namespace virerud::usb
