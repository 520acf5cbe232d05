#pragma once
// The one thread that writes the card charges' money files: the card session's. Their crash
// guarantees were proven by crashing that thread at each of its calls on them, so a record step
// asked for on any other thread (a flow's I/O worker) is handed to it while it waits for the
// flow on the loop, and the file calls stay where they were proven.

#include "lane/Co.hpp"
#include "lane/Core.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace virerud::control {

class RecordsThread {
public:
    // Runs the step on the records thread and returns its result: at once when called there, or
    // when that thread is not waiting for a flow (start-up, a handler run in place); else it is
    // handed over and the caller waits. On the loop it runs at once too: the loop must not wait
    // for a thread that may be waiting for it.
    template <class F>
    std::invoke_result_t<F&> Do(F step, const lane::Core& core) {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task(std::move(step));
        std::future<R> result = task.get_future();
        {
            std::unique_lock lock(mu_);
            if (!serving_ || *serving_ == std::this_thread::get_id() || core.InLoop()) {
                lock.unlock();
                task();
                return result.get();
            }
            jobs_.emplace_back([&task] { task(); });
        }
        wake_.notify_all();
        return result.get();
    }

    // On the records thread: runs the flow on the loop and waits until it has ended (or the loop
    // let it go), doing meanwhile the steps handed over. Never on the loop.
    void Serve(lane::Core& core, lane::Co<> flow) {
        if (core.InLoop()) {
            std::fprintf(stderr, "card records: Serve called on the loop would wait for itself\n");
            std::abort();
        }
        {
            std::lock_guard lock(mu_);
            serving_ = std::this_thread::get_id();
            ended_ = false;
        }
        (void)core.Spawn(Deliver(std::move(flow), Ended{this}));
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return ended_ || !jobs_.empty(); });
            if (jobs_.empty()) break;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        serving_.reset();
    }

private:
    // Tells Serve the flow's frame is gone: run to its end, or let go by a loop that stopped.
    class Ended {
    public:
        explicit Ended(RecordsThread* owner) : owner_(owner) {}
        Ended(Ended&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Ended(const Ended&) = delete;
        Ended& operator=(const Ended&) = delete;
        Ended& operator=(Ended&&) = delete;
        ~Ended() {
            if (!owner_) return;
            {
                std::lock_guard lock(owner_->mu_);
                owner_->ended_ = true;
            }
            owner_->wake_.notify_all();
        }

    private:
        RecordsThread* owner_;
    };
    static lane::Co<> Deliver(lane::Co<> flow, Ended ended) {
        (void)ended;
        co_await std::move(flow);
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;     // guarded by mu_
    std::optional<std::thread::id> serving_;     // guarded by mu_: the thread in Serve
    bool ended_ = false;                         // guarded by mu_
};

}  // namespace virerud::control
