#pragma once
// Waiting for a descriptor to become readable that another thread can call off through a
// stop_token: an eventfd woken by a stop callback sits beside the descriptor in one poll.

#include "common/Result.hpp"
#include "platform/file/File.hpp"

#include <chrono>
#include <stop_token>

namespace virerud::platform::poll {

class StopWaiter {
public:
    static Result<StopWaiter> Create();

    static constexpr std::chrono::milliseconds kForever{-1};

    // The poll events of `fd` (POLLIN, POLLHUP, ...), or 0 when `st` was stopped first or
    // `within` ran out.
    Result<short> WaitReadable(int fd, std::stop_token st, std::chrono::milliseconds within = kForever);

private:
    explicit StopWaiter(file::UniqueFd event) : event_(std::move(event)) {}
    file::UniqueFd event_;
};

}  // namespace virerud::platform::poll
