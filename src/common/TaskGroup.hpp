#pragma once
// Background tasks owned by a component, run by a few worker threads that start when tasks come
// and end after a short idle time, so a lane at rest keeps none. A task starts at once while
// fewer than `workers` run (one that blocks for seconds does not hold the next back); beyond
// that, tasks wait their turn in the order they were started. Every task gets a stop_token;
// StopAndJoin (and destruction) asks every task to stop and waits for all of them, so a test can
// build a component, drive it and tear it down cleanly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace virerud {

struct TaskLimits {
    std::size_t workers = 8;                        // tasks running at once
    std::chrono::milliseconds idleEnd{2000};  // a worker without a task this long ends
    const char* name = nullptr;               // the workers' thread name; none: the starter's
    std::size_t queueLimit = 64;              // tasks waiting for a worker at most (TryStart)
};

class TaskGroup {
public:
    using Body = std::function<void(std::stop_token)>;

    explicit TaskGroup(TaskLimits limits = {});
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { StopAndJoin(); }

    void Start(Body body);
    void Start(std::function<void()> body) {
        Start(Body([body = std::move(body)](std::stop_token) { body(); }));
    }

    // Like Start, but refuses the task (false) when every worker is busy and `queueLimit` tasks
    // already wait: for work whose producer must never block or queue without bound.
    [[nodiscard]] bool TryStart(Body body);
    [[nodiscard]] bool TryStart(std::function<void()> body) {
        return TryStart(Body([body = std::move(body)](std::stop_token) { body(); }));
    }

    // Asks every task to stop and waits for all of them, those still waiting for a worker
    // included (they run with their stop requested). From inside one of its tasks, it waits for
    // the others only. Tasks started afterwards run as usual.
    void StopAndJoin();

    // Tasks started and not yet finished, waiting ones included.
    std::size_t running();
    // Worker threads alive now.
    std::size_t workers();

private:
    bool Queue(Body body, bool bounded);
    struct State;
    std::shared_ptr<State> state_;  // shared with the workers, so one that outlives a self-stop stays sound
};

// Sleeps for the duration unless a stop is requested first; returns false when stopped.
bool SleepFor(std::stop_token st, std::chrono::milliseconds d);

}  // namespace virerud
