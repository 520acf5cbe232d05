#pragma once
// Reusable sample buffers of one size, so the device loops never allocate once warmed up.
// Safe for concurrent use.

#include <cstdint>
#include <mutex>
#include <vector>

namespace virerud::intercom {

using PcmBuffer = std::vector<std::int16_t>;

class PcmPool {
public:
    // `samples` of 0 or less gives buffers of 480 samples.
    explicit PcmPool(int samples) : samples_(samples > 0 ? static_cast<std::size_t>(samples) : 480) {}

    PcmBuffer Take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                PcmBuffer b = std::move(free_.back());
                free_.pop_back();
                return b;
            }
        }
        return PcmBuffer(samples_);
    }

    void Give(PcmBuffer&& buffer) {
        if (buffer.size() != samples_) return;  // not one of ours
        std::lock_guard lock(mutex_);
        if (free_.size() < kKeep) free_.push_back(std::move(buffer));
    }

    std::size_t samples() const { return samples_; }

private:
    static constexpr std::size_t kKeep = 64;  // more than every queue holds at once
    const std::size_t samples_;
    std::mutex mutex_;
    std::vector<PcmBuffer> free_;
};

}  // namespace virerud::intercom
