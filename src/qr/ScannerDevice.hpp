#pragma once
// Where the scanner's key reports come from: the USB device itself, or (in a virtual lane) a
// FIFO that receives the same 8-byte reports. A device is opened, read report by report and
// closed by destroying it; a read can be stopped from another thread, and ends by itself at a
// deadline, so that one thread can both read and finish a code when the keys have stopped.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace virerud::qr {

inline constexpr std::size_t kReportSize = 8;
using Report = std::array<std::uint8_t, kReportSize>;

struct ScannerError {
    enum class Kind {
        Open,      // no such device, or it cannot be opened
        Claim,     // its interface cannot be claimed
        Endpoint,  // it has no such IN endpoint
        Read,      // reading failed: the device is gone or broken
        Stopped,   // a stop was requested; not a failure
    };
    Kind kind = Kind::Read;
    std::string text;
};

template <class T>
using ScannerResult = std::expected<T, ScannerError>;

class ScannerDevice {
public:
    virtual ~ScannerDevice() = default;
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Waits for the next report and returns how many of its bytes arrived (a USB report may be
    // short), or nullopt when `deadline` (none: no limit) passed first. Fails with Stopped when
    // `st` is stopped while waiting.
    virtual ScannerResult<std::optional<std::size_t>> ReadReport(Report& report, std::stop_token st,
                                                                 Deadline deadline) = 0;
};

// Opens the device anew each time it is called: the scanner calls it at start and after a loss.
using ScannerOpener = std::function<ScannerResult<std::unique_ptr<ScannerDevice>>()>;

}  // namespace virerud::qr
