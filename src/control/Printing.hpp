#pragma once
// Decides what the printer gives for the current visit (the entry ticket or the exit's receipt),
// how long a print may take, and what a failed print cancels, shows and calls the operator for.
//
// The print runs on the lane's loop as a flow: the job and the wait for it are off the loop, so
// nothing of the lane waits behind a printer that stalls.

#include "backend/LaneBackend.hpp"
#include "common/Result.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LanePrinter.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace virerud::control {

struct LaneState;

class Printing {
public:
    // The longest a print may take before the driver is told it failed.
    static constexpr std::chrono::seconds kPrintLimit{2};

    Printing(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LanePrinter& printer, LaneDisplay& display,
             HelpDesk& help, backend::LaneBackend& backend);

    // Ticket (entry) or receipt (exit) of the current visit, at most kPrintLimit.
    lane::Co<Result<>> PrintForVisit();

private:
    struct Failed {
        std::uint64_t visit = 0;
        std::string trxId;  // the entry the ticket was for
        HelpDesk::VisitIds ids;
    };
    lane::Co<> printFailed(Failed failed);

    logger::LoggerSync& log_;
    LaneState& lane_;
    lane::Core& core_;
    LanePrinter& printer_;
    LaneDisplay& display_;
    HelpDesk& help_;
    backend::LaneBackend& backend_;
};

}  // namespace virerud::control
