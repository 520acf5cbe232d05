#pragma once
// The ticket printer as the lane's flows use it: the entry ticket and the exit's receipt, one
// call each. Both block until the job is sent or failed, so a flow on the loop runs them off it.

#include "common/Result.hpp"
#include "printer/Printer.hpp"

namespace virerud::control {

class LanePrinter {
public:
    virtual ~LanePrinter() = default;
    virtual Result<> PrintTicket(const printer::TicketIn& ticket) = 0;
    virtual Result<> PrintReceipt(const printer::ReceiptOut& receipt) = 0;
};

// The board's printer (USB, or the job folder of a virtual lane).
class BoardLanePrinter final : public LanePrinter {
public:
    explicit BoardLanePrinter(printer::Printer& printer) : printer_(printer) {}
    Result<> PrintTicket(const printer::TicketIn& ticket) override { return printer_.WriteIn(ticket); }
    Result<> PrintReceipt(const printer::ReceiptOut& receipt) override { return printer_.WriteOut(receipt); }

private:
    printer::Printer& printer_;
};

}  // namespace virerud::control
