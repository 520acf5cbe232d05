/*
 * Opens a serial device, sets its line parameters and moves bytes over it with blocking calls.
 * Open configures the descriptor while it is still non-blocking and switches it to blocking before
 * handing it to a SerialPort, the sole owner from then on. Reads first poll for the wait time and
 * then fetch what is there; writes loop until everything is accepted. A closed or moved-from port
 * holds -1, and reads and writes on it fail with EBADF.
 */
#include "platform/serial/SerialPort.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace virerud::platform {

namespace {

constexpr int kQuietMs = 500;

// Takes the error number as an argument so that callers can save errno before a cleanup call such
// as close overwrites it.
std::unexpected<Error> SysFail(std::string_view op, const std::string& name, int err) {
    return Fail(fmt::format("{} {}: {}", op, name, std::strerror(err)));
}

// Raw 38400 8N1; VMIN=0 with VTIME=5 makes a read wait at most 500 ms for its first byte.
bool Configure(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // The character size is a multi-bit field, so its mask is cleared before CS8 is set. Clearing
    // PARENB and CSTOPB gives no parity and one stop bit, and without CRTSCTS no hardware flow
    // control holds back sending.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a missing carrier does not block the port once it
    // is open; CREAD turns the receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    if (::cfsetispeed(&tio, B38400) != 0 || ::cfsetospeed(&tio, B38400) != 0) return false;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    return true;
}

}  // namespace

Result<SerialPort> SerialPort::Open(const std::string& name) {
    // Non-blocking only while opening, so a line without carrier does not hang the open.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SysFail("open", name, errno);
    if (!Configure(fd)) {
        const int err = errno;
        ::close(fd);
        return SysFail("open", name, err);
    }
    // The other status flags are read first and kept. Blocking mode is needed for VTIME to take
    // effect and for Write to wait when the output buffer is full instead of failing with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return SysFail("open", name, err);
    }
    return SerialPort(fd, name);
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

SerialPort::~SerialPort() { Close(); }

void SerialPort::Close() {
    // The member becomes -1 as the descriptor is handed to close, so a later Close or the
    // destructor does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> buffer) {
    return Read(buffer, std::chrono::milliseconds(kQuietMs));
}

Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) {
    if (fd_ < 0) return SysFail("read", name_, EBADF);
    // A hung-up line (adapter unplugged, pseudo-terminal master closed) reads as an endless
    // stream of empty reads; poll tells it apart from silence, and it is reported as EIO.
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    do {
        // An interrupted poll starts again with the full wait, so signals can stretch the total
        // beyond the given time.
        ready = ::poll(&pfd, 1, static_cast<int>(within.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return SysFail("read", name_, errno);
    if (ready == 0) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            // An empty read counts as a hang-up only if poll flagged one as well; otherwise it is
            // plain silence and gives 0. Data left in the buffer is returned before the hang-up is
            // reported, because n > 0 is tested first.
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return SysFail("read", name_, EIO);
            return std::size_t{0};
        }
        if (errno != EINTR) return SysFail("read", name_, errno);
    }
}

Result<void> SerialPort::Write(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return SysFail("write", name_, EBADF);
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysFail("write", name_, errno);
        }
        // Drops what was accepted: if 4 of 10 bytes went out, the next round offers the last 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace virerud::platform
