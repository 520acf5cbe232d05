// The virtual lane's scanner FIFO: writers that come and go, a FIFO that is missing or removed,
// and a read that is called off.

#include "qr/FifoScanner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::qr {
namespace {

using namespace std::chrono_literals;

class FifoScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("qr-fifo-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = dir / "qr.fifo";
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    int OpenWriter() { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }
    static void Write(int fd, std::initializer_list<std::uint8_t> bytes) {
        std::vector<std::uint8_t> b(bytes);
        ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    std::filesystem::path dir, path;
};

TEST_F(FifoScannerTest, MissingOrNotAFifoCannotBeOpened) {
    for (const auto& p : {dir / "absent.fifo", dir / "plain.txt"}) {
        std::ofstream(dir / "plain.txt") << "x";
        auto opened = FifoScanner::Open(p);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ScannerError::Kind::Open);
    }
}

TEST_F(FifoScannerTest, ReportsSurviveWritersThatCloseAndReopen) {
    auto scanner = FifoScanner::Open(path);
    ASSERT_TRUE(scanner);
    std::stop_source stop;
    Report r{};

    int w = OpenWriter();
    Write(w, {0, 0, 4, 0, 0, 0, 0, 0});
    Write(w, {0x02, 0, 5, 0});  // half a report, then the writer goes away
    ::close(w);
    ASSERT_TRUE((*scanner)->ReadReport(r, stop.get_token(), std::nullopt));
    EXPECT_EQ(r[2], 4);

    // The next writer's report is read whole; the cut one is not glued to it.
    auto next = std::async(std::launch::async, [&] { return (*scanner)->ReadReport(r, stop.get_token(), std::nullopt); });
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout) << "the hang-up must not end the read";
    w = OpenWriter();
    Write(w, {0, 0, 6, 0, 0, 0, 0, 0});
    auto got = next.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kReportSize);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[2], 6);
    ::close(w);
}

TEST_F(FifoScannerTest, RemovedFifoIsALostDevice) {
    auto scanner = FifoScanner::Open(path);
    ASSERT_TRUE(scanner);
    int w = OpenWriter();
    std::filesystem::remove(path);
    ::close(w);
    Report r{};
    std::stop_source stop;
    auto got = (*scanner)->ReadReport(r, stop.get_token(), std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ScannerError::Kind::Read);
}

TEST_F(FifoScannerTest, StopEndsAWaitingRead) {
    auto scanner = FifoScanner::Open(path);
    ASSERT_TRUE(scanner);
    std::stop_source stop;
    Report r{};
    auto read = std::async(std::launch::async, [&] { return (*scanner)->ReadReport(r, stop.get_token(), std::nullopt); });
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ScannerError::Kind::Stopped);
}

// The reading thread also finishes codes: a quiet scanner ends the read at the deadline, and a
// report begun before it is completed by the next read.
TEST_F(FifoScannerTest, DeadlineEndsAQuietReadAndKeepsAReportBegun) {
    auto scanner = FifoScanner::Open(path);
    ASSERT_TRUE(scanner);
    Report r{};
    int w = OpenWriter();
    Write(w, {0, 0, 7, 0});
    const auto start = std::chrono::steady_clock::now();
    auto got = (*scanner)->ReadReport(r, {}, start + 60ms);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    Write(w, {0, 0, 0, 0});
    got = (*scanner)->ReadReport(r, {}, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(r[2], 7);
    ::close(w);
}

}  // namespace
}  // namespace virerud::qr
