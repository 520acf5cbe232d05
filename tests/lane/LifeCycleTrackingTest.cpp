/*
 * Checks how LifeCycleTracking makes a tracking code, reports numbered steps to a sender handler
 * and clears itself after step five. Since sending happens on other tasks, SenderSpy collects the
 * calls under a mutex and Await blocks until enough have come. A tracker is declared after the
 * objects its sender refers to, so it is destroyed before them. The tracker also serves as the
 * lock for its own fields, which tests take with scoped_lock when they read state after reports.
 */
#include "lane/LifeCycleTracking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using virerud::lane::LifeCycleTracking;
using virerud::lane::TrackingStep;
namespace lane = virerud::lane;

namespace {

using Sent = std::array<std::string, 5>;

// Collects what the sender was called with; sending runs on tasks of its own.
class SenderSpy {
public:
    lane::TrackingSender Sender() {
        return [this](std::string id, std::string gate, std::string code, std::string order, std::string desc)
                   -> virerud::Result<> {
            std::lock_guard lock(mu_);
            // The order of the five values matters: tests index them, with the code at 2, the step
            // number at 3 and the description at 4.
            sent_.push_back({id, gate, code, order, desc});
            cv_.notify_all();
            return {};
        };
    }
    // Waits for n calls and returns them ordered by step.
    std::vector<Sent> Await(std::size_t n) {
        std::unique_lock lock(mu_);
        // Gives up after five seconds and returns what has come, so callers check the size before
        // they index.
        cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
        auto out = sent_;
        std::ranges::sort(out, {}, [](const Sent& s) { return std::stoi(s[3]); });
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

TEST(LifeCycleTracking, DurationText) {
    struct Case {
        std::chrono::seconds elapsed;
        const char* text;
    };
    // Whole minutes count and spare seconds are dropped: 90061 is 86400 + 3600 + 60 + 1, giving
    // one of each unit. Larger units that are zero are left out, but once a unit is shown the
    // smaller ones follow even at 0, as 86400 shows.
    for (const Case c : {Case{59s, "0 menit"}, Case{3660s, "1 jam 1 menit"}, Case{90061s, "1 hari 1 jam 1 menit"},
                         Case{86400s, "1 hari 0 jam 0 menit"}, Case{7200s, "2 jam 0 menit"}}) {
        LifeCycleTracking t;
        t.TimeIn = LifeCycleTracking::Clock::now();
        t.TimeOut = t.TimeIn + c.elapsed;
        EXPECT_EQ(t.GetDuration(), c.text) << c.elapsed.count();
    }
}

TEST(LifeCycleTracking, SenderGetsTheFiveValuesOfEachStep) {
    SenderSpy spy;
    LifeCycleTracking t;
    t.GateId = "G1";
    t.LocationId = "17";
    t.SetSenderHandler(spy.Sender());
    std::vector<std::string> handed;
    t.SetTrackingCodeHandler([&](const std::string& code) { handed.push_back(code); });

    const std::string code = t.GenerateTrackingCode();
    EXPECT_TRUE(std::regex_match(code, std::regex("17G1[a-zA-Z0-9]{20}"))) << code;
    EXPECT_EQ(handed, std::vector<std::string>{code});
    // This second call replaces the first code, and the handler gets it too, so handed.back() is
    // the code the report must carry.
    EXPECT_NE(t.GenerateTrackingCode(), code);

    t.ReportStep(lane::TrackingStep::PlateRecognised, "424");
    const auto sent = spy.Await(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Sent{"", "G1", handed.back(), "1", "424"}));
}

struct StepCase {
    const char* name;
    std::vector<int> steps;
    const char* lastDescription;
};

TEST(LifeCycleTracking, StepFiveReportsDurationAndAnomalyThenClears) {
    for (const StepCase& c : {StepCase{"all five", {1, 2, 3, 4, 5}, "duration: 0 menit, anomaly: false"},
                              StepCase{"top limit skipped", {1, 2, 4, 5}, "duration: 0 menit, anomaly: true"},
                              StepCase{"only loop 2", {4, 5}, "duration: 0 menit, anomaly: true"}}) {
        SenderSpy spy;
        LifeCycleTracking t;
        t.GateId = "G1";
        t.LocationId = "3";
        t.SetSenderHandler(spy.Sender());
        if (c.steps.front() == 1) t.GenerateTrackingCode();
        // The text passed with step 5 must not be sent: the duration and anomaly replace it. The
        // anomaly is true in the two rows that lack some of steps 1 to 4.
        for (int step : c.steps) t.ReportStep(static_cast<TrackingStep>(step), step == 5 ? "ignored" : "");

        const auto sent = spy.Await(c.steps.size());
        ASSERT_EQ(sent.size(), c.steps.size()) << c.name;
        EXPECT_EQ(sent.back()[4], c.lastDescription) << c.name;
        // One code for the whole cycle, also when step 4 had to start it.
        for (const auto& s : sent) EXPECT_EQ(s[2], sent.front()[2]) << c.name;
        EXPECT_TRUE(std::regex_match(sent.back()[2], std::regex("3G1[a-zA-Z0-9]{20}"))) << c.name;

        std::scoped_lock lock(t);
        EXPECT_EQ(t.Order, 0) << c.name;
        EXPECT_EQ(t.TrackingCode, "") << c.name;
        EXPECT_EQ(t.OrderBool, (std::array<bool, 5>{})) << c.name;
        EXPECT_EQ(t.GateId, "G1") << c.name;
    }
}

TEST(LifeCycleTracking, ResetKeepsIdentity) {
    LifeCycleTracking t;
    t.GateId = "G1";
    t.LocationId = "3";
    t.TrackingId = "tid";
    t.GenerateTrackingCode();
    {
        std::scoped_lock lock(t);
        t.Order = 2;
        t.OrderBool = {true, true, false, false, false};
        t.Description = "x";
        t.TimeOut = LifeCycleTracking::Clock::now();
    }
    t.Reset();
    EXPECT_EQ(t.TimeIn, LifeCycleTracking::Clock::time_point{});
    EXPECT_EQ(t.TimeOut, LifeCycleTracking::Clock::time_point{});
    EXPECT_EQ(t.TrackingCode, "");
    EXPECT_EQ(t.Description, "");
    EXPECT_EQ(t.Order, 0);
    EXPECT_EQ(t.OrderBool, (std::array<bool, 5>{}));
    EXPECT_EQ(t.GateId, "G1");
    EXPECT_EQ(t.LocationId, "3");
    EXPECT_EQ(t.TrackingId, "tid");
}

TEST(LifeCycleTracking, WithoutSenderOnlyWarns) {
    LifeCycleTracking t;
    t.GenerateTrackingCode();
    ::testing::internal::CaptureStdout();
    t.ReportStep(lane::TrackingStep::TransactionDone);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WARN ] [CONFIG ]: Tracking Handler is Nil"), std::string::npos) << out;
    std::scoped_lock lock(t);
    // The step still counts with no sender: Order has moved to 2.
    EXPECT_EQ(t.Order, 2);
}

}  // namespace

namespace {

// A back end that stops answering holds a bounded number of reports; the rest are let go.
TEST(LifeCycleTrackingTest, ReportsWaitingForAnUnansweringBackEndAreBounded) {
    std::mutex mu;
    std::condition_variable cv;
    bool answering = false;
    std::size_t calls = 0;
    {
        LifeCycleTracking t;
        t.GateId = "G1";
        t.SetSenderHandler([&](std::string, std::string, std::string, std::string, std::string) -> virerud::Result<> {
            std::unique_lock lock(mu);
            ++calls;
            // Waiting releases mu, so further sends can enter and be counted while none has
            // finished.
            cv.wait(lock, [&] { return answering; });
            return {};
        });
        // All 500 calls must return although no send can finish yet; a call that waited for room
        // would hang here, since answering is set only after the loop.
        for (int i = 0; i < 500; ++i) t.ReportStep(TrackingStep::PlateRecognised);
        {
            // Has to come before the block ends: the tracker's destructor waits for the sends it
            // took, and they wait for this flag.
            std::lock_guard lock(mu);
            answering = true;
        }
        cv.notify_all();
    }  // every report taken has been sent
    EXPECT_GT(calls, 0u);
    EXPECT_LT(calls, 100u);
}

}  // namespace
