#include "common/TaskGroup.hpp"

#include "common/ThreadName.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace virerud {

struct TaskGroup::State {
    struct Task {
        Body body;
        std::stop_token stop;
    };
    struct Worker {
        std::thread thread;
        bool finished = false;  // set under the lock as the worker's last act
    };

    explicit State(TaskLimits l) : limits(l) {
        if (limits.workers == 0) limits.workers = 1;
    }

    // The group whose task the calling thread runs, if any: a self-stop waits for the others only.
    static thread_local const State* current;

    TaskLimits limits;
    std::mutex mu;
    std::condition_variable wake;     // a task queued, or a stop
    std::condition_variable changed;  // a task finished or a worker ended
    std::deque<Task> queue;
    std::list<Worker> workers;  // stable addresses for the threads
    std::size_t alive = 0;      // workers not yet finished
    std::size_t idle = 0;       // workers waiting for a task
    std::size_t unfinished = 0; // tasks queued or running
    std::stop_source stop;
    bool stopping = false;

    void Reap() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->finished) {
                if (it->thread.joinable()) it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void Work(std::shared_ptr<State> s, Worker* self) {
        current = s.get();
        if (s->limits.name) NameThisThread(s->limits.name);
        std::unique_lock lock(s->mu);
        for (;;) {
            if (s->queue.empty()) {
                ++s->idle;
                const bool woken = s->wake.wait_for(lock, s->limits.idleEnd,
                                                    [&] { return !s->queue.empty() || s->stopping; });
                --s->idle;
                if (!woken || s->queue.empty()) break;
            }
            Task task = std::move(s->queue.front());
            s->queue.pop_front();
            lock.unlock();
            task.body(task.stop);
            task = {};  // what the task captured goes before the group hears it finished
            lock.lock();
            --s->unfinished;
            s->changed.notify_all();
        }
        --s->alive;
        self->finished = true;
        s->changed.notify_all();
    }
};

thread_local const TaskGroup::State* TaskGroup::State::current = nullptr;

TaskGroup::TaskGroup(TaskLimits limits) : state_(std::make_shared<State>(limits)) {}

void TaskGroup::Start(Body body) { (void)Queue(std::move(body), false); }

bool TaskGroup::TryStart(Body body) { return Queue(std::move(body), true); }

bool TaskGroup::Queue(Body body, bool bounded) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    s.Reap();
    // Beyond one task per worker, tasks wait.
    if (bounded && s.unfinished >= s.limits.workers + s.limits.queueLimit) return false;
    s.queue.push_back({std::move(body), s.stop.get_token()});
    ++s.unfinished;
    // Each waiting task needs a worker of its own: an idle one, or a new one within the limit.
    if (s.idle >= s.queue.size()) {
        s.wake.notify_one();
        return true;
    }
    if (s.alive >= s.limits.workers) return true;
    State::Worker& w = s.workers.emplace_back();
    ++s.alive;
    w.thread = std::thread(&State::Work, state_, &w);
    return true;
}

void TaskGroup::StopAndJoin() {
    State& s = *state_;
    const bool fromTask = State::current == &s;
    std::list<State::Worker> taken;
    {
        std::unique_lock lock(s.mu);
        s.stopping = true;
        s.stop.request_stop();
        s.wake.notify_all();
        const std::size_t self = fromTask ? 1 : 0;
        s.changed.wait(lock, [&] { return s.unfinished <= self && s.alive <= self; });
        // A task that stops its own group cannot wait for its own worker: that one stays listed
        // (it marks itself finished there) and is let go to end on its own.
        for (auto it = s.workers.begin(); it != s.workers.end();) {
            auto next = std::next(it);
            if (it->thread.get_id() == std::this_thread::get_id()) it->thread.detach();
            else taken.splice(taken.end(), s.workers, it);
            it = next;
        }
        s.stopping = false;
        s.stop = std::stop_source();
    }
    for (auto& w : taken)
        if (w.thread.joinable()) w.thread.join();
}

std::size_t TaskGroup::running() {
    std::lock_guard lock(state_->mu);
    return state_->unfinished;
}

std::size_t TaskGroup::workers() {
    std::lock_guard lock(state_->mu);
    return state_->alive;
}

bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
}

}  // namespace virerud
