// What the driver sees after a refused card charge, and that a charge's outcome for a visit
// the lane has reset meanwhile shows nothing.

#include "control/ControllerFixture.hpp"
#include "payment/CardError.hpp"

#include <thread>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using payment::CardError;
using payment::CardErrorKind;
using paymentreader::DeductRefusal;

CardError Refused(DeductRefusal refusal, const char* status) {
    CardError error(CardErrorKind::Refused, status);
    error.refusal = refusal;
    return error;
}

class DeductOutcomeTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        SetGateType("out");
        lane->flag.SetEmoneyScannerState(true);
        lane->flag.with([](lane::LaneData& d) {
            lane::TransactionData& charge = d.visit.charge;
            charge.TransactionId = "TRX-1";
            charge.LicensePlate = "B 1 AB";
            charge.Price = 5000;
            charge.QRIS = "qris-content";
        });
    }

    // Alert and payment screens in the order the display got them, from the `from`th request
    // on: "path message [code]".
    std::vector<std::string> Screens(std::size_t from = 0) {
        std::vector<std::string> shown;
        const auto seen = display.Requests();
        for (std::size_t i = from; i < seen.size(); ++i) {
            const auto& r = seen[i];
            if (r.path != "/alert" && r.path != "/payment") continue;
            const auto body = nlohmann::json::parse(r.body);
            std::string line = r.path + " " + body.value("message", "");
            if (r.path == "/alert") line += " [" + body.value("custom_code", "") + "]";
            shown.push_back(line);
        }
        return shown;
    }

    void Outcome(const CardError& error, bool visitEnded = false) {
        payment::DeductOutcome outcome;
        outcome.error = error;
        outcome.visitEnded = visitEnded;
        controller->cardDeductOutcome(outcome);
    }
};

TEST_F(DeductOutcomeTest, EachRefusalShowsItsScreensInOrder) {
    const std::string qris = "Silahkan melakukan pembayaran menggunakan QRIS";
    struct Case {
        const char* name;
        CardError error;
        std::vector<std::string> screens;
    };
    const std::vector<Case> cases{
        {"no card", CardError(CardErrorKind::NoCard, payment::kNoCard), {}},
        {"too soon", Refused(DeductRefusal::TooSoon, "011007"), {}},
        {"inactive card", Refused(DeductRefusal::InactiveCard, "011009"), {}},
        {"no answer", CardError(CardErrorKind::ReadTimeout, "read timeout"),
         {"/alert " + qris + " [911]", "/payment " + qris}},
        {"general error", Refused(DeductRefusal::GeneralError, "011001"),
         {"/alert " + qris + " [911]", "/payment " + qris}},
        {"balance too low", Refused(DeductRefusal::InsufficientBalance, "011004"),
         {"/alert Saldo Anda tidak cukup [612]",
          "/payment Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 0"}},
        {"lost contact", Refused(DeductRefusal::ContactLost, "011005"),
         {"/alert Mohon tap kembali kartu sebelumnya [011005]"}},
        {"card wait timeout", Refused(DeductRefusal::CardWaitTimeout, "011002"),
         {"/payment Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = display.Requests().size();
        Outcome(c.error);
        // The payment screen after an alert comes a moment later.
        std::this_thread::sleep_for(c.screens.size() > 1 ? 1300ms : 100ms);
        EXPECT_EQ(Screens(before), c.screens);
    }
}

TEST_F(DeductOutcomeTest, NothingFollowsAnAlertOnceTheVisitMovedOn) {
    Outcome(Refused(DeductRefusal::InsufficientBalance, "011004"));
    lane->flag.Reset();  // the vehicle backed off: the lane's reset
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(Screens(), std::vector<std::string>{"/alert Saldo Anda tidak cukup [612]"});
}

TEST_F(DeductOutcomeTest, AnOutcomeForAResetVisitShowsNothing) {
    for (const CardError& error : {CardError(CardErrorKind::ReadTimeout, "read timeout"),
                                   Refused(DeductRefusal::InsufficientBalance, "011004"),
                                   CardError(CardErrorKind::OutcomeUnknown, payment::kDeductOutcomeUnknown)}) {
        SCOPED_TRACE(error.text);
        Outcome(error, true);
    }
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(Screens().empty());
    EXPECT_EQ(display.Count("/wait"), 0u);
}

}  // namespace
}  // namespace virerud::control
