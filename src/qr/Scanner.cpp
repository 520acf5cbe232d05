/*
 * Keeps a scanner open, turns its reports into codes and starts again after a failure. Run opens a
 * device and hands it to ReadDevice, which feeds reports to the assembler until a stop or an
 * error; after an error Run pauses and retries. The assembler belongs to the Scanner, not to the
 * device, so characters read before a loss can still be finished during the pause.
 */
#include "qr/Scanner.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace virerud::qr {

Scanner::Scanner(ScannerOpener open, ScannerEvents events, const ScannerLogFiles& files, ScannerTiming timing)
    : open_(std::move(open)), events_(std::move(events)), timing_(timing), assembler_(timing.assembler) {
    if (!files.path.empty()) log_.SetWriteFilesEnable(files.path, files.gateId);
    log_.SetDefaultStyle();
}

void Scanner::Run(std::stop_token st) {
    std::chrono::milliseconds retry = timing_.firstRetry;
    while (!st.stop_requested()) {
        auto device = open_();
        if (!device) {
            if (device.error().kind == ScannerError::Kind::Stopped) return;
            ReportFailure(device.error());
        } else {
            log_.Info("QR scanner initialized");
            bool delivered = false;
            if (ReadDevice(**device, st, delivered)) return;
            // A device that delivered reports was working: its loss starts the pauses afresh.
            if (delivered) retry = timing_.firstRetry;
        }
        // Lets go of the lost device before the pause instead of holding it until the next
        // attempt.
        device = {};
        if (!PauseFinishingCode(st, retry)) return;
        // Doubles up to the cap: a first pause of 1 s and a cap of 5 s, for example, would give 1,
        // 2, 4, 5, 5 s.
        retry = std::min(retry * 2, timing_.maxRetry);
    }
}

// True means stopped and ends Run; false means the device failed and the failure has been
// reported.
bool Scanner::ReadDevice(ScannerDevice& device, std::stop_token st, bool& delivered) {
    Report report{};
    for (;;) {
        // With characters waiting to be finished the read ends at their deadline; otherwise it has
        // no time limit.
        auto got = device.ReadReport(report, st, assembler_.Deadline());
        if (!got) {
            if (got.error().kind == ScannerError::Kind::Stopped) return true;
            ReportFailure(got.error());
            return false;
        }
        if (!got->has_value()) {
            FinishCode();
            continue;
        }
        delivered = true;
        Feed(report, **got);
    }
}

void Scanner::Feed(const Report& report, std::size_t length) {
    const FedReport fed = assembler_.Add(std::span(report.data(), std::min(length, report.size())), Clock::now());
    switch (fed.outcome) {
        case ReportOutcome::UnknownKey: log_.Warnf("key with scan code %d not found in the map\n", int(fed.code)); break;
        case ReportOutcome::Overflowed:
            log_.Warnf("QR code longer than %d characters dropped", int(timing_.assembler.maxLength));
            break;
        case ReportOutcome::Added:
        case ReportOutcome::Ignored:
        case ReportOutcome::Dropped: break;
    }
}

void Scanner::FinishCode() {
    std::optional<std::string> code = assembler_.TakeFinished(Clock::now());
    if (!code) return;
    log_.Info("detected QR code: " + *code);
    // The task gets its own copies of the callback and the code, so it needs neither this frame
    // nor events_.
    if (events_.onCode) codeTasks_.Start([onCode = events_.onCode, c = std::move(*code)] { onCode(c); });
}

bool Scanner::PauseFinishingCode(std::stop_token st, std::chrono::milliseconds pause) {
    // Rounded up, because waking a fraction too early would make TakeFinished refuse the code.
    const auto sleepUntil = [&st](Clock::time_point t) {
        return SleepFor(st, std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()),
                                     std::chrono::milliseconds::zero()));
    };
    // The end is fixed first, so finishing a code does not lengthen the pause: of 1000 ms with a
    // code due after 200, about 800 remain.
    const auto until = Clock::now() + pause;
    if (auto due = assembler_.Deadline(); due && *due < until) {
        if (!sleepUntil(*due)) return false;
        FinishCode();
    }
    return sleepUntil(until);
}

void Scanner::ReportFailure(const ScannerError& error) {
    switch (error.kind) {
        case ScannerError::Kind::Open: log_.Error("could not open QR device"); break;
        case ScannerError::Kind::Claim: log_.Error("could not claim interface QR device"); break;
        case ScannerError::Kind::Endpoint: log_.Error("could not get input endpoint QR device "); break;
        case ScannerError::Kind::Read:
        case ScannerError::Kind::Stopped:
            log_.Error("QR disconnected!");
            log_.Error("error reading from USB: " + error.text);
            break;
    }
    if (error.kind != ScannerError::Kind::Read) log_.Error(error.text);
    log_.Info("trying to restart!");
    // Called directly, so Run begins its pause only after the callback returns.
    if (events_.onFailure) events_.onFailure(error);
}

}  // namespace virerud::qr
