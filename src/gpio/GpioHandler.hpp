#pragma once
// The lane's wiring: two vehicle loops, the barrier's limit switches, the ticket and help buttons
// (all inputs active low) and five relays. One task samples the inputs every 100 ms, turns level
// changes into edges, refuses bounces and repeats with fixed windows and hands each accepted edge
// to the callback the controller registered for it.

#include "backend/GateParameters.hpp"
#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "lane/LaneLoop.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/gpio/GpioBackend.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace virerud::gpio {

// BCM pin numbers.
struct GpioPin {
    std::uint8_t ticketPin = 0;
    std::uint8_t loop1Pin = 0;
    std::uint8_t loop2Pin = 0;
    std::uint8_t relay1Pin = 0;
    std::uint8_t relay2Pin = 0;
    std::uint8_t relay3Pin = 0;
    std::uint8_t relay4Pin = 0;
    std::uint8_t relay5Pin = 0;
    std::uint8_t emergencyPin = 0;
    std::uint8_t limitUp = 0;
    std::uint8_t limitDown = 0;
};

// Levels (true = active) and the edges found at the last sample. Written by the sampler, read by
// other tasks; the overrides are written by other components.
struct GpioValue {
    std::atomic<bool> loop1{false};
    std::atomic<bool> loop1CV{false};
    std::atomic<bool> loop1Fall{false};
    std::atomic<bool> loop1Rise{false};
    std::atomic<bool> loop2{false};
    std::atomic<bool> loop2CV{false};
    std::atomic<bool> loop2Fall{false};
    std::atomic<bool> loop2Rise{false};
    std::atomic<bool> limitDownFall{false};
    std::atomic<bool> limitDownRise{false};
    std::atomic<bool> limitTopFall{false};
    std::atomic<bool> limitTopRise{false};
    std::atomic<bool> ticket{false};
    std::atomic<bool> emergency{false};
};

