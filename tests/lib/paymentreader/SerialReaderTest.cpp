// The reader over a real pseudo-terminal, with a small reader-side peer on the master end.

#include "lib/paymentreader/Reader.hpp"
#include "lib/paymentreader/ReaderTestSupport.hpp"
#include "platform/serial/SerialPort.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace virerud::paymentreader {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Answers initialise, check balance and deduct the way the device does.
class PtyPeer {
public:
    // If openpty fails, the constructor returns with an empty path and no thread, which a test can
    // detect through Path().
    PtyPeer() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        // The line is made raw before the thread starts, so that the terminal neither echoes the
        // peer's answers back nor translates bytes of the binary frames.
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        // ttyname returns a pointer to a static buffer, so the name is copied into a string at
        // once.
        path_ = ::ttyname(slave_);
        task_ = std::jthread([this](std::stop_token st) { Serve(st); });
    }
    ~PtyPeer() {
        // Assigning an empty jthread asks the old one to stop and joins it. The wait is short,
        // since Serve wakes from poll at least every 20 ms.
        task_ = {};
        HangUp();
        if (slave_ >= 0) ::close(slave_);
    }
    const std::string& Path() const { return path_; }
    void HangUp() {
        // The thread is joined before the descriptor is closed; otherwise Serve could poll a
        // closed number, or one that has since been given to another file.
        task_ = {};
        // Leaves -1 behind, so the second call, made by the destructor after a test has hung up
        // itself, does not close the descriptor twice.
        if (master_ >= 0) ::close(std::exchange(master_, -1));
    }
    // Returns a copy made under the lock, because the serving thread may append while a test looks
    // at the list.
    std::vector<Bytes> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Collects bytes until a full frame is there, since one read may bring part of a frame or
    // several of them. What is left over stays in pending for the next round.
    void Serve(std::stop_token st) {
        Bytes pending;
        while (!st.stop_requested()) {
            pollfd pfd{master_, POLLIN, 0};
            // The 20 ms limit lets the loop look at the stop token while the line is quiet.
            if (::poll(&pfd, 1, 20) <= 0) continue;
            std::uint8_t buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            pending.insert(pending.end(), buf, buf + n);
            while (pending.size() >= 3) {
                // Bytes 1 and 2 hold the body length, high byte first. The extra 4 are the start
                // byte, the two length bytes and the closing checksum. A length of 00 0b gives 11
                // + 4 = 15 bytes in total.
                const std::size_t total = 4 + (static_cast<std::size_t>(pending[1]) << 8 | pending[2]);
                if (pending.size() < total) break;
                Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
                Answer(frame);
            }
        }
    }
    void Answer(const Bytes& frame) {
        {
            // The request is recorded before the answer goes out, so a test that has its response
            // is sure to find the request in the list. The lock is dropped before the slow writes.
            std::lock_guard lock(mutex_);
            requests_.push_back(frame);
        }
        Bytes answer;
        // Byte 5 carries the command, after the start byte, two length bytes and two more.
        switch (frame[5]) {
        case 0x01: answer = ResponseFrame(0, InitializePayload()); break;
        case 0x02: answer = ResponseFrame(0, CardInfoPayload(5, 50000)); break;
        case 0x03: answer = ResponseFrame(0, CardTransactionPayload(5000, 45000, 8)); break;
        // Other commands are recorded but get no answer.
        default: return;
        }
        // In two writes, to be put together by the reader.
        [[maybe_unused]] ssize_t w = ::write(master_, answer.data(), 10);
        // The pause makes it likely that the reader gets the first 10 bytes in a read of their own
        // and has to wait for the rest.
        std::this_thread::sleep_for(20ms);
        w = ::write(master_, answer.data() + 10, answer.size() - 10);
    }

    int master_ = -1;
    // Kept open for the peer's whole life. On Linux a read on the master fails once no slave end
    // is open, which would end Serve before a test has opened the port.
    int slave_ = -1;
    std::string path_;
    // Guards requests_, which the serving thread fills and the test thread reads.
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::jthread task_;
};

TEST(SerialPort, OpenFailuresAreErrors) {
    const auto missing = platform::SerialPort::Open("/nonexistent/ttyUSB9");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "open /nonexistent/ttyUSB9: No such file or directory");

    // The process id in the name keeps test runs at the same time from sharing the file.
    const auto file = std::filesystem::temp_directory_path() / fmt::format("not-a-tty-{}", ::getpid());
    std::ofstream(file) << "x";
    // A regular file opens without trouble and fails at the first terminal call, so the error
    // comes from a later step than for the missing path.
    const auto notTty = platform::SerialPort::Open(file.string());
    // Removed before the assertions, because a failed ASSERT leaves the test at once.
    std::filesystem::remove(file);
    ASSERT_FALSE(notTty.has_value());
    EXPECT_EQ(notTty.error().text, "open " + file.string() + ": Inappropriate ioctl for device");

    // NewReader hands on the port's open error unchanged.
    const auto reader = NewReader("/nonexistent/ttyUSB9", nullptr);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().text, "open /nonexistent/ttyUSB9: No such file or directory");
}

