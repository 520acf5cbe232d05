#pragma once
// The hand-over of a response from the port-reading task to the waiting command. An offer
// succeeds only while a command is waiting for it; otherwise the offerer keeps its bytes. A
// kept response waits in the hand-over itself for the next command to read, unless the
// clearing step before that command's request drops it first.

#include "lib/paymentreader/Hex.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace virerud::paymentreader {

class Handoff {
public:
    // Waits up to timeout for a chunk offered while waiting.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        const bool got = cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
        --waiting_;
        if (!got) return std::nullopt;
        std::optional<Bytes> taken = std::move(slot_);
        slot_.reset();
        return taken;
    }

    // Never waits. True when a waiting receiver took the chunk.
    bool TryOffer(const Bytes& chunk) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_ == 0 || slot_.has_value()) return false;
            slot_ = chunk;
        }
        cv_.notify_one();
        return true;
    }

    // Never waits. True when the chunk was taken or left for the next receiver; false while an
    // earlier one is still there.
    bool Keep(const Bytes& chunk) {
        {
            std::lock_guard lock(mutex_);
            if (slot_.has_value()) return false;
            slot_ = chunk;
        }
        cv_.notify_one();
        return true;
    }

    // Drops a chunk that nobody took.
    void Clear() {
        std::lock_guard lock(mutex_);
        slot_.reset();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    std::optional<Bytes> slot_;
};

}  // namespace virerud::paymentreader