class GpioHandler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Handler = std::function<void()>;
    // loop 1, loop 2, help button, ticket button, limit top, limit down.
    using IndicatorHandler = std::function<void(bool, bool, bool, bool, bool, bool)>;

    // The sampler's pauses. Only tests and benchmarks change them.
    struct SamplerTiming {
        std::chrono::milliseconds samplePause{100};
        std::chrono::milliseconds indicatorPeriod{5000};
    };

    // Configures the pins on an open backend: pull-ups on the inputs, relays as outputs, low.
    GpioHandler(const backend::Pinout& pinout, std::unique_ptr<platform::gpio::GpioBackend> backend);
    ~GpioHandler();
    GpioHandler(const GpioHandler&) = delete;
    GpioHandler& operator=(const GpioHandler&) = delete;

    GpioPin pin;
    GpioValue value;

    // Assigned by the controller before Run starts; any may stay unset.
    Handler onEmergencyButtonHandler;
    Handler onTicketButtonHandler;
    Handler onLoop1FallHandler;
    Handler onLoop1RiseHandler;
    Handler onLoop2FallHandler;
    Handler onLoop2RiseHandler;
    Handler onLimitDownFallHandler;
    Handler onLimitDownRiseHandler;
    Handler onLimitTopFallHandler;
    Handler onLimitTopRiseHandler;
    IndicatorHandler onIndicatorHandler;
    // With a loop (UseLoop): the ticket button's flow, started from the sampler with what the
    // flow calls on its end; false when it did not start. It runs on the loop instead of the
    // ticket handler on a worker, which would wait there for a flow that needs the workers. A
    // press while it runs is a repeat, and the repeat window counts from its end.
    std::function<bool(Handler ended)> onTicketButtonFlow;
    // Called after every sample whose levels changed, before its edges are dispatched: what
    // watches the barrier's end positions and loop 2 hears every change, whatever the edges'
    // windows let through. On the loop when one is in use.
    Handler onLevelsChanged;

    // The sampler. The deployed lane never stops it; a stop request ends it after the current sample.
    void Run(std::stop_token stop = {});

    // Relay pulses on tasks of their own; both return at once.
    void OpenGate();
    void CloseGate();
    // Every relay low at once, from any thread: the safe state before the process ends. No
    // relay is raised again after it, so a pulse that was due cannot energise one on the way out.
    void AllRelaysLow();
    // When the sampler last read the inputs (the epoch before its first read): a lane whose
    // sampler no longer turns is a hung lane.
    Clock::time_point LastSample() const { return Clock::time_point(Clock::duration(lastSample_.load())); }

    bool GetLoop1State() const { return value.loop1.load() || value.loop1CV.load(); }
    bool GetLoop2State() const { return value.loop2.load() || value.loop2CV.load(); }
    // Reads the limit-down switch now; true when the barrier is down.
    bool GetLimitDownState();
    // Reads the limit-up switch now; true when the barrier is fully open.
    bool GetLimitUpState();

    bool GetLoop1CvState() const { return value.loop1CV.load(); }
    void SetLoop1CvState(bool state) { value.loop1CV.store(state); }
    bool GetLoop2CvState() const { return value.loop2CV.load(); }
    void SetLoop2CvState(bool state) { value.loop2CV.store(state); }

    std::int64_t GetLoop2DebouncingTime() const { return loop2DebouncingTime.load(); }
    void SetLoop2DebouncingTime(std::int64_t ms) { loop2DebouncingTime.store(ms); }
    std::int64_t GetRelayOpenDuration() const { return relayOpenDuration.load(); }
    void SetRelayOpenDuration(std::int64_t ms) { relayOpenDuration.store(ms); }
    std::int64_t GetRelayCloseDuration() const { return relayCloseDuration.load(); }
    void SetRelayCloseDuration(std::int64_t ms) { relayCloseDuration.store(ms); }

    // The sampler's steps, for tests and benchmarks that drive it sample by sample:
    // StartSampling resets the windows and the remembered levels, Sample reads and dispatches once.
    void StartSampling();
    void Sample();
    // Replaces the clock the windows are measured with; call before sampling starts.
    void SetClock(std::function<TimePoint()> now);
    void SetSamplerTiming(SamplerTiming timing) { timing_ = timing; }
    // Starts the edge handlers, the indicator reports and the relay pulses in `tasks`, the lane's
    // own group, so that one set of idle workers serves them and the rest of the lane. Call before
    // Run starts; the owner stops and joins `tasks` (a pulse stopped early drops its relay) before
    // the handler goes.
    void UseTasks(TaskGroup& tasks) { taskGroup_ = &tasks; }
    // Runs the edge handlers on `loop` and ends relay pulses on its timers, so none of them
    // waits for a worker; indicator reports (they wait on the display and the connectivity
    // check) run through `io`, and so does the ticket button's handler (the entry's registration
    // and ticket) unless its flow runs on the loop, so sampling never pauses for a peer. Call before Run starts; `loop` and
    // `io`'s work must end before the handler goes.
    void UseLoop(lane::LaneLoop& loop, lane::Offload io) {
        loop_ = &loop;
        io_ = std::move(io);
    }
    // An indicator report of the latest levels, also when none changed: the owner's periodic
    // duty on a loop (Run starts none then).
    void ReportLatestIndicator() {
        if (onIndicatorHandler) ReportIndicator(LatestLevels());
    }
    // Handler, indicator and relay tasks still running.
    std::size_t runningTasks() { return taskGroup_->running(); }
    const logger::LoggerSync& logger() const { return log; }

