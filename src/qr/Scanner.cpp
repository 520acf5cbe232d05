#include "qr/Scanner.hpp"
#include "common/ThreadName.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <thread>

namespace virerud::qr {

Scanner::Scanner(ScannerOpener open, ScannerEvents events, const ScannerLogFiles& files, ScannerTiming timing)
    : open_(std::move(open)), events_(std::move(events)), timing_(timing), assembler_(timing.assembler) {
    if (!files.path.empty()) log_.SetWriteFilesEnable(files.path, files.gateId);
    log_.SetDefaultStyle();
}

void Scanner::Run(std::stop_token st) {
    // Stopped and joined when Run returns.
    std::jthread assembling([this](std::stop_token ast) {
        NameThisThread("qr-assemble");
        Assemble(ast);
    });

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
        device = {};
        if (!SleepFor(st, retry)) return;
        retry = std::min(retry * 2, timing_.maxRetry);
    }
}

bool Scanner::ReadDevice(ScannerDevice& device, std::stop_token st, bool& delivered) {
    Report report{};
    for (;;) {
        auto got = device.ReadReport(report, st);
        if (!got) {
            if (got.error().kind == ScannerError::Kind::Stopped) return true;
            ReportFailure(got.error());
            return false;
        }
        delivered = true;
        Feed(report, *got);
    }
}

void Scanner::Feed(const Report& report, std::size_t length) {
    FedReport fed;
    {
        std::scoped_lock lock(mu_);
        fed = assembler_.Add(std::span(report.data(), std::min(length, report.size())), Clock::now());
    }
    switch (fed.outcome) {
        case ReportOutcome::Added: dataArrived_.notify_one(); break;
        case ReportOutcome::UnknownKey: log_.Warnf("key with scan code %d not found in the map\n", int(fed.code)); break;
        case ReportOutcome::Overflowed:
            log_.Warnf("QR code longer than %d characters dropped", int(timing_.assembler.maxLength));
            dataArrived_.notify_one();
            break;
        case ReportOutcome::Ignored:
        case ReportOutcome::Dropped: break;
    }
}

void Scanner::Assemble(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
        std::optional<Clock::time_point> deadline = assembler_.Deadline();
        if (!deadline) {
            dataArrived_.wait(lock, st, [this] { return assembler_.Deadline().has_value(); });
            continue;
        }
        // Keys arriving meanwhile move the deadline on; the check below then finds it not due.
        dataArrived_.wait_until(lock, st, *deadline, [] { return false; });
        std::optional<std::string> code = assembler_.TakeFinished(Clock::now());
        if (!code) continue;
        lock.unlock();
        log_.Info("detected QR code: " + *code);
        if (events_.onCode) codeTasks_.Start([onCode = events_.onCode, c = std::move(*code)] { onCode(c); });
        lock.lock();
    }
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
    if (events_.onFailure) events_.onFailure(error);
}

}  // namespace virerud::qr
