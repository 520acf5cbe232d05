// The scanner as the controller sees it: codes on their own tasks, device failures through their
// own callback with growing pauses between attempts, and reading again after a loss.

#include "qr/Scanner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace virerud::qr {
namespace {

using namespace std::chrono_literals;

// A scripted device: hands out its reports and errors in order, then waits until stopped.
class ScriptedDevice final : public ScannerDevice {
public:
    using Step = std::variant<Report, ScannerError, std::chrono::milliseconds>;  // a pause between keys
    // The steps are taken by value and moved in, so each device owns its script and uses it up; a
    // device opened later needs a script of its own.
    explicit ScriptedDevice(std::deque<Step> steps) : steps_(std::move(steps)) {}

    // Takes the front step of the script. A report is copied out and its size returned, an error
    // comes back as the unexpected value, and a pause is slept through before recursion reads the
    // step behind it. An empty optional means the deadline came first.
    ScannerResult<std::optional<std::size_t>> ReadReport(Report& report, std::stop_token st,
                                                         Deadline deadline) override {
        using Clock = std::chrono::steady_clock;
        // A script that has run out acts like a silent device. The predicate is constantly false,
        // so the wait ends by the deadline or a stop request, and without a deadline by the stop
        // request alone.
        if (steps_.empty()) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (deadline) cv.wait_until(lock, st, *deadline, [] { return false; });
            else cv.wait(lock, st, [] { return false; });
            // Checked after either wait, so a stop request wins over a deadline that passed at the
            // same moment.
            if (st.stop_requested()) return std::unexpected(ScannerError{ScannerError::Kind::Stopped, "stopped"});
            return std::nullopt;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (auto* pause = std::get_if<std::chrono::milliseconds>(&step)) {
            const auto end = Clock::now() + *pause;
            // A deadline inside the pause splits it. With a 100 ms pause and a deadline 30 ms
            // away, the call sleeps 30 ms, puts back about 70 ms and reports nothing read; the
            // next call sleeps the rest. Rounding up keeps the whole pause from getting shorter,
            // and a remainder of zero or less ends at once.
            if (deadline && *deadline < end) {
                std::this_thread::sleep_until(*deadline);
                steps_.push_front(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
                return std::nullopt;
            }
            std::this_thread::sleep_until(end);
            return ReadReport(report, st, deadline);
        }
        if (auto* e = std::get_if<ScannerError>(&step)) return std::unexpected(*e);
        report = std::get<Report>(step);
        return kReportSize;
    }

private:
    std::deque<Step> steps_;
};

// Builds the reports for a typed text. Each character gives a report with its code and then an
// empty one, so two equal letters in a row stay apart. The closing report with code 40 has no
// empty one after it.
std::deque<ScriptedDevice::Step> Typing(const std::string& lowercase) {
    std::deque<ScriptedDevice::Step> steps;
    for (char c : lowercase) {
        // Letters count up from 4: 'a' is 4, 'r' is 4 + 17 = 21 and 'z' is 29. Any other character
        // becomes 0, which makes its report equal to the empty one.
        std::uint8_t code = c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(4 + c - 'a') : 0;
        steps.push_back(Report{0, 0, code, 0, 0, 0, 0, 0});
        steps.push_back(Report{});
    }
    steps.push_back(Report{0, 0, 40, 0, 0, 0, 0, 0});
    return steps;
}

// What the scanner told the controller, in order, with when.
struct Recorder {
    // Guards both vectors, which the callbacks fill while the test thread waits on them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> codes;
    std::vector<std::pair<ScannerError::Kind, std::chrono::steady_clock::time_point>> failures;

    // Both callbacks capture this, so the recorder has to outlive the scanner; the tests declare
    // it first for that reason.
    ScannerEvents Events() {
        return {[this](const std::string& code) {
                    std::scoped_lock lock(mu);
                    codes.push_back(code);
                    cv.notify_all();
                },
                [this](const ScannerError& e) {
                    std::scoped_lock lock(mu);
                    failures.emplace_back(e.kind, std::chrono::steady_clock::now());
                    cv.notify_all();
                }};
    }
    // The predicate runs with mu held: it may read the vectors but must not lock mu again. The
    // result is false if the predicate still fails when the limit is over.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
};

// The 40 ms and 160 ms are the first and the longest pause between attempts, which the test of
// growing pauses relies on.
ScannerTiming Quick() { return ScannerTiming{AssemblerLimits{30ms, 4096}, 40ms, 160ms}; }

TEST(Scanner, RestartIsAnOrdinaryCode) {
    Recorder rec;
    Scanner scanner([] { return ScannerResult<std::unique_ptr<ScannerDevice>>(std::make_unique<ScriptedDevice>(Typing("restart"))); },
                    rec.Events(), {}, Quick());
    std::jthread run([&](std::stop_token st) { scanner.Run(st); });
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return !r.codes.empty(); }));
    run.request_stop();
    run.join();
    EXPECT_EQ(rec.codes, std::vector<std::string>{"restart"});
    EXPECT_TRUE(rec.failures.empty());
}

