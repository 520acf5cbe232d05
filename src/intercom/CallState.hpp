#pragma once
// The intercom's call state: one call at a time. Guarded by its own mutex, never held while
// calling into the WebRTC stack.

#include <functional>
#include <mutex>
#include <string>

namespace virerud::intercom {

inline constexpr const char* kIncomingCallId = "incoming-call";
inline constexpr const char* kOngoingStatus = "ongoing";

class State {
public:
    // Marks a call as ongoing unless one already is; `cancel` ends it.
    bool TryStart(std::function<void()> cancel) {
        std::lock_guard lock(mutex_);
        if (Status == kOngoingStatus) return false;
        CallID = kIncomingCallId;
        Status = kOngoingStatus;
        Cancel = std::move(cancel);
        return true;
    }
    // Ends the current call, if any.
    void RequestStop() {
        std::function<void()> cancel;
        {
            std::lock_guard lock(mutex_);
            cancel = Cancel;
        }
        if (cancel) cancel();
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        CallID.clear();
        Status.clear();
        Cancel = nullptr;
    }
    bool Ongoing() {
        std::lock_guard lock(mutex_);
        return Status == kOngoingStatus;
    }

private:
    std::mutex mutex_;
    std::string CallID;
    std::string Status;
    std::function<void()> Cancel;
};

}  // namespace virerud::intercom
