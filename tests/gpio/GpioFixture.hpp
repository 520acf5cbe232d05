#pragma once
// A GpioHandler over a simulated board file, with a clock the test sets by hand and the GPIO log
// read back line by line.

#include "common/Eventually.hpp"
#include "common/TaskGroup.hpp"
#include "global/Global.hpp"
#include "gpio/GpioHandler.hpp"
#include "platform/gpio/SimGpio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace gpiotest {

namespace fs = std::filesystem;
using virerud::gpio::GpioHandler;
using namespace std::chrono_literals;

inline constexpr unsigned kLoop1 = 5, kLoop2 = 6, kLimitUp = 13, kLimitDown = 19, kEmergency = 16, kTicket = 12;
inline constexpr unsigned kRelay1 = 20, kRelay2 = 21, kRelay3 = 22, kRelay4 = 23, kRelay5 = 24;
// The level field of a log line, as the console shows it.
inline constexpr std::string_view kInfo = "INFO ", kWarn = "WARN ", kError = "ERROR";

inline virerud::backend::Pinout LanePinout() {
    virerud::backend::Pinout p;
    p.Loop1 = kLoop1;
    p.Loop2 = kLoop2;
    p.LimitUp = kLimitUp;
    p.LimitDown = kLimitDown;
    p.Emergency = kEmergency;
    p.Ticket = kTicket;
    p.Relay1 = kRelay1;
    p.Relay2 = kRelay2;
    p.Relay3 = kRelay3;
    p.Relay4 = kRelay4;
    p.Relay5 = kRelay5;
    p.Loop2DebouncingTime = 0;
    p.RelayOpenDuration = 500;
    p.RelayCloseDuration = 500;
    return p;
}

using virerud::testing::Eventually;

class GpioFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string id = "gpio-" + name + "-" + std::to_string(::getpid());
        dir = fs::temp_directory_path() / id;
        fs::create_directories(dir);
        boardPath = (dir / "gpio").string();
        // Every input at rest (high), every output low.
        std::string bytes(virerud::platform::gpio::SimGpio::kFileSize, '\0');
        for (unsigned p = 0; p < 64; ++p) bytes[p] = 1;
        std::ofstream(boardPath, std::ios::binary) << bytes;
        virerud::global::SetGlobalGateID(id);
    }
    void TearDown() override {
        if (handler) {
            const auto logFile = fs::path(handler->logger().path()) / handler->logger().fileName();
            handler.reset();
            fs::remove(logFile);
        }
        fs::remove_all(dir);
    }

    void Build(virerud::backend::Pinout pinout = LanePinout()) {
        auto backend = virerud::platform::gpio::SimGpio::Open(boardPath);
        ASSERT_TRUE(backend.has_value()) << backend.error().text;
        clockMs.store(0);
        handler = virerud::gpio::NewGpioHandler(
            pinout, std::make_unique<virerud::platform::gpio::SimGpio>(std::move(*backend)));
        handler->SetClock([this] { return base + std::chrono::milliseconds(clockMs.load()); });
        TakeLog();
    }

    // The virtual board drives an input: active is low.
    void Drive(unsigned pin, bool active) { PutByte(pin, active ? 0 : 1); }
    void PutByte(unsigned offset, unsigned char b) {
        const int fd = ::open(boardPath.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, &b, 1, offset), 1);
        ::close(fd);
    }
    unsigned char Byte(unsigned offset) {
        const int fd = ::open(boardPath.c_str(), O_RDONLY);
        unsigned char b = 0xEE;
        EXPECT_EQ(::pread(fd, &b, 1, offset), 1);
        ::close(fd);
        return b;
    }
    unsigned char Output(unsigned pin) { return Byte(64 + pin); }

    // The hand-set clock, in milliseconds after the test began.
    void At(std::int64_t ms) { clockMs.store(ms); }

    // A press of the ticket button at `ms`, released 100 ms later, each seen by a sample.
    void PressTicket(std::int64_t ms) {
        At(ms);
        Drive(kTicket, true);
        handler->Sample();
        At(ms + 100);
        Drive(kTicket, false);
        handler->Sample();
    }

    // Waits for the handler tasks the last sample started.
    void Drain() {
        ASSERT_TRUE(Eventually([&] { return handler->runningTasks() == 0; })) << "handler tasks still running";
    }

    // Log lines written since the last call.
    std::string TakeLog() {
        std::ifstream in(fs::path(handler->logger().path()) / handler->logger().fileName());
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        std::string fresh = text.substr(std::min(logSeen, text.size()));
        logSeen = text.size();
        return fresh;
    }
    // "[ERROR] [GPIO   ]: text" as the line's level, tag and message.
    static std::string Line(std::string_view level, std::string_view text) {
        return "[" + std::string(level) + "] [GPIO   ]: " + std::string(text) + "\n";
    }
    static bool Has(const std::string& log, std::string_view level, std::string_view text) {
        return log.find(Line(level, text)) != std::string::npos;
    }

    fs::path dir;
    std::string boardPath;
    std::unique_ptr<GpioHandler> handler;
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> clockMs{0};
    std::size_t logSeen = 0;
};

}  // namespace gpiotest