TEST(SerialPort, RawLineAndQuietRead) {
    PtyPeer peer;
    ASSERT_FALSE(peer.Path().empty());
    auto port = platform::SerialPort::Open(peer.Path());
    ASSERT_TRUE(port.has_value()) << port.error().text;

    std::uint8_t buf[16];
    const auto start = std::chrono::steady_clock::now();
    const auto quiet = port->Read(buf);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(*quiet, 0u);
    // Silence is a successful read of 0 bytes after about half a second. The bound of 400 ms
    // leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    // Bytes that a cooked line would turn into something else go through untouched.
    const Bytes frame = *BuildRequest(Command::GetLastTransaction, {});
    // The peer takes these seven bytes for the start of another frame: 0a 03 in the length place
    // means 2563 + 4 = 2567 bytes. That frame is never completed, so the request count stays at 1.
    const Bytes odd{0x0d, 0x0a, 0x03, 0x11, 0x13, 0x7f, 0x00};
    Bytes both = frame;
    Append(both, odd);
    ASSERT_TRUE(port->Write(both).has_value());
    // Write returns before the peer's thread has necessarily read the bytes, so it gets some time.
    std::this_thread::sleep_for(100ms);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], frame);

    // Terminal settings belong to the device and not to a descriptor, so a second open of the same
    // path shows what the port has set.
    termios tio{};
    // The line settings as the reader's device needs them.
    const int fd = ::open(peer.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&tio), B38400);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // With VMIN 0 and VTIME 5, counted in tenths of a second, a read gives up after 0.5 s without
    // data. This is what the timing check above relies on.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 5);
}

TEST(SerialReader, CommandsOverAPseudoTerminal) {
    PtyPeer peer;
    // Atomic because the error handler can run on a thread other than the test's.
    std::atomic<int> errors{0};
    auto reader = NewReader(peer.Path(), [&](const Error&) { ++errors; });
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    auto& r = **reader;

    ASSERT_TRUE(r.Initialize("0011223344556677").has_value());
    EXPECT_EQ(r.GetMID(), "0102030405060708");
    EXPECT_EQ(r.GetTID(), "0a0b0c0d");

    const auto card = r.CheckBalance();
    ASSERT_TRUE(card.has_value()) << card.error().text;
    EXPECT_EQ(card->Balance, 50000u);
    EXPECT_EQ(card->Type.String(), "BCA FLAZZ Card");

    const DeductResult deduct = r.Deduct(5000);
    ASSERT_FALSE(deduct.error.has_value()) << deduct.error->text;
    EXPECT_EQ(deduct.transaction.RemainBalance, 45000u);
    EXPECT_EQ(deduct.transaction.Counter, 8u);

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The checksum is computed over bytes 1 to 13, which leaves out the start byte and the
    // checksum's own place at 14.
    EXPECT_EQ(ToHex(requests[0]), "02000bef01010011223344556677" + ToHex(std::array{Lrc(std::span(requests[0]).subspan(1, 13))}));
    EXPECT_EQ(requests[1].size(), 16u);
    EXPECT_EQ(requests[2].size(), 20u);
    // The amount travels as four bytes, high byte first: 00 00 13 88 is 5000. Byte 19, left out
    // here, is the checksum.
    EXPECT_EQ(ToHex(std::span(requests[2]).subspan(13, 6)), "000013880005");
    // Answers that arrive in two pieces must not count as errors.
    EXPECT_EQ(errors.load(), 0);
}

TEST(SerialReader, UnpluggedLineIsReportedAsAReadError) {
    PtyPeer peer;
    // The handler adds to the list while this thread sleeps in the loop below, so both sides take
    // the lock. The mutex and the list are declared before the reader and thus outlive it and its
    // callbacks.
    std::mutex m;
    std::vector<std::string> reported;
    auto reader = NewReader(peer.Path(), [&](const Error& e) {
        std::lock_guard lock(m);
        reported.push_back(e.text);
    });
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    // Closing the master end acts like pulling the cable: reads on the slave end then fail with an
    // input/output error.
    peer.HangUp();
    // Waits up to 100 times 20 ms, about 2 s, and leaves early once something is reported. The
    // lock is released before each sleep so that the handler can get in.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(m);
            if (!reported.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Declared after the reader, so it is released before the reader is destroyed and cannot hold
    // up a handler that is still waiting for it.
    std::lock_guard lock(m);
    ASSERT_FALSE(reported.empty());
    // The first report is what counts; more of them may follow while the line stays dead.
    EXPECT_EQ(reported[0], "read " + peer.Path() + ": Input/output error");
}

}  // namespace
}  // namespace virerud::paymentreader
