// Mouth-to-ear latency of an intercom call on loopback, each way, and the CPU the audio engine
// takes idle and during a call. The lane runs in this process on the simulated sound devices;
// the operator is the aiortc peer in its own process. Both sides stamp CLOCK_MONOTONIC. The CPU
// figures name the engine's microphone and speaker threads and the call's sending thread too
// (their shares are in /proc's clock ticks, 10 ms each).
//
//   intercom_bench [rounds]        (default 20 rounds each way)

#include "intercom/Intercom.hpp"
#include "intercom/PeerProcess.hpp"
#include "intercom/SimBackend.hpp"
#include "intercom/SoundFiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace virerud;
using namespace virerud::intercom;
using namespace std::chrono_literals;

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds this process has used.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of each of this process's threads with the given name prefix, by name.
std::map<std::string, double> ThreadCpuSeconds(std::string_view prefix) {
    std::map<std::string, double> seconds;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (!name.starts_with(prefix)) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        seconds[name] += double(utime + stime) / tick;
    }
    return seconds;
}

struct CpuFigures {
    double process = 0;                    // % of one core
    std::map<std::string, double> threads;  // the audio threads, % of one core each
};

CpuFigures CpuShare(std::chrono::seconds span) {
    const double c0 = CpuSeconds(), t0 = Now();
    const auto before = ThreadCpuSeconds("audio-");
    std::this_thread::sleep_for(span);
    const double elapsed = Now() - t0;
    CpuFigures f{(CpuSeconds() - c0) / elapsed * 100, {}};
    for (const auto& [name, s] : ThreadCpuSeconds("audio-")) {
        const auto was = before.find(name);
        f.threads[name] = (s - (was == before.end() ? 0 : was->second)) / elapsed * 100;
    }
    return f;
}

std::string Threads(const CpuFigures& f) {
    std::string text;
    for (const auto& [name, share] : f.threads) text += fmt::format("  {} {:.2f} %", name, share);
    return text;
}

// Watches the speaker file grow and notes when a loud sample first appears in it.
class SpeakerWatch {
public:
    explicit SpeakerWatch(std::string path) : path_(std::move(path)) {}
    // Time at which a sample above `threshold` was written after this call, if within `limit`.
    std::optional<double> Onset(int threshold, std::chrono::milliseconds limit) {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        std::streamoff at = in.tellg() & ~std::streamoff(1);
        const double end = Now() + std::chrono::duration<double>(limit).count();
        std::vector<std::int16_t> buf(4800);
        while (Now() < end) {
            in.clear();
            in.seekg(at);
            in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size() * 2));
            const std::streamsize got = in.gcount() & ~std::streamsize(1);
            const double seen = Now();
            for (std::streamsize i = 0; i < got / 2; ++i)
                if (std::abs(int(buf[std::size_t(i)])) > threshold) return seen;
            at += got;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

private:
    std::string path_;
};

struct Figures {
    double median = 0, p95 = 0;
    std::size_t n = 0, lost = 0;
};

Figures Summarise(std::vector<double> ms, std::size_t lost) {
    Figures f;
    f.n = ms.size();
    f.lost = lost;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p95 = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("intercom-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string mic = (dir / kSimMicFile).string(), speaker = (dir / kSimSpeakerFile).string();
    std::ofstream(mic).flush();  // the simulated microphone looks for a missing file once a second only

    logger::LoggerSync log("CONTROL", false), micLog("MICROPHONE", false);
    IntercomOptions options;
    options.enabled = [] { return true; };
    options.backend = std::make_unique<SimBackend>(dir.string());
    options.iceAddress = "127.0.0.1";
    std::vector<double> toLane, toOperator;
    std::size_t lostToLane = 0, lostToOperator = 0;
    CpuFigures idleCpu, callCpu;
    {
        // The lane's log lines would drown the figures.
        std::fflush(stdout);
        const int savedOut = dup(1);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devNull, 1);
        close(devNull);

        Intercom intercom(std::move(options), log, micLog);
        (void)intercom.StartAudioEngine();
        std::this_thread::sleep_for(1s);
        idleCpu = CpuShare(5s);

        test::PeerProcess peer;
        auto answer = intercom.AcceptCall(peer.Offer());
        if (!answer || (peer.Answer(*answer), !peer.WaitConnected(10))) {
            dup2(savedOut, 1);
            fmt::print("the call did not connect: {}\n", answer ? "" : answer.error().message());
            return 1;
        }
        std::this_thread::sleep_for(1500ms);  // microphone gain faded in
        SpeakerWatch watch(speaker);
        for (int i = 0; i < rounds; ++i) {
            // Operator to driver: the peer's tone onset → its onset in the speaker file.
            double start = 0;
            std::jthread tone([&] {
                std::this_thread::sleep_for(50ms);
                start = peer.Tone(440, 0.3);
            });
            auto heard = watch.Onset(3000, 2s);
            tone.join();
            if (heard) toLane.push_back((*heard - start) * 1000);
            else ++lostToLane;
            // Speaker quiet, ducking over and the microphone's gain faded back in (about 1.3 s).
            std::this_thread::sleep_for(1600ms);

            // Driver to operator: a tone appended to the microphone file → its onset at the peer.
            double written = 0;
            std::jthread append([&] {
                std::this_thread::sleep_for(50ms);
                written = Now();
                test::AppendTone(mic, 660, 0.3, 1000);
            });
            auto got = peer.Onset(3000, 2);
            append.join();
            if (got) toOperator.push_back((*got - written) * 1000);
            else ++lostToOperator;
            std::this_thread::sleep_for(300ms);
        }
        // A call with sound both ways: a long tone from the operator and from the microphone.
        peer.Tone(440, 8);
        test::AppendTone(mic, 660, 8, 1000);
        std::this_thread::sleep_for(1s);
        callCpu = CpuShare(5s);
        peer.Close();

        std::fflush(stdout);
        dup2(savedOut, 1);
        close(savedOut);
    }
    std::filesystem::remove_all(dir);

    if (std::getenv("INTERCOM_BENCH_ALL")) {
        for (double v : toLane) fmt::print("to lane {:.1f}\n", v);
        for (double v : toOperator) fmt::print("to operator {:.1f}\n", v);
    }
    auto a = Summarise(toLane, lostToLane), b = Summarise(toOperator, lostToOperator);
    fmt::print("intercom on loopback, {} rounds each way (target: under 150 ms each way)\n", rounds);
    fmt::print("  operator -> kiosk speaker : median {:6.1f} ms  p95 {:6.1f} ms  ({} heard, {} lost)\n", a.median, a.p95,
               a.n, a.lost);
    fmt::print("  kiosk microphone -> operator: median {:6.1f} ms  p95 {:6.1f} ms  ({} heard, {} lost)\n", b.median,
               b.p95, b.n, b.lost);
    fmt::print("CPU of one core in the lane's process (targets: idle under 2 %, call under 15 %)\n");
    fmt::print("  engine idle : {:5.2f} %   threads:{}\n", idleCpu.process, Threads(idleCpu));
    fmt::print("  call        : {:5.2f} %   threads:{}\n", callCpu.process, Threads(callCpu));
    return 0;
}
