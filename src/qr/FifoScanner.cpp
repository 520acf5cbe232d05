/*
 * Reads fixed-size reports from a FIFO without blocking in open or read; the waiting is left to a
 * StopWaiter, which gets the stop token and the time limit. Bytes gather in partial_ while have_
 * counts them, so a report may arrive in pieces and span several ReadReport calls. End of file
 * leads to Reopen, after which the next report starts from nothing.
 */
#include "qr/FifoScanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::qr {
namespace {

ScannerError OsError(ScannerError::Kind kind, const std::filesystem::path& path, int err) {
    return {kind, fmt::format("{}: {}", path.string(), std::strerror(err))};
}

// A non-blocking read end: opening does not wait for a writer.
ScannerResult<platform::file::UniqueFd> OpenReadEnd(const std::filesystem::path& path, ScannerError::Kind kind) {
    // open alone would accept a regular file as well, so the type is checked first.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError(kind, path, errno));
    if (!S_ISFIFO(st.st_mode)) return std::unexpected(ScannerError{kind, path.string() + ": not a FIFO"});
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError(kind, path, errno));
    return platform::file::UniqueFd(fd);
}

}  // namespace

ScannerResult<std::unique_ptr<ScannerDevice>> FifoScanner::Open(const std::filesystem::path& path) {
    auto fd = OpenReadEnd(path, ScannerError::Kind::Open);
    if (!fd) return std::unexpected(fd.error());
    auto waiter = platform::poll::StopWaiter::Create();
    if (!waiter) return std::unexpected(ScannerError{ScannerError::Kind::Open, waiter.error().text});
    return std::unique_ptr<ScannerDevice>(new FifoScanner(path, std::move(*fd), std::move(*waiter)));
}

ScannerResult<void> FifoScanner::Reopen() {
    // A report cut off by its writer is not completed by the next one.
    have_ = 0;
    fd_ = platform::file::UniqueFd();
    // Kind::Read rather than Open: to the scanner a vanished FIFO is a lost device, logged as a
    // disconnection. After a failure fd_ stays empty, so the caller must discard this object, as
    // Scanner::Run does.
    auto fd = OpenReadEnd(path_, ScannerError::Kind::Read);
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    return {};
}

ScannerResult<std::optional<std::size_t>> FifoScanner::ReadReport(Report& report, std::stop_token st,
                                                                   Deadline deadline) {
    using namespace std::chrono;
    for (;;) {
        auto within = platform::poll::StopWaiter::kForever;
        // Rounded up so that the wait does not end before the deadline: 0.4 ms left becomes 1 ms.
        // A deadline already passed gives zero, not a negative wait.
        if (deadline) within = std::max(milliseconds::zero(), ceil<milliseconds>(*deadline - steady_clock::now()));
        auto ready = waiter_.WaitReadable(fd_.get(), st, within);
        if (!ready) return std::unexpected(ScannerError{ScannerError::Kind::Read, ready.error().text});
        if (*ready == 0) {
            if (st.stop_requested()) return std::unexpected(ScannerError{ScannerError::Kind::Stopped, "stopped"});
            return std::nullopt;  // the deadline; a report begun stays for the next call
        }

        // Asks only for what the report still lacks: with 5 of 8 bytes held, at most 3, so the
        // next report's bytes stay in the FIFO.
        ssize_t n = ::read(fd_.get(), partial_.data() + have_, kReportSize - have_);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::unexpected(OsError(ScannerError::Kind::Read, path_, errno));
        }
        if (n == 0) {
            // Every writer has closed; the read end would report the hang-up for ever.
            if (auto again = Reopen(); !again) return std::unexpected(again.error());
            continue;
        }
        have_ += static_cast<std::size_t>(n);
        if (have_ < kReportSize) continue;
        report = partial_;
        have_ = 0;
        return kReportSize;
    }
}

}  // namespace virerud::qr
