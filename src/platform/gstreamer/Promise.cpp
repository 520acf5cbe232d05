/*
 * Turns GStreamer's promise callback into a blocking wait with a limit. Await creates the promise,
 * lets the caller emit the action with it, and sleeps until the change callback sets a flag; a
 * replied promise is then wrapped in a Reply that owns it.
 */
#include "platform/gstreamer/Promise.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace virerud::gst {
namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

}  // namespace

std::optional<std::string> Reply::error() const {
    const GstStructure* s = structure();
    if (!s || !gst_structure_has_field(s, "error")) return std::nullopt;
    GError* raw = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr e(raw);
    return ErrorMessage(e.get());
}

Result<Reply> Await(const std::function<void(GstPromise*)>& emit, std::chrono::milliseconds limit) {
    // The callback's user data holds its own shared_ptr copy, so the waiter outlives this call if
    // the promise does.
    auto waiter = std::make_shared<Waiter>();
    PromisePtr promise(gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
            auto& w = UserDataOf<std::shared_ptr<Waiter>>(data);
            {
                std::lock_guard lock(w->mutex);
                w->done = true;
            }
            w->changed.notify_all();
        },
        NewUserData<std::shared_ptr<Waiter>>(waiter), &DeleteUserData<std::shared_ptr<Waiter>>));
    emit(promise.get());
    {
        std::unique_lock lock(waiter->mutex);
        if (!waiter->changed.wait_for(lock, limit, [&] { return waiter->done; })) {
            // Interrupting a pending promise runs the change callback on this thread, and that
            // takes the same mutex; holding it here would deadlock.
            lock.unlock();
            gst_promise_interrupt(promise.get());
            return Fail("timed out");
        }
    }
    // The promise has already left the pending state, so this returns its result without blocking.
    switch (gst_promise_wait(promise.get())) {
        case GST_PROMISE_RESULT_REPLIED: return Reply(std::move(promise));
        case GST_PROMISE_RESULT_INTERRUPTED: return Fail("interrupted");
        case GST_PROMISE_RESULT_EXPIRED: return Fail("expired");
        default: return Fail("no reply");
    }
}

}  // namespace virerud::gst
