/*
 * Holds one descriptor and closes it once: a move leaves -1 in the source, and Reset skips
 * negative values.
 */
#pragma once
// An owned file descriptor, closed on destruction.

#include <utility>

#include <unistd.h>

namespace virerud::platform::gpio {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this test a self-move would close the descriptor and leave -1 behind.
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the object empty, so another Reset closes nothing.
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace virerud::platform::gpio
