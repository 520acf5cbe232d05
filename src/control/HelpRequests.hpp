#pragma once
// Help requests: how the lane calls its operator. One table holds every type with the texts the
// operator's application shows and which identifiers of the visit go with it.

#include "backend/BackendError.hpp"
#include "backend/GateParameters.hpp"
#include "backend/LaneBackend.hpp"
#include "common/Result.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/Lane.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace virerud::control {

using AskHelpFn = std::function<backend::BackendResult<>(const backend::HelpRequest&)>;

struct HelpKind {
    enum class Plate { None, LprData, LicensePlate };
    std::string_view type;
    std::string_view title;    // "%s %s" = gate name, location name
    std::string_view message;  // same
    Plate plate;               // which plate value goes with the visit's identifiers
    bool dateIsEntry;          // InDateLocal instead of now
};

// The kind of a known type; the help button's types carry no texts and use the entry time.
const HelpKind& FindHelpKind(std::string_view type);

class HelpDesk {
public:
    // Sends each request on the caller's thread only.
    HelpDesk(logger::LoggerSync& log, AskHelpFn ask, const backend::GateParameters& params,
             const lane::Lane& lane, std::function<std::string()> now);
    // Also asks from flows on the core's loop (Ask and the forms after it).
    HelpDesk(logger::LoggerSync& log, backend::LaneBackend& backend, const backend::GateParameters& params,
             const lane::Lane& lane, std::function<std::string()> now, lane::Core& core);

    // The visit's identifiers a request of the type carries, taken in one step.
    struct VisitIds {
        std::string plate, ticket, trx, entry;
    };
    VisitIds Take(std::string_view type) const;

    // Sends one help request of the type, filling texts and identifiers from the table.
    backend::BackendResult<> Raise(std::string_view type);
    // The same for the visit whose identifiers were taken earlier.
    backend::BackendResult<> Raise(std::string_view type, const VisitIds& visit);
    // The same, logging "Help sent. ask type: %s status: %s"; true when it was sent.
    bool RaiseLogged(std::string_view type);
    // The general call for a card charge the lane cannot account for: the card as the ticket,
    // the charge's transaction and plate, and the amount in the message, whatever visit the
    // lane is at now. Logged like RaiseLogged.
    bool RaiseForCharge(const std::string& trxId, const std::string& plate, const std::string& cardNumber,
                        std::int64_t amount);
    // A device alarm: logs "Help sent. ask type: %s success", or the type alone at error level.
    backend::BackendResult<> RaiseDeviceAlarm(std::string_view type);

    // On the lane's loop: the visit's identifiers are taken at once, the request goes out on an
    // I/O worker and the flow resumes with the answer, the loop running on meanwhile however long
    // the back end takes. A request the workers refuse is not sent and counts as unanswered.
    lane::Co<backend::BackendResult<>> Ask(std::string type);
    // The same, logged like RaiseLogged; true when it was sent.
    lane::Co<bool> AskLogged(std::string type);
    // The same, logged like RaiseDeviceAlarm.
    lane::Co<backend::BackendResult<>> AskDeviceAlarm(std::string type);

    // The title and message of a type for this gate.
    std::string Title(std::string_view type) const;
    std::string Message(std::string_view type) const;

private:
    void logSent(std::string_view type, bool ok);
    void logAlarm(std::string_view type, bool ok);

    logger::LoggerSync& log_;
    AskHelpFn ask_;
    const backend::GateParameters& params_;
    const lane::Lane& lane_;
    std::function<std::string()> now_;
    lane::Core* core_ = nullptr;  // none: no request from the loop
};

}  // namespace virerud::control
