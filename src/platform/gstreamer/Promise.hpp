#pragma once
// Waits for a GstPromise with a time limit: webrtcbin answers its actions through promises, and
// a stuck element must not hold the caller for ever.

#include "common/Result.hpp"
#include "platform/gstreamer/Gst.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace virerud::gst {

// The replied promise; its reply structure lives as long as the promise.
class Reply {
public:
    explicit Reply(PromisePtr promise) : promise_(std::move(promise)) {}
    // Null when the action replied without a structure.
    const GstStructure* structure() const { return gst_promise_get_reply(promise_.get()); }
    // The "error" field webrtcbin sets on a failed action, if there is one.
    std::optional<std::string> error() const;

private:
    PromisePtr promise_;
};



// Calls `emit` with a new promise and waits up to `limit` for it to be replied.
Result<Reply> Await(const std::function<void(GstPromise*)>& emit, std::chrono::milliseconds limit);

}  // namespace virerud::gst
