// Decides what the printer gives for the current visit (the entry ticket or the exit's receipt),
// how long a print may take, and what a failed print cancels, shows and calls the operator for.

#include "control/Printing.hpp"

#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "control/CustomerMessages.hpp"
#include "printer/Printer.hpp"

#include <future>

namespace virerud::control {

using namespace std::chrono_literals;

Printing::Printing(logger::LoggerSync& log, LaneState& lane, printer::Printer& printer, LaneDisplay& display,
                   HelpDesk& help, TaskGroup& tasks, Hooks hooks)
    : log_(log), lane_(lane), printer_(printer), display_(display), help_(help), tasks_(tasks),
      hooks_(std::move(hooks)) {}

Result<> Printing::PrintForVisit() {
    if (!lane_.flag.GetPrinterState()) {
        log_.Warn("Printer disabled, skip printing");
        return {};
    }
    const backend::Gate g = lane_.params.gate();
    const bool exitGate = g.Kind() == backend::LaneKind::Exit;
    // A card-paid exit prints from the record kept for its receipt.
    struct Source {
        lane::TransactionData data;
        std::string ticketUrl;
    };
    const Source source = lane_.flag.with([exitGate](const lane::LaneData& d) {
        return Source{exitGate ? d.visit.ForReceipt() : d.visit.gate, d.visit.gate.TicketIdURL};
    });
    const lane::TransactionData& data = source.data;
    const std::string& ticketUrl = source.ticketUrl;

    // The job runs on its own task; a late result lands in the shared state and is dropped.
    auto result = std::make_shared<std::promise<Result<>>>();
    std::future<Result<>> done = result->get_future();
    if (!exitGate) {
        log_.Info("print time in: " + data.InDate);
        printer::TicketIn t{data.TicketId, g.Name, data.InDate, data.LicensePlate, g.LocationName,
                            ticketUrl.empty() ? data.TicketId : ticketUrl, g.IsOrlo};
        if (!tasks_.TryStart([this, t, result] { result->set_value(printer_.WriteIn(t)); }))
            result->set_value(Fail("lane task queue full"));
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
        if (!tasks_.TryStart([this, r, result] { result->set_value(printer_.WriteOut(r)); }))
            result->set_value(Fail("lane task queue full"));
    }

    if (done.wait_for(2s) != std::future_status::ready) {
        log_.Error("print operation timed out");
        printFailed();
        return Fail("print operation timed out");
    }
    Result<> printed = done.get();
    if (!printed) {
        log_.Errorf("print operation error: %v", printed.error());
        printFailed();
        return printed;
    }
    log_.Info("print operation success");
    lane_.flag.SetPrintedStatus(true);
    lane_.flag.ResetReceipt();
    return {};
}

void Printing::printFailed() {
    const backend::Gate g = lane_.params.gate();
    if (g.Kind() == backend::LaneKind::Entry) {
        std::string trxId;
        lane_.flag.withVisit([&](lane::TransactionData& visit) {
            trxId = visit.TransactionId;
        });
        hooks_.cancelGateIn(trxId, g.GateID);
        (void)display_.Alert(AlertOf(CustomerMessage::TicketPrintFailed));
    } else if (g.Kind() == backend::LaneKind::Exit) {
        (void)display_.Alert(AlertOf(CustomerMessage::ReceiptPrintFailed));
    }
    const bool ok = help_.Raise("emergency_printer").has_value();
    log_.Info(std::string("ask help sent. ask type: ") + "emergency_printer" + "status: " + (ok ? "success" : "failed"));
}

}  // namespace virerud::control