TEST(Scanner, MissingDeviceIsReportedWithGrowingPauses) {
    Recorder rec;
    int opens = 0;
    Scanner scanner(
        [&] {
            ++opens;
            return ScannerResult<std::unique_ptr<ScannerDevice>>(std::unexpected(ScannerError{ScannerError::Kind::Open, "gone"}));
        },
        rec.Events(), {}, Quick());
    std::jthread run([&](std::stop_token st) { scanner.Run(st); });
    // Five failures are needed to measure four gaps between them.
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.failures.size() >= 5; }));
    run.request_stop();
    run.join();

    std::scoped_lock lock(rec.mu);
    EXPECT_EQ(static_cast<std::size_t>(opens), rec.failures.size());
    EXPECT_TRUE(rec.codes.empty());
    // Pauses of 40, 80, 160, 160 ms: never shorter than planned, and capped.
    const std::chrono::milliseconds planned[] = {40ms, 80ms, 160ms, 160ms};
    for (std::size_t i = 0; i < 4; ++i) {
        auto gap = rec.failures[i + 1].second - rec.failures[i].second;
        EXPECT_EQ(rec.failures[i].first, ScannerError::Kind::Open);
        EXPECT_GE(gap, planned[i]) << "pause " << i;
        // The lower bound is strict, while 150 ms of slack absorbs scheduling delays: the first
        // gap may be anything from 40 ms to just under 190 ms.
        EXPECT_LT(gap, planned[i] + 150ms) << "pause " << i;
    }
}

TEST(Scanner, LostDeviceIsOpenedAgainAndReadsOn) {
    Recorder rec;
    int opens = 0;
    Scanner scanner(
        [&]() -> ScannerResult<std::unique_ptr<ScannerDevice>> {
            // The first device breaks after "abc"; each later one types "def" and then stays
            // silent. A needless third opening would show up in the count of opens.
            if (++opens == 1) {
                auto steps = Typing("abc");
                steps.push_back(ScannerError{ScannerError::Kind::Read, "LIBUSB_ERROR_NO_DEVICE"});
                return std::make_unique<ScriptedDevice>(std::move(steps));
            }
            return std::make_unique<ScriptedDevice>(Typing("def"));
        },
        rec.Events(), {}, Quick());
    std::jthread run([&](std::stop_token st) { scanner.Run(st); });
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.codes.size() >= 2; }));
    run.request_stop();
    run.join();

    std::scoped_lock lock(rec.mu);
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.failures[0].first, ScannerError::Kind::Read);
    EXPECT_EQ(opens, 2);
    // The loss came before "abc" was quiet long enough; it is still delivered, and on its own.
    EXPECT_EQ(rec.codes, (std::vector<std::string>{"abc", "def"}));
}

TEST(Scanner, SlowHandlerDoesNotHoldUpTheNextCode) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::deque<ScriptedDevice::Step> steps = Typing("first");
    // Each code is handled on its own task, so this gap, longer than the 30 ms in Quick, is what
    // makes the order of the started list predictable.
    steps.push_back(100ms);
    for (auto& s : Typing("second")) steps.push_back(s);
    Scanner scanner(
        [&]() -> ScannerResult<std::unique_ptr<ScannerDevice>> {
            return std::make_unique<ScriptedDevice>(std::move(steps));
        },
        // The first code's handler waits until the second one has started beside it.
        ScannerEvents{[&](const std::string& code) {
                          std::unique_lock lock(mu);
                          started.push_back(code);
                          cv.notify_all();
                          // Waiting releases mu, which lets the second handler enter and add its
                          // code.
                          cv.wait_for(lock, 3s, [&] { return started.size() == 2; });
                      },
                      {}},
        {}, Quick());
    std::jthread run([&](std::stop_token st) { scanner.Run(st); });
    {
        std::unique_lock lock(mu);
        // The 2 s here are shorter than the handler's 3 s. If the second code had to wait for the
        // first handler to return, this wait would run out first and the test would fail.
        EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return started.size() == 2; }));
    }
    run.request_stop();
    run.join();
    EXPECT_EQ(started, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace virerud::qr