private:
    // Handler kinds with a last-start time.
    enum Kind : std::size_t {
        kLoop1Fall, kLoop1Rise, kLoop2Fall, kLoop2Rise, kTicket, kEmergency,
        kLimitDownFall, kLimitDownRise, kLimitTopFall, kLimitTopRise, kKindCount
    };
    struct Levels {
        bool loop1 = false, loop2 = false, emergency = false, ticket = false, limitDown = false, limitTop = false;
        bool operator==(const Levels&) const = default;
    };
    struct Edges {
        bool loop1Fall = false, loop1Rise = false, loop2Fall = false, loop2Rise = false;
        bool limitDownFall = false, limitDownRise = false, limitTopFall = false, limitTopRise = false;
        bool ticket = false, emergency = false;
    };
    struct Rule;
    static const Rule* Rules();

    void setLedGreen();
    void setLedRed();

    bool Active(std::uint8_t p) { return !backend_->Read(p); }
    bool Within(Kind kind, std::chrono::milliseconds window) const { return now_() - lastStart_[kind] < window; }
    void Dispatch(const Edges& edges);
    // Runs one rule's checks and, when they pass, its handler; false means the sample is given up.
    bool TryStart(const Rule& rule);
    // The barrier's two command relays: 0 opens, 1 closes.
    void Pulse(int command, std::string_view text, const std::atomic<std::int64_t>& duration);
    // Raises the relay unless the relays are held low; false then.
    bool RaiseRelay(std::uint8_t relay);
    // Raises a command relay, the other one dropped first so that the barrier is never told to
    // open and close at once; the relay's count of pulses cut short so far, or nullopt while the
    // relays are held low.
    std::optional<std::uint64_t> RaiseCommandRelay(int command);
    // Ends a pulse: drops the relay unless the pulse was cut short since it was raised.
    void DropCommandRelay(int command, std::uint64_t cutsAtRaise);
    std::uint8_t CommandPin(int command) const { return command == 0 ? pin.relay1Pin : pin.relay2Pin; }
    // At most one report runs and one waits, with the latest levels: a chattering input cannot
    // pile reports up behind a slow display or connectivity check.
    void ReportIndicator(const Levels& levels);
    void RunIndicatorReports();
    Levels LatestLevels() const;
    TimePoint NextIndicatorTurn(TimePoint due) const;
    std::uint8_t PinNumber(std::int64_t number, std::string_view name);

    logger::LoggerSync log;
    std::unique_ptr<platform::gpio::GpioBackend> backend_;
    std::atomic<std::int64_t> loop2DebouncingTime{0};
    std::atomic<std::int64_t> relayOpenDuration{0};
    std::atomic<std::int64_t> relayCloseDuration{0};

    // Latest button and limit levels, read for the indicator report.
    std::atomic<bool> emergencyLevel_{false};
    std::atomic<bool> ticketLevel_{false};
    std::atomic<bool> limitDownLevel_{false};
    std::atomic<bool> limitTopLevel_{false};

    std::mutex relayMu_;  // a relay raised and the hold below are one step each
    bool relaysHeldLow_ = false;
    struct CommandRelay {
        bool high = false;
        std::uint64_t cuts = 0;  // pulses dropped early by the other command
    };
    CommandRelay commandRelays_[2];  // guarded by relayMu_
    std::atomic<Clock::rep> lastSample_{0};

    // Sampler-only state.
    Levels previous_;
    std::array<TimePoint, kKindCount> lastStart_{};
    std::function<TimePoint()> now_ = [] { return Clock::now(); };
    SamplerTiming timing_;
    lane::LaneLoop* loop_ = nullptr;
    lane::Offload io_;
    std::atomic<bool> ticketRunning_{false};           // the ticket's flow or its handler on the I/O workers
    std::atomic<Clock::rep> ticketEnded_{Clock::rep{}};  // when it last ended there
    std::mutex indicatorMu_;
    bool indicatorBusy_ = false;             // guarded by indicatorMu_
    std::optional<Levels> indicatorNext_;    // guarded by indicatorMu_

    TaskGroup* taskGroup_ = &tasks_;  // the handlers', reports' and pulses' group: the one below, or the lane's

    // Last member: its destruction stops and joins every task before the backend goes.
    TaskGroup tasks_{TaskLimits{.name = "gpio-task"}};
};

// A lane without its GPIO cannot run: logs why and ends the process with exit status 1.
[[noreturn]] void EndWithoutGpio(const virerud::Error& error);
// Opens the board's GPIO backend ("bcm:PATH" or "sim:PATH"); on failure logs the reason and ends
// the process with exit status 1.
std::unique_ptr<GpioHandler> NewGpioHandler(backend::Pinout pinout, std::string_view gpioSelection);
// The same over a backend that is already open.
std::unique_ptr<GpioHandler> NewGpioHandler(backend::Pinout pinout, std::unique_ptr<platform::gpio::GpioBackend> backend);

}  // namespace virerud::gpio
