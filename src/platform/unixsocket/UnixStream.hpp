#pragma once
// A client connection on a Unix stream socket, closed on destruction. Every operation takes a
// deadline, so a peer that neither answers nor hangs up cannot hold the caller.

#include "common/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace virerud::platform {

class UnixStream {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the socket at path; a missing socket or a refused connection is an error.
    static Result<UnixStream> Connect(const std::string& path, Clock::time_point deadline);

    UnixStream(UnixStream&& other) noexcept;
    UnixStream& operator=(UnixStream&& other) noexcept;
    UnixStream(const UnixStream&) = delete;
    UnixStream& operator=(const UnixStream&) = delete;
    ~UnixStream();

    // The whole of data, or the error that stopped it.
    Result<void> WriteAll(std::span<const std::uint8_t> data, Clock::time_point deadline);
    // What has arrived, waiting until the deadline for the first byte; 0 when the peer closed.
    // A deadline that passes with nothing read is the error "timeout".
    Result<std::size_t> ReadSome(std::span<std::uint8_t> buffer, Clock::time_point deadline);

private:
    explicit UnixStream(int fd) : fd_(fd) {}
    void Close();

    int fd_ = -1;
};

}  // namespace virerud::platform
