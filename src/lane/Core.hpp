#pragma once
// The lane's core as the flows see it: the loop that owns the lane's state and the I/O workers
// that do what would block it. A flow is a Co that runs on the loop; where it would wait on a
// peer it awaits Io (the work runs on a worker, the flow resumes on the loop with its result),
// where it pauses it awaits Sleep (a loop timer). Between two waits nothing else of the lane
// runs, so a flow reads and changes the lane's state without a lock.
//
// Threads that are not the loop's (the card session, the local API, the scanner) hand their
// input over with Spawn (fire and forget) or with Run and Call, which wait for the result; the
// loop itself never waits.

#include "lane/Co.hpp"
#include "lane/LaneLoop.hpp"

#include <cstdlib>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace virerud::lane {

class Core {
public:
    // `settle` is for a manual loop: it runs the loop's events and the workers' jobs on the
    // caller's thread until both are empty (tests' ManualLane::Settle).
    Core(LaneLoop& loop, Offload io, std::function<void()> settle = {})
        : loop_(loop), io_(std::move(io)), settle_(std::move(settle)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    LaneLoop& loop() { return loop_; }
    const Offload& io() const { return io_; }
    bool InLoop() const { return loop_.InLoop(); }

    // Starts the flow on its own: at once when called on the loop (until its first wait), else
    // posted. False when the loop refused it (full queue, stopped); the flow is then let go.
    bool Spawn(Co<> flow) {
        auto h = flow.release();
        if (loop_.InLoop()) {
            h.resume();
            return true;
        }
        auto start = std::make_shared<Resumer>(h, &h.promise());
        return loop_.Post([start] { start->Resume(); });
    }

    // From a thread other than the loop's: runs the flow on the loop and waits for its result.
    // Empty (false for a flow without result) when the loop let it go unfinished: it stopped.
    template <class T>
    auto Run(Co<T> flow) {
        if constexpr (std::is_void_v<T>) {
            return Run(Done(std::move(flow))).has_value();
        } else {
            refuseOnLoop("Run");
            auto out = std::make_shared<std::promise<T>>();
            std::future<T> result = out->get_future();
            if (!Spawn(Deliver(std::move(flow), std::move(out)))) return std::optional<T>{};
            if (settle_) settle_();
            if (settle_ && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return std::optional<T>{};  // a manual loop: the flow waits on time the test has not given yet
            try {
                return std::optional<T>(result.get());
            } catch (const std::future_error&) {
                return std::optional<T>{};
            }
        }
    }

    // A plain step on the loop from another thread, waiting for its result; on the loop it runs
    // at once. Empty (false for a void step) when the loop refused or dropped it.
    template <class F>
    auto Call(F step) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            if (loop_.InLoop()) {
                step();
                return true;
            }
            return Run(Once([step = std::move(step)]() mutable {
                step();
                return true;
            })).has_value();
        } else {
            if (loop_.InLoop()) return std::optional<R>(step());
            return Run(Once(std::move(step)));
        }
    }

    // co_await core.Io(work): the work runs on an I/O worker and the flow resumes on the loop with
    // its result, an optional that is empty when the workers' queue refused the work (for work
    // without result: true when it ran).
    //
    // The work captures the flow's values by reference (the flow's frame outlives the work) and
    // copies nothing with a destructor: g++ 12 destroys twice the lambda a co_await's statement
    // builds, its captured strings among them (lane/Co.hpp).
    template <class F>
    auto Io(F work) {
        static_assert(std::is_trivially_destructible_v<F>,
                      "core.Io: capture the flow's values by reference, not by copy (g++ 12 destroys the "
                      "temporary lambda of a co_await expression twice)");
        return IoAwaiter<F>{*this, std::move(work)};
    }

    // co_await core.Sleep(d): resumes on the loop after d by the loop's clock.
    auto Sleep(LaneLoop::Clock::duration delay) { return SleepAwaiter{*this, delay}; }

private:
    // Resumes a suspended chain on the loop once; let go unused, it ends the chain instead, so no
    // frame outlives a stopped loop or a worker queue that dropped its job.
    class Resumer {
    public:
        Resumer(std::coroutine_handle<> h, detail::CoPromiseBase* p) : h_(h), p_(p) {}
        Resumer(const Resumer&) = delete;
        Resumer& operator=(const Resumer&) = delete;
        ~Resumer() {
            if (h_) detail::DropChain(p_);
        }
        void Resume() { std::exchange(h_, {}).resume(); }
        // The flow goes on by itself (its work was refused): nothing to resume or end.
        void Disarm() { h_ = {}; }

    private:
        std::coroutine_handle<> h_;
        detail::CoPromiseBase* p_;
    };

    // Back onto the loop: a result already learnt is never refused for a full queue.
    void ResumeOnLoop(std::shared_ptr<Resumer> r) {
        loop_.PostAfter(LaneLoop::Clock::duration::zero(), [r = std::move(r)] { r->Resume(); });
    }

    void refuseOnLoop(const char* what) const {
        if (!settle_ && loop_.InLoop()) {
            std::fprintf(stderr, "lane core: %s called on the loop would wait for itself\n", what);
            std::abort();
        }
    }

    template <class F>
    struct IoAwaiter {
        using R = std::invoke_result_t<F&>;
        using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
        Core& core;
        F work;
        std::optional<Stored> result{};
        bool taken = false;

        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            auto resumer = std::make_shared<Resumer>(h, &h.promise());
            taken = core.io_([this, resumer]() mutable {
                if constexpr (std::is_void_v<R>) {
                    work();
                    result.emplace(true);
                } else {
                    result.emplace(work());
                }
                core.ResumeOnLoop(std::move(resumer));
            });
            // A refused job was not kept: the flow goes on at once, with no result.
            if (!taken) resumer->Disarm();
            return taken;
        }
        auto await_resume() {
            if constexpr (std::is_void_v<R>) return result.has_value();
            else return std::move(result);
        }
    };

    struct SleepAwaiter {
        Core& core;
        LaneLoop::Clock::duration delay;
        bool await_ready() const noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) {
            auto resumer = std::make_shared<Resumer>(h, &h.promise());
            core.loop_.PostAfter(delay, [resumer] { resumer->Resume(); });
        }
        void await_resume() const noexcept {}
    };

    template <class T>
    static Co<> Deliver(Co<T> flow, std::shared_ptr<std::promise<T>> out) {
        out->set_value(co_await std::move(flow));
    }
    static Co<bool> Done(Co<> flow) {
        co_await std::move(flow);
        co_return true;
    }
    template <class F>
    static Co<std::invoke_result_t<F&>> Once(F step) {
        co_return step();
    }

    LaneLoop& loop_;
    Offload io_;
    std::function<void()> settle_;
};

}  // namespace virerud::lane
