// The sampler as the lane runs it, the relays and opening the GPIO.

#include "gpio/GpioFixture.hpp"
#include "lane/ManualCore.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <future>
#include <mutex>
#include <tuple>
#include <vector>

namespace gpiotest {
namespace {


TEST_F(GpioFixture, StartConfiguresInputsAndHoldsRelaysLow) {
    PutByte(64 + kRelay3, 1);  // left high by whatever ran before
    Build();
    for (unsigned p : {kLoop1, kLoop2, kLimitUp, kLimitDown, kEmergency, kTicket}) {
        EXPECT_EQ(Byte(192 + p), 2) << "pull-up on " << p;
        EXPECT_EQ(Byte(128 + p), 0) << "input " << p;
    }
    for (unsigned p : {kRelay1, kRelay2, kRelay3, kRelay4, kRelay5}) {
        EXPECT_EQ(Byte(128 + p), 1) << "output " << p;
        EXPECT_EQ(Output(p), 0) << "low " << p;
    }
}

// Recorded order of pin operations at start.
class RecordingBackend : public virerud::platform::gpio::GpioBackend {
public:
    explicit RecordingBackend(std::vector<std::string>& ops) : ops_(ops) {}
    void SetPullUp(unsigned pin) override { ops_.push_back("up " + std::to_string(pin)); }
    void SetOutput(unsigned pin) override { ops_.push_back("out " + std::to_string(pin)); }
    void Write(unsigned pin, bool high) override { ops_.push_back((high ? "high " : "low ") + std::to_string(pin)); }
    bool Read(unsigned) override { return true; }

private:
    std::vector<std::string>& ops_;
};

TEST_F(GpioFixture, StartOrderAndUnusablePinNumbers) {
    std::vector<std::string> ops;
    auto pinout = LanePinout();
    pinout.Relay5 = 256 + kRelay1;  // must not wrap onto relay 1
    handler = virerud::gpio::NewGpioHandler(pinout, std::make_unique<RecordingBackend>(ops));
    const std::vector<std::string> want{
        "up 16", "up 12", "up 5", "up 6", "up 19", "up 13",               // help, ticket, loops, limits
        "out 20", "out 21", "out 22", "out 23", "out 255",                // relays 1..5
        "low 20", "low 21", "low 22", "low 23", "low 255",
    };
    EXPECT_EQ(ops, want);
    const std::string log = TakeLog();
    EXPECT_TRUE(Has(log, kError, "invalid pin number 276 for relay 5, pin not used")) << log;
    EXPECT_TRUE(Has(log, kInfo, "RPI pin begun"));
    EXPECT_LT(log.find("invalid pin"), log.find("RPI pin begun"));
}

// Pulses run on their own tasks; a second open overlapping the first ends with the first.
TEST_F(GpioFixture, RelayPulses) {
    Build();
    handler->SetRelayOpenDuration(600);
    handler->SetRelayCloseDuration(200);
    const auto t0 = std::chrono::steady_clock::now();
    handler->OpenGate();
    EXPECT_TRUE(Eventually([&] { return Output(kRelay1) == 1; }));
    std::this_thread::sleep_until(t0 + 300ms);
    handler->OpenGate();
    std::this_thread::sleep_until(t0 + 400ms);
    EXPECT_EQ(Output(kRelay1), 1);
    EXPECT_TRUE(Eventually([&] { return Output(kRelay1) == 0; }));
    const auto firstEnd = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(firstEnd, 850ms) << "relay 1 must drop when the first pulse ends, not the second (at 900 ms)";
    EXPECT_TRUE(Has(TakeLog(), kInfo, "Open gate."));
    EXPECT_EQ(Output(kRelay2), 0);
    EXPECT_EQ(Output(kRelay3), 0);
    EXPECT_EQ(Output(kRelay5), 0);
}

// The barrier is never told to open and close at once: each command drops the other's relay
// first, and the pulse it cut short leaves the relay alone when its time is up.
TEST_F(GpioFixture, OpenAndCloseRelaysAreNeverHighTogether) {
    // Every relay write in the order the board gets them.
    struct Recording : virerud::platform::gpio::GpioBackend {
        std::unique_ptr<GpioBackend> board;
        std::mutex mu;
        bool high1 = false, high2 = false, together = false;  // guarded by mu
        void SetPullUp(unsigned pin) override { board->SetPullUp(pin); }
        void SetOutput(unsigned pin) override { board->SetOutput(pin); }
        bool Read(unsigned pin) override { return board->Read(pin); }
        void Write(unsigned pin, bool high) override {
            std::lock_guard lock(mu);
            if (pin == kRelay1) high1 = high;
            if (pin == kRelay2) high2 = high;
            together = together || (high1 && high2);
            board->Write(pin, high);
        }
    };
    auto sim = virerud::platform::gpio::SimGpio::Open(boardPath);
    ASSERT_TRUE(sim.has_value()) << sim.error().text;
    auto recording = std::make_unique<Recording>();
    recording->board = std::make_unique<virerud::platform::gpio::SimGpio>(std::move(*sim));
    Recording& writes = *recording;
    handler = virerud::gpio::NewGpioHandler(LanePinout(), std::move(recording));
    TakeLog();
    handler->SetRelayOpenDuration(1000);
    handler->SetRelayCloseDuration(600);

    const auto t0 = std::chrono::steady_clock::now();
    handler->OpenGate();
    ASSERT_TRUE(Eventually([&] { return Output(kRelay1) == 1; }));
    std::this_thread::sleep_until(t0 + 300ms);
    handler->CloseGate();  // cuts the open pulse short
    std::this_thread::sleep_until(t0 + 400ms);
    EXPECT_EQ(Output(kRelay1), 0);
    EXPECT_EQ(Output(kRelay2), 1);
    handler->OpenGate();  // a re-open ends the close first
    std::this_thread::sleep_until(t0 + 1150ms);  // past the first open's time, within the second's
    EXPECT_EQ(Output(kRelay2), 0);
    EXPECT_EQ(Output(kRelay1), 1) << "the pulse cut short dropped the re-open";
    EXPECT_TRUE(Eventually([&] { return Output(kRelay1) == 0; }));
    {
        std::lock_guard lock(writes.mu);
        EXPECT_FALSE(writes.together);
    }
    const std::string log = TakeLog();
    EXPECT_TRUE(Has(log, kInfo, "Open gate."));
    EXPECT_TRUE(Has(log, kInfo, "Close gate."));
}

// Destroying the handler mid-pulse must not leave the barrier motor energised.
TEST_F(GpioFixture, TeardownMidPulseDropsTheRelay) {
    Build();
    handler->SetRelayOpenDuration(60000);
    handler->OpenGate();
    ASSERT_TRUE(Eventually([&] { return Output(kRelay1) == 1; }));
    handler.reset();
    EXPECT_EQ(Output(kRelay1), 0);
}

TEST_F(GpioFixture, LimitStatesAreReadWhenAsked) {
    Build();
    EXPECT_FALSE(handler->GetLimitDownState());
    Drive(kLimitDown, true);
    EXPECT_TRUE(handler->GetLimitDownState());  // no sample needed
    EXPECT_FALSE(handler->GetLimitUpState());
    Drive(kLimitUp, true);
    EXPECT_TRUE(handler->GetLimitUpState());
    EXPECT_FALSE(handler->GetLoop2State());
    handler->SetLoop2CvState(true);
    EXPECT_TRUE(handler->GetLoop2State());
}

// The ticket handler runs on the sampler's task: while it runs nothing is sampled, and a change
// made meanwhile is dispatched at the first sample after it returns.
TEST_F(GpioFixture, TicketHandlerHoldsTheSampler) {
    Build();
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future();
    std::atomic<int> loop2Calls{0};
    handler->onTicketButtonHandler = [&] {
        entered.set_value();
        releaseFuture.wait();
    };
    handler->onLoop2FallHandler = [&] { ++loop2Calls; };
    handler->SetLoop1CvState(true);
    handler->SetSamplerTiming({20ms, 5000ms});

    // Every reading of the clock is two seconds after the last, so no window refuses anything.
    handler->SetClock([this, calls = std::int64_t{0}]() mutable { return base + std::chrono::seconds(2 * ++calls); });
    std::jthread sampler([&](std::stop_token st) { handler->Run(st); });
    Drive(kTicket, true);
    ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

    Drive(kLoop2, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(handler->value.loop2.load());
    EXPECT_EQ(loop2Calls.load(), 0);

    release.set_value();
    EXPECT_TRUE(Eventually([&] { return loop2Calls.load() == 1; }));
    EXPECT_TRUE(handler->GetLoop2State());
    sampler.request_stop();
    sampler.join();
    EXPECT_TRUE(Has(TakeLog(), kInfo, "loop 2 detected"));
}

// The indicator gets the six levels on every change and periodically without one.
TEST_F(GpioFixture, IndicatorReportsLevelsInOrder) {
    using Report = std::tuple<bool, bool, bool, bool, bool, bool>;
    Build();
    std::mutex m;
    std::vector<Report> reports;
    handler->onIndicatorHandler = [&](bool l1, bool l2, bool help, bool ticket, bool top, bool down) {
        std::lock_guard lock(m);
        reports.emplace_back(l1, l2, help, ticket, top, down);
    };
    auto count = [&] {
        std::lock_guard lock(m);
        return reports.size();
    };
    handler->SetSamplerTiming({20ms, 300ms});
    std::jthread sampler([&](std::stop_token st) { handler->Run(st); });

    struct Case { unsigned pin; Report want; };
    const Case cases[] = {
        {kLoop1, {true, false, false, false, false, false}},
        {kLoop2, {false, true, false, false, false, false}},
        {kEmergency, {false, false, true, false, false, false}},
        {kTicket, {false, false, false, true, false, false}},
        {kLimitUp, {false, false, false, false, true, false}},
        {kLimitDown, {false, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        const std::size_t before = count();
        Drive(c.pin, true);
        ASSERT_TRUE(Eventually([&] { return count() > before; })) << c.pin;
        {
            std::lock_guard lock(m);
            EXPECT_EQ(reports[before], c.want) << c.pin;
        }
        Drive(c.pin, false);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(m);
            return reports.back() == Report{};
        }));
    }
    // No change: the periodic report still comes.
    const std::size_t quiet = count();
    EXPECT_TRUE(Eventually([&] { return count() >= quiet + 2; }, 2000ms));
    sampler.request_stop();
}

// On the lane's loop: edges and level changes are the loop's events, a pulse ends on the loop's
// clock, and a slow indicator report lets at most one wait, with the latest levels.
TEST_F(GpioFixture, OnTheLoopEdgesArriveAsEventsPulsesEndOnItsClockAndReportsCoalesce) {
    using Report = std::tuple<bool, bool, bool, bool, bool, bool>;
    Build();
    virerud::lane::LaneLoop loop(virerud::lane::LaneLoop::kManual);
    std::vector<std::function<void()>> io;  // the I/O workers' queue, run by hand
    handler->UseLoop(loop, [&](std::function<void()> job) {
        io.push_back(std::move(job));
        return true;
    });
    std::vector<std::string> events;
    std::vector<Report> reports;
    handler->onLoop1FallHandler = [&] { events.push_back("loop 1 fall"); };
    handler->onLevelsChanged = [&] { events.push_back(handler->GetLoop2State() ? "levels, loop 2" : "levels"); };
    handler->onIndicatorHandler = [&](bool l1, bool l2, bool help, bool ticket, bool top, bool down) {
        reports.emplace_back(l1, l2, help, ticket, top, down);
    };
    handler->StartSampling();
    At(2000);
    Drive(kLoop1, true);
    handler->Sample();
    EXPECT_TRUE(events.empty()) << "ran on the sampler";
    loop.RunPending();
    EXPECT_EQ(events, (std::vector<std::string>{"levels", "loop 1 fall"}));
    // Loop 2 chatters while the first report waits for its turn: it goes out once, with the
    // latest levels.
    for (int i = 0; i < 6; ++i) {
        Drive(kLoop2, i % 2 == 0);
        handler->Sample();
    }
    EXPECT_EQ(io.size(), 1u);
    io.front()();
    EXPECT_EQ(reports, (std::vector<Report>{{true, false, false, false, false, false}}));
    Drive(kLoop2, true);
    handler->Sample();
    ASSERT_EQ(io.size(), 2u);
    io.back()();
    EXPECT_EQ(reports.back(), (Report{true, true, false, false, false, false}));
    // The relay goes up at once and down when the loop's clock reaches its end.
    handler->OpenGate();
    EXPECT_EQ(Output(kRelay1), 1);
    loop.Advance(499ms);
    EXPECT_EQ(Output(kRelay1), 1);
    loop.Advance(1ms);
    EXPECT_EQ(Output(kRelay1), 0);
}

// On the loop the ticket handler runs on the I/O workers: sampling goes on meanwhile, a press
// while it runs is a repeat, and the window counts from its end.
TEST_F(GpioFixture, OnTheLoopTheTicketHandlerLeavesTheSamplerRunning) {
    Build();
    virerud::lane::LaneLoop loop(virerud::lane::LaneLoop::kManual);
    std::vector<std::function<void()>> io;
    handler->UseLoop(loop, [&](std::function<void()> job) {
        io.push_back(std::move(job));
        return true;
    });
    int tickets = 0, loop2 = 0;
    handler->onTicketButtonHandler = [&] { ++tickets; };
    handler->onLoop2FallHandler = [&] { ++loop2; };
    handler->StartSampling();
    const auto press = [&](std::int64_t at) { PressTicket(at); };
    Drive(kLoop1, true);
    At(1500);
    handler->Sample();
    TakeLog();
    press(2000);
    ASSERT_EQ(io.size(), 1u);  // handed off, not run on the sampler
    Drive(kLoop2, true);       // seen while the ticket's entry is still being registered
    handler->Sample();
    loop.RunPending();
    EXPECT_EQ(loop2, 1);
    press(3500);  // the first still runs: a repeat
    EXPECT_TRUE(Has(TakeLog(), kError, "too many ticket button detection"));
    At(4000);
    io.front()();  // returns at 4000: the window counts from here
    io.clear();
    EXPECT_EQ(tickets, 1);
    press(4800);
    EXPECT_TRUE(io.empty());
    EXPECT_TRUE(Has(TakeLog(), kError, "too many ticket button detection"));
    press(5100);
    ASSERT_EQ(io.size(), 1u);
    io.front()();
    EXPECT_EQ(tickets, 2);
}

// The ticket entry's flow, as the lane runs it: its registration on the I/O workers.
virerud::lane::Co<> TicketFlow(virerud::lane::Core& core, int& registered, std::function<void()> ended) {
    (void)co_await core.Io([&registered] { ++registered; });
    ended();
}

// With its flow, the ticket button holds no worker: the flow runs on the loop (its own work
// alone waits for a worker), a press while it runs is a repeat, and the window counts from its end.
TEST_F(GpioFixture, OnTheLoopTheTicketFlowRunsThereAndItsWindowCountsFromItsEnd) {
    Build();
    virerud::lane::ManualCore m;
    handler->UseLoop(m.loop, m.core.io());
    int registered = 0, ended = 0;
    handler->onTicketButtonFlow = [&](std::function<void()> end) {
        return m.core.Spawn(TicketFlow(m.core, registered, [&ended, end] {
            ++ended;
            end();
        }));
    };
    handler->StartSampling();
    const auto press = [&](std::int64_t at) {
        PressTicket(at);
        m.loop.RunPending();
    };
    Drive(kLoop1, true);
    At(1500);
    handler->Sample();
    TakeLog();
    press(2000);
    EXPECT_EQ(m.jobs.size(), 1u);  // the flow's registration, nothing waiting for the flow
    press(3500);                   // the flow still runs: a repeat
    EXPECT_TRUE(Has(TakeLog(), kError, "too many ticket button detection"));
    At(4000);
    m.Settle();  // the registration returns and the flow ends at 4000
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(ended, 1);
    press(4800);
    EXPECT_TRUE(m.jobs.empty());
    EXPECT_TRUE(Has(TakeLog(), kError, "too many ticket button detection"));
    press(5100);
    m.Settle();
    EXPECT_EQ(registered, 2);
    EXPECT_EQ(ended, 2);

    // A flow the loop does not take leaves the button free for the next press.
    handler->onTicketButtonFlow = [](std::function<void()>) { return false; };
    press(7000);
    handler->onTicketButtonFlow = [&](std::function<void()> end) {
        return m.core.Spawn(TicketFlow(m.core, registered, std::move(end)));
    };
    press(8200);
    m.Settle();
    EXPECT_EQ(registered, 3);
}

using GpioOpenDeathTest = GpioFixture;

TEST_F(GpioOpenDeathTest, MissingGpioMemoryEndsTheProcess) {
    // Forked before any task exists, so the child writes the log file this test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string missing = (dir / "no-board").string();
    EXPECT_EXIT(virerud::gpio::NewGpioHandler(LanePinout(), "sim:" + missing), ::testing::ExitedWithCode(1), "");

    Build();  // the same log file the dying process wrote
    logSeen = 0;
    const std::string log = TakeLog();
    EXPECT_TRUE(Has(log, kError, "open " + missing + ": No such file or directory")) << log;
}

}  // namespace
}  // namespace gpiotest
