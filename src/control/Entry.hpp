#pragma once
// Decides what the plate check of a vehicle on loop 1 keeps of the back end's answer, and when a
// ticket press, a card tap or a scanned code registers the entry: once per visit, the ticket and
// the card only after a recognised plate, the ticket printed before the barrier opens. At an
// exit gate the ticket button prints the receipt of a paid exit.
//
// Each entry point is a flow on the lane's loop; it waits for the back end and the printer off
// the loop, and after each wait drops what it learnt when the lane has moved on to another visit.

#include "backend/ApiRecords.hpp"
#include "backend/LaneBackend.hpp"
#include "control/AnswerWait.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/Printing.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace virerud::control {

struct LaneState;

class Entry {
public:
    // What the entry's outcomes start in the other areas. The success is a step on the loop; the
    // refusals run off it, since their alerts and prompts go to the display client itself.
    struct Outcomes {
        // The refusal of the plate check of the visit counted (see lane::Lane::Visit).
        std::function<void(const backend::BackendError&, std::uint64_t visit)> plateCheckRefused;
        std::function<void(const backend::BackendError&)> entryRefused;
        std::function<void()> transactionSuccess;
    };

    Entry(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LaneSignals& signals, LaneDisplay& display,
          lane::LifeCycleTracking& tracking, AnswerWaits& waits, Printing& printing, backend::LaneBackend& backend,
          Outcomes outcomes);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The plate check of the vehicle on loop 1, once per visit.
    lane::Co<> CheckPlate();
    // The ticket button: the entry ticket, or at an exit gate the paid exit's receipt.
    lane::Co<> TicketButton();
    // A card the board's card service read at an entry gate.
    lane::Co<> CardEntry(std::string cardType, std::string cardNumber, std::uint32_t balance);
    // A code the QR scanner read at an entry gate, registered as it was read.
    lane::Co<> QrEntry(std::string text);

private:
    lane::Co<> ticketGateIn(backend::GateInRequest req);
    // The entry registered at the back end for the claimed visit; empty when the lane moved on
    // meanwhile, or the back end refused it (gate-in given back, refusal shown).
    // `sentLine` (a literal) is logged once the back end has answered, when given.
    lane::Co<std::optional<backend::GateInResult>> registerEntry(backend::GateInRequest req, std::uint64_t visit,
                                                                 const char* sentLine = nullptr);
    // A registered entry stays claimed for a second, so a second press or tap finds it taken.
    lane::Co<> holdGateIn(std::uint64_t visit);
    // The gate-in's state, only while the lane is still at that visit.
    void setGateInOfVisit(std::uint64_t visit, lane::State state);

    logger::LoggerSync& log_;
    LaneState& lane_;
    lane::Core& core_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    lane::LifeCycleTracking& tracking_;
    AnswerWaits& waits_;
    Printing& printing_;
    backend::LaneBackend& backend_;
    Outcomes outcomes_;
};

}  // namespace virerud::control
