#pragma once
// Decides when the exit's QRIS code is fetched and how it is shown on the payment screen, and
// how long the back end is asked whether the visit's QRIS was paid.

#include "backend/ApiRecords.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/PaymentScreen.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/LaneLoop.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace virerud::control {

struct LaneState;

class Qris {
public:
    struct Hooks {
        std::function<backend::BackendResult<std::string>(const std::string& trxId, const std::string& gateId,
                                                          const std::string& date)>
            generate;
        std::function<backend::WithError<std::int64_t>(const std::string& trxId)> paymentStatus;  // the body's code
        std::function<bool()> cardPaid;
        std::function<void(const std::string& trxId)> paid;  // the back end reports the QRIS paid
    };

    // The code's attempts and the status poll run on the loop; each asks the back end on the
    // core's I/O workers.
    Qris(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display, lane::Core& core,
         Hooks hooks);
    Qris(const Qris&) = delete;
    Qris& operator=(const Qris&) = delete;

    // Up to five attempts at the visit's QRIS content, shown on the payment screen when it comes;
    // an e-wallet short of balance shows its own message.
    lane::Co<> Generate(bool eWallet);
    // Starts Generate on the loop, from any thread; with the loop's queue full the code is not
    // fetched (logged), and the card stays on offer.
    void GenerateAside(bool eWallet);
    // Starts Generate when the screen had no QRIS content.
    void GenerateIfMissing(const PaymentScreen& screen);
    // The visit's payment screen under the message, its QRIS fetched when missing.
    void ShowRateScreen(const std::string& message);
    // Asks the back end every period whether the QRIS of the visit was paid, until it was, the
    // barrier opens, the card paid, or a newer poll or a reset replaces it.
    void StartStatusPoll(const std::string& trxId);
    void StopStatusPoll();

private:
    void showResult(const std::string& content, const std::string& caption, bool eWallet);
    bool pollStatus(const std::string& trxId);
    void pollTick(const std::string& trxId, std::uint64_t run);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    lane::Core& core_;
    lane::LaneLoop& loop_;
    lane::Offload offload_;
    Hooks hooks_;
    std::mutex pollMu_;
    lane::LaneLoop::Timer poll_;  // guarded by pollMu_, as are the two below
    std::uint64_t pollRun_ = 0;   // the poll in force; a check of an earlier one stops nothing
    std::uint64_t checking_ = 0;  // the poll whose check is under way: a tick meanwhile is skipped
};

}  // namespace virerud::control
