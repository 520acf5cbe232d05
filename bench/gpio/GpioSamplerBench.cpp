// Runs the GPIO sampler over a simulated board file and prints how steady its period is and how
// soon a level change reaches its handler. Prints figures only; it judges nothing.
//
//   gpio_sampler_bench [seconds]   (default 20: about 200 samples)

#include "common/TaskGroup.hpp"
#include "global/Global.hpp"
#include "gpio/GpioHandler.hpp"
#include "platform/gpio/SimGpio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using virerud::platform::gpio::GpioBackend;
using virerud::platform::gpio::SimGpio;

// These two pins go into the pinout and are also what TimedBackend compares against, so its stamps
// belong to the loops whose handlers are timed.
constexpr unsigned kLoop1 = 5, kLoop2 = 6;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double mean = 0, p99 = 0, worst = 0;
    std::size_t n = 0;
};

// Works on its own copy, so sorting leaves the caller's order alone. An empty list returns zeros
// before the division and the back() call. The 99th percentile is an index cut to a whole number:
// 50 values give 49.5, so index 49, which is also the worst; the min keeps the index inside the
// list.
Stats Summarise(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    s.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))];
    s.worst = v.back();
    return s;
}

// Notes when each sample starts (its loop 1 read) and when a loop read first sees a new level.
class TimedBackend : public GpioBackend {
public:
    explicit TimedBackend(SimGpio inner) : inner_(std::move(inner)) {}
    void SetPullUp(unsigned pin) override { inner_.SetPullUp(pin); }
    void SetOutput(unsigned pin) override { inner_.SetOutput(pin); }
    void Write(unsigned pin, bool high) override { inner_.Write(pin, high); }
    bool Read(unsigned pin) override {
        const bool high = inner_.Read(pin);
        // Taken after the inner read, so the time spent reading the board file is not counted in
        // the read-to-handler delay.
        const auto now = Clock::now();
        if (pin == kLoop1) {
            std::lock_guard lock(mutex);
            sampleStarts.push_back(now);
        }
        if (pin == kLoop1 || pin == kLoop2) {
            auto& last = lastLevel[pin == kLoop1 ? 0 : 1];
            if (last != high) {
                last = high;
                // Stored before the level is returned, so a handler started because of this read
                // finds the stamp of its own edge.
                changeSeen[pin == kLoop1 ? 0 : 1].store(now.time_since_epoch().count());
            }
        }
        return high;
    }

    // Guards sampleStarts while the sampler runs; main copies the list only after joining the
    // sampler.
    std::mutex mutex;
    std::vector<Clock::time_point> sampleStarts;
    // Starts high like the bytes main writes to the board file, so the first idle read does not
    // count as a change. Index 0 is loop 1 and index 1 is loop 2, here and in changeSeen.
    std::array<bool, 2> lastLevel{true, true};
    std::array<std::atomic<Clock::rep>, 2> changeSeen{};

private:
    SimGpio inner_;
};

// Silences the lane's console log while the sampler runs; the figures go to the real stdout.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        // Earlier buffered text must leave while the descriptor still points at the real stdout.
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        // Flushed before the descriptor is restored, so log text still in the buffer goes to
        // /dev/null and not among the figures.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

}  // namespace

