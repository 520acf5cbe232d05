#pragma once
// Decides what the printer gives for the current visit (the entry ticket or the exit's receipt),
// how long a print may take, and what a failed print cancels, shows and calls the operator for.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <functional>
#include <string>

namespace virerud::printer { class Printer; }

namespace virerud::control {

struct LaneState;

class Printing {
public:
    struct Hooks {
        std::function<void(const std::string& trxId, const std::string& gateId)> cancelGateIn;
    };

    Printing(logger::LoggerSync& log, LaneState& lane, printer::Printer& printer, LaneDisplay& display, HelpDesk& help,
             TaskGroup& tasks, Hooks hooks);

    // Ticket (entry) or receipt (exit) of the current visit, at most 2 s.
    Result<> PrintForVisit();

private:
    void printFailed();

    logger::LoggerSync& log_;
    LaneState& lane_;
    printer::Printer& printer_;
    LaneDisplay& display_;
    HelpDesk& help_;
    TaskGroup& tasks_;
    Hooks hooks_;
};

}  // namespace virerud::control
