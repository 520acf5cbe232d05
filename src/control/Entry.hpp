#pragma once
// Decides what the plate check of a vehicle on loop 1 keeps of the back end's answer, and when a
// ticket press, a card tap or a scanned code registers the entry: once per visit, the ticket and
// the card only after a recognised plate, the ticket printed before the barrier opens. At an
// exit gate the ticket button prints the receipt of a paid exit.

#include "backend/ApiRecords.hpp"
#include "common/TimerService.hpp"
#include "control/AnswerWait.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/Printing.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace virerud::control {

struct LaneState;

class Entry {
public:
    // The back end's answers and what the alerts and the completion do with them.
    struct Hooks {
        std::function<backend::WithError<backend::CheckLprResult>(const backend::CheckLprRequest&)> checkPlate;
        std::function<backend::WithError<backend::GateInResult>(const backend::GateInRequest&)> registerEntry;
        // The refusal of the plate check of the visit counted (see lane::Flag::Visit).
        std::function<void(const backend::BackendError&, std::uint64_t visit)> plateCheckRefused;
        std::function<void(const backend::BackendError&)> entryRefused;
        std::function<void()> transactionSuccess;
    };

    Entry(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
          lane::LifeCycleTracking& tracking, AnswerWaits& waits, Printing& printing, TimerService& timers, Hooks hooks);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The plate check of the vehicle on loop 1, once per visit.
    void CheckPlate();
    // The ticket button: the entry ticket, or at an exit gate the paid exit's receipt.
    void TicketButton();
    // A card the board's card service read at an entry gate.
    void CardEntry(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
    // A code the QR scanner read at an entry gate, registered as it was read.
    void QrEntry(const std::string& text);

private:
    void ticketGateIn(const backend::GateInRequest& req);
    // A registered entry stays claimed for a second, so a second press or tap finds it taken.
    void releaseGateInLater(std::uint64_t visit);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    lane::LifeCycleTracking& tracking_;
    AnswerWaits& waits_;
    Printing& printing_;
    TimerService& timers_;
    Hooks hooks_;
};

}  // namespace virerud::control
