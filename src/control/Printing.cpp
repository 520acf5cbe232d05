// Decides what the printer gives for the current visit (the entry ticket or the exit's receipt),
// how long a print may take, and what a failed print cancels, shows and calls the operator for.

#include "control/Printing.hpp"

#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "control/CustomerMessages.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace virerud::control {

Printing::Printing(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LanePrinter& printer,
                   LaneDisplay& display, HelpDesk& help, backend::LaneBackend& backend)
    : log_(log), lane_(lane), core_(core), printer_(printer), display_(display), help_(help), backend_(backend) {}

lane::Co<Result<>> Printing::PrintForVisit() {
    if (!lane_.flag.GetPrinterState()) {
        log_.Warn("Printer disabled, skip printing");
        co_return Result<>{};
    }
    const backend::Gate g = lane_.params.gate();
    const bool exitGate = g.Kind() == backend::LaneKind::Exit;
    // A card-paid exit prints from the record kept for its receipt.
    struct Source {
        lane::TransactionData data;
        std::string ticketUrl;
        Failed failed;
    };
    const Source source = lane_.flag.with([exitGate](const lane::LaneData& d) {
        return Source{exitGate ? d.visit.ForReceipt() : d.visit.gate, d.visit.gate.TicketIdURL,
                      Failed{d.visitCount, d.visit.gate.TransactionId, {}}};
    });
    const lane::TransactionData& data = source.data;
    Failed failed = source.failed;
    failed.ids = help_.Take("emergency_printer");

    std::function<Result<>()> print;
    if (!exitGate) {
        log_.Info("print time in: " + data.InDate);
        printer::TicketIn t{data.TicketId, g.Name, data.InDate, data.LicensePlate, g.LocationName,
                            source.ticketUrl.empty() ? data.TicketId : source.ticketUrl, g.IsOrlo};
        print = [this, t] { return printer_.PrintTicket(t); };
    } else {
        const std::string duration = getDuration(data.InDate, data.OutDate, log_);
        log_.Info("print time in: " + data.InDate + " | " + "time out:" + data.OutDate);
        printer::ReceiptOut r{data.PaymentMethod.empty() ? "by system" : data.PaymentMethod,
                              data.TicketId,
                              g.Name + " " + g.Type,
                              data.InDate,
                              data.OutDate,
                              duration,
                              formatRupiah(data.Price + data.Fine),
                              g.VehicleType,
                              data.LicensePlate,
                              formatRupiah(data.CardBalance),
                              data.CardNumber.empty() ? "-" : data.CardNumber,
                              data.CardType.empty() ? "-" : data.CardType,
                              data.TID,
                              data.MID};
        print = [this, r] { return printer_.PrintReceipt(r); };
    }

    // The job and the wait for it are two pieces of work, so a job that outlives the limit goes
    // on in the background and only its late result is dropped.
    auto job = std::make_shared<std::promise<Result<>>>();
    std::future<Result<>> done = job->get_future();
    std::optional<Result<>> printed;
    if (!core_.io()([job, print] { job->set_value(print()); })) {
        printed = Fail("lane I/O queue full");
    } else {
        std::optional<std::optional<Result<>>> waited =
            co_await core_.Io([&done]() -> std::optional<Result<>> {
                if (done.wait_for(kPrintLimit) != std::future_status::ready) return std::nullopt;
                return done.get();
            });
        if (!waited) printed = Fail("lane I/O queue full");
        else printed = std::move(*waited);
    }

    if (!printed) {
        log_.Error("print operation timed out");
        co_await printFailed(std::move(failed));
        co_return Fail("print operation timed out");
    }
    if (!*printed) {
        log_.Errorf("print operation error: %v", printed->error());
        co_await printFailed(std::move(failed));
        co_return std::move(*printed);
    }
    log_.Info("print operation success");
    // Only the visit it was printed for is marked printed.
    lane_.flag.with([visit = failed.visit](lane::LaneData& d) {
        if (d.visitCount != visit) return;
        d.progress.printed = true;
        lane::ResetRecord(d.visit.receipt);
    });
    co_return Result<>{};
}

lane::Co<> Printing::printFailed(Failed failed) {
    const backend::Gate g = lane_.params.gate();
    const bool sameVisit = lane_.flag.Visit() == failed.visit;
    if (g.Kind() == backend::LaneKind::Entry) {
        // The ticket's entry is taken back even when the lane moved on: it has no ticket.
        const backend::CancelGateInRequest cancel{failed.trxId, g.GateID};
        if (!co_await core_.Io([this, &cancel] { (void)backend_.CancelGateIn(cancel); }))
            log_.Error("lane I/O queue full, gate in not cancelled");
        if (sameVisit)
            (void)display_.Alert(AlertOf(CustomerMessage::TicketPrintFailed));
    } else if (g.Kind() == backend::LaneKind::Exit && sameVisit) {
        (void)display_.Alert(AlertOf(CustomerMessage::ReceiptPrintFailed));
    }
    const std::optional<bool> sent =
        co_await core_.Io([this, &failed] { return help_.Raise("emergency_printer", failed.ids).has_value(); });
    if (!sent) log_.Error("lane I/O queue full, help request not sent");
    const bool ok = sent.value_or(false);
    log_.Info(std::string("ask help sent. ask type: ") + "emergency_printer" + "status: " + (ok ? "success" : "failed"));
}

}  // namespace virerud::control