int main(int argc, char** argv) {
    // Shorter runs are raised to 11 s, and so is text that is no number, which atoi reads as 0.
    // The edge loop stops one second early, so it has at least 10 s.
    const int seconds = argc > 1 ? std::max(11, std::atoi(argv[1])) : 20;
    const fs::path dir = fs::temp_directory_path() / fmt::format("gpio-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::string board = (dir / "gpio").string();
    {
        std::string bytes(SimGpio::kFileSize, '\0');
        // One byte per pin, 1 for high. Both loops therefore start inactive, since the edge loop
        // below writes 0 for an active loop.
        for (unsigned p = 0; p < 64; ++p) bytes[p] = 1;
        std::ofstream(board, std::ios::binary) << bytes;
    }
    virerud::global::SetGlobalGateID(fmt::format("gpio-bench-{}", ::getpid()));

    // Baseline: the bare 100 ms pause on this machine, without any sampling work.
    std::vector<double> pauseOnly;
    {
        auto last = Clock::now();
        for (int i = 0; i < 20; ++i) {
            // A default stop token can never be asked to stop, so nothing cuts the pause short.
            virerud::SleepFor(std::stop_token{}, 100ms);
            const auto now = Clock::now();
            pauseOnly.push_back(Ms(now - last));
            last = now;
        }
    }

    // Baseline: how long a new task takes to start running here (every handler but the ticket
    // button's starts on one).
    std::vector<double> taskStart;
    for (int i = 0; i < 50; ++i) {
        std::atomic<Clock::rep> began{0};
        const auto asked = Clock::now();
        // Joined at once, so began is set before it is read and outlives the thread that writes
        // it. The figure includes creating the thread but not the join.
        std::jthread([&] { began.store(Clock::now().time_since_epoch().count()); }).join();
        taskStart.push_back(Ms(Clock::time_point{Clock::duration{began.load()}} - asked));
        std::this_thread::sleep_for(5ms);
    }

    auto sim = SimGpio::Open(board);
    if (!sim) {
        fmt::print(stderr, "cannot open the board file: {}\n", sim.error().text);
        return 1;
    }
    auto timedOwned = std::make_unique<TimedBackend>(std::move(*sim));
    // Taken before ownership moves to the handler, and usable only until handler.reset() destroys
    // the backend.
    TimedBackend& timed = *timedOwned;

    virerud::backend::Pinout pinout;
    pinout.Loop1 = kLoop1;
    pinout.Loop2 = kLoop2;
    pinout.LimitUp = 13;
    pinout.LimitDown = 19;
    pinout.Emergency = 16;
    pinout.Ticket = 12;
    pinout.Relay1 = 20;
    pinout.Relay2 = 21;
    pinout.Relay3 = 22;
    pinout.Relay4 = 23;
    pinout.Relay5 = 24;

    std::array<std::atomic<Clock::rep>, 2> written{};
    // Handlers start on tasks of their own and may overlap, so both result lists are filled under
    // this lock.
    std::mutex resultMutex;
    std::vector<double> changeToHandler, readToHandler;
    std::size_t edgesWritten = 0;
    std::vector<Clock::time_point> sampleStarts;

    {
        QuietStdout quiet;
        auto handler = virerud::gpio::NewGpioHandler(pinout, std::move(timedOwned));
        auto onHandler = [&](int loop) {
            // Read before the lock, so waiting for another handler does not count. With a write at
            // 0 ms, the read at 60 ms and the handler at 60.2 ms, the lists get 60.2 and 0.2.
            const auto now = Clock::now();
            const Clock::time_point wrote{Clock::duration{written[loop].load()}};
            const Clock::time_point seen{Clock::duration{timed.changeSeen[loop].load()}};
            std::lock_guard lock(resultMutex);
            changeToHandler.push_back(Ms(now - wrote));
            readToHandler.push_back(Ms(now - seen));
        };
        // Fall and rise can share one stamp per loop: changes of the same loop are scheduled at
        // least 700 - 99 = 601 ms apart, so a handler has that long to read its stamp before the
        // next write replaces it.
        handler->onLoop1FallHandler = [&] { onHandler(0); };
        handler->onLoop1RiseHandler = [&] { onHandler(0); };
        handler->onLoop2FallHandler = [&] { onHandler(1); };
        handler->onLoop2RiseHandler = [&] { onHandler(1); };
        handler->onIndicatorHandler = [](bool, bool, bool, bool, bool, bool) {};

        std::jthread sampler([&](std::stop_token st) { handler->Run(st); });

        // Each loop changes every 700 ms (so each handler is due again after 1.4 s, well past its
        // window), the two loops 350 ms apart, each change at a random phase of the sample period.
        // The first comes after the windows that open with the sampler.
        const int fd = ::open(board.c_str(), O_WRONLY);
        // The fixed seed repeats the same jitter sequence from run to run, so runs can be
        // compared.
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> jitter(0, 99);
        const auto start = Clock::now();
        std::array<bool, 2> active{false, false};
        // The time is checked before the sleep, so the last edge may fall just past the limit.
        // With 20 s the limit is 19 s: step 50 lands at 18.7 s plus jitter, step 51 still runs at
        // about 19.05 s, and 52 edges are written.
        for (int step = 0; Clock::now() - start < std::chrono::seconds(seconds) - 1s; ++step) {
            // Deadlines count from start, not from the previous edge, so a late wake-up does not
            // shift the later ones. Step 3 is due at 1050 + 1200 = 2250 ms plus up to 99 ms of
            // jitter.
            std::this_thread::sleep_until(start + step * 350ms + std::chrono::milliseconds(jitter(random)) + 1200ms);
            const int loop = step % 2;
            active[loop] = !active[loop];
            const unsigned char level = active[loop] ? 0 : 1;
            // Stamped before the write: the sampler may see the new level at once, and its handler
            // must not find the previous edge's time.
            written[loop].store(Clock::now().time_since_epoch().count());
            // The pin number is the offset of its byte in the board file.
            [[maybe_unused]] const ssize_t n = ::pwrite(fd, &level, 1, loop == 0 ? kLoop1 : kLoop2);
            ++edgesWritten;
        }
        ::close(fd);
        // Leaves the last edge about three sample periods to be read and handled before the
        // sampler is stopped.
        std::this_thread::sleep_for(300ms);
        sampler.request_stop();
        sampler.join();
        // The log's path comes from the handler, so it is built before the reset; the file is
        // removed after it.
        const auto logFile = fs::path(handler->logger().path()) / handler->logger().fileName();
        sampleStarts = timed.sampleStarts;  // the backend goes with the handler
        handler.reset();
        fs::remove(logFile);
    }
    fs::remove_all(dir);

    std::vector<double> periods;
    // Starting at 1 pairs each sample with the one before: 200 samples give 199 periods, which is
    // why the report prints period.n + 1.
    for (std::size_t i = 1; i < sampleStarts.size(); ++i) periods.push_back(Ms(sampleStarts[i] - sampleStarts[i - 1]));

    const Stats task = Summarise(taskStart);
    const Stats base = Summarise(pauseOnly), period = Summarise(periods), change = Summarise(changeToHandler),
                overhead = Summarise(readToHandler);
    fmt::print("GPIO sampler over a simulated board file, {} s\n", seconds);
    fmt::print("  baseline 100 ms pause alone:   mean {:8.3f} ms  worst {:8.3f} ms  ({} pauses)\n", base.mean,
               base.worst, base.n);
    fmt::print("  baseline new task start:       mean {:8.3f} ms  p99   {:8.3f} ms  ({} tasks)\n", task.mean, task.p99,
               task.n);
    fmt::print("  sampler period:                mean {:8.3f} ms  worst {:8.3f} ms  ({} samples)\n", period.mean,
               period.worst, period.n + 1);
    // Fewer handler runs than edges means that some changes never reached a handler.
    fmt::print("  level change -> handler start: mean {:8.3f} ms  p99   {:8.3f} ms  ({} of {} edges)\n", change.mean,
               change.p99, change.n, edgesWritten);
    fmt::print("  sample read  -> handler start: mean {:8.3f} ms  p99   {:8.3f} ms  worst {:.3f} ms\n", overhead.mean,
               overhead.p99, overhead.worst);
    fmt::print("targets: mean period within 2 ms of 100 ms (now {:+.3f} ms); "
               "sample read -> handler start under 1 ms at p99\n",
               period.mean - 100.0);
    fmt::print("(a change waits for the next sample, so change -> handler is about half a period on average)\n");
    return 0;
}
