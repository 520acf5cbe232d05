#pragma once
// The virtual lane's scanner: a FIFO that a virtual board writes 8-byte HID reports into. The
// FIFO must exist to be opened. A writer may come and go; when the last one closes, the FIFO is
// opened again and waits for the next. A FIFO that has been removed is a scanner unplugged.

#include "platform/file/File.hpp"
#include "platform/poll/StopWaiter.hpp"
#include "qr/ScannerDevice.hpp"

#include <filesystem>

#include <sys/types.h>

namespace virerud::qr {

class FifoScanner final : public ScannerDevice {
public:
    static ScannerResult<std::unique_ptr<ScannerDevice>> Open(const std::filesystem::path& path);

    ScannerResult<std::optional<std::size_t>> ReadReport(Report& report, std::stop_token st,
                                                         Deadline deadline) override;

private:
    FifoScanner(std::filesystem::path path, platform::file::UniqueFd fd, platform::poll::StopWaiter waiter)
        : path_(std::move(path)), fd_(std::move(fd)), waiter_(std::move(waiter)) {}
    // After the last writer left: the same FIFO opened again, or the error of a removed one.
    ScannerResult<void> Reopen();

    std::filesystem::path path_;
    platform::file::UniqueFd fd_;
    platform::poll::StopWaiter waiter_;
    Report partial_{};
    std::size_t have_ = 0;
};

}  // namespace virerud::qr
