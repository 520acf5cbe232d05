#pragma once
// The lane's QR scanner: reads key reports from its device, assembles them into codes and hands
// each finished code to the controller on a task of its own. One thread does all of it: a read
// waits no longer than the quiet time that finishes the code being typed. A device that cannot be opened or
// stops answering is reported through its own callback (never as a code) and opened again after
// a pause that grows from one second up to five, so a missing scanner cannot spin.

#include "common/TaskGroup.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "qr/CodeAssembler.hpp"
#include "qr/ScannerDevice.hpp"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace virerud::qr {

struct ScannerEvents {
    // A finished code; runs on a task of its own, so a slow handler never holds up the reading.
    std::function<void(const std::string& code)> onCode;
    // The device could not be opened or was lost; runs on the reading task before the next try.
    std::function<void(const ScannerError& error)> onFailure;
};

struct ScannerTiming {
    AssemblerLimits assembler;
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds maxRetry{5000};
};

// Where the "QR" logger writes its file; an empty path keeps it on the console.
struct ScannerLogFiles {
    std::string path;
    std::string gateId;
};

class Scanner {
public:
    Scanner(ScannerOpener open, ScannerEvents events, const ScannerLogFiles& files = {}, ScannerTiming timing = {});
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Opens the device and reads it until `st` is stopped, opening it again after every loss.
    void Run(std::stop_token st);

private:
    // Reads one opened device until it fails (false) or `st` is stopped (true); `delivered`
    // tells whether any report came.
    bool ReadDevice(ScannerDevice& device, std::stop_token st, bool& delivered);
    void Feed(const Report& report, std::size_t length);
    // Hands the code over once the scanner has been quiet long enough.
    void FinishCode();
    // The pause before opening the device again, finishing a code whose quiet time ends in it;
    // false when stopped.
    bool PauseFinishingCode(std::stop_token st, std::chrono::milliseconds pause);
    void ReportFailure(const ScannerError& error);

    ScannerOpener open_;
    ScannerEvents events_;
    ScannerTiming timing_;
    logger::LoggerSync log_{"QR", false};
    CodeAssembler assembler_;  // used by the reading thread only
    TaskGroup codeTasks_{TaskLimits{.name = "qr-code"}};  // last: code handlers end before the rest goes
};

}  // namespace virerud::qr
