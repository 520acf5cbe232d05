#pragma once
// One read from an IN endpoint that another thread can call off: the transfer runs
// asynchronously on this thread's event handling, and a stop request or the caller's deadline
// cancels it. A transfer that completes as it is cancelled is returned, so no report is lost.

#include "common/Result.hpp"
#include "platform/usb/Context.hpp"
#include "platform/usb/DeviceHandle.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

namespace virerud::usb {

// The bytes received, or nullopt when `st` was stopped or `deadline` (none: no limit) passed
// first. Only one thread may handle the context's events at a time, so a context serves one such
// reader.
Result<std::optional<std::size_t>> ReadUntilStopped(const Context& ctx, DeviceHandle& device,
                                                    const Endpoint& endpoint, std::span<std::uint8_t> buffer,
                                                    std::stop_token st,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace virerud::usb
