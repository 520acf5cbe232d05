#include "control/RecordsThread.hpp"

#include "lane/LaneLoop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace virerud::control {
namespace {

// A running loop, and I/O workers that each take one job on a thread of their own.
struct RecordsThreadFixture : ::testing::Test {
    lane::LaneLoop loop;
    std::mutex mu;
    std::vector<std::jthread> workers;  // guarded by mu
    lane::Core core{loop, [this](std::function<void()> job) {
                        std::lock_guard lock(mu);
                        workers.emplace_back(std::move(job));
                        return true;
                    }};
    RecordsThread records;

    void TearDown() override {
        loop.Stop();
        std::lock_guard lock(mu);
        workers.clear();
    }
};

struct Seen {
    std::thread::id viaWorker, onLoop, loopThread;
};

// A flow that records once through an I/O worker and once straight from the loop.
lane::Co<> Record(lane::Core* core, RecordsThread* records, Seen* seen) {
    auto viaWorker = co_await core->Io([core, records] {
        return records->Do([] { return std::this_thread::get_id(); }, *core);
    });
    if (viaWorker) seen->viaWorker = *viaWorker;
    seen->onLoop = records->Do([] { return std::this_thread::get_id(); }, *core);
    seen->loopThread = std::this_thread::get_id();
}

TEST_F(RecordsThreadFixture, AFlowsRecordStepsRunOnTheThreadWaitingForItAndNeverMakeTheLoopWait) {
    Seen seen;
    records.Serve(core, Record(&core, &records, &seen));
    // Asked on a worker: done by the waiting thread, where the money files' calls were proven.
    EXPECT_EQ(seen.viaWorker, std::this_thread::get_id());
    // Asked on the loop: done there, since the waiting thread may be waiting for the loop.
    EXPECT_EQ(seen.onLoop, seen.loopThread);
    EXPECT_NE(seen.loopThread, std::this_thread::get_id());

    // Nobody waiting for a flow: a step runs on the caller's thread.
    std::thread::id ranOn;
    std::jthread([&] { ranOn = records.Do([] { return std::this_thread::get_id(); }, core); }).join();
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_F(RecordsThreadFixture, AFlowTheLoopNoLongerRunsEndsTheWait) {
    loop.Stop();
    Seen seen;
    records.Serve(core, Record(&core, &records, &seen));  // returns: the flow was let go
    EXPECT_EQ(seen.viaWorker, std::thread::id{});
}

}  // namespace
}  // namespace virerud::control
