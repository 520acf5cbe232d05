#pragma once
// The lane's core on a manual loop for tests: the loop runs when the test says, and the
// workers' jobs wait until the test runs them on its own thread.

#include "lane/Core.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace virerud::lane {

// A manual loop with its workers' jobs kept until the test runs them.
struct ManualCore {
    LaneLoop loop{LaneLoop::kManual};
    std::mutex mu;
    std::vector<std::function<void()>> jobs;
    bool refuse = false;
    Core core{loop,
              [this](std::function<void()> job) {
                  std::lock_guard lock(mu);
                  if (refuse) return false;
                  jobs.push_back(std::move(job));
                  return true;
              },
              [this] { Settle(); }};

    void Settle() {
        for (;;) {
            loop.RunPending();
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(mu);
                now.swap(jobs);
            }
            if (now.empty()) return;
            for (auto& job : now) job();
        }
    }
};

}  // namespace virerud::lane
