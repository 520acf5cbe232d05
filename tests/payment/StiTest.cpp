// The card payment session over an in-memory reader line.

#include "payment/StiFixture.hpp"

namespace virerud::payment::testing {
namespace {

// The card number the session is expected to report. Tests build records for other cards by
// changing bytes of this one's record.
constexpr std::string_view kNumber = "6032980000001234";
// Compared in full with the error text, so spacing and punctuation count. It is expected when the
// reader answers a deduct with a record the session has already accepted.
constexpr std::string_view kRepeated = "deduct failed : data is from get last transaction (last succeeded transaction)";

// --- start-up -------------------------------------------------------------------------------

TEST_F(StiTest, StartupFailuresShowTheDisconnectedScannerAlert) {
    struct Case {
        const char* name;
        bool openFails;
        // nullopt stands for a reader that stays silent.
        std::optional<Bytes> initAnswer;
        std::string icon;
        bool errorCallback;
    };
    const std::vector<Case> cases{
        {"port cannot be opened", true, std::nullopt, kIcons.ScannerTidakTerhubung, true},
        {"key refused", false, ResponseFrame(0, Status(0x011003)), "", false},
        {"no answer to initialise", false, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size checks below count from zero, so whatever was recorded earlier has to go first.
        seen.alerts.clear();
        seen.readerErrors.clear();
        auto opened = Open(c.initAnswer, c.openFails);
        ASSERT_FALSE(opened.has_value());
        const auto alerts = seen.Alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "EMoney scanner tidak terhubung");
        EXPECT_EQ(alerts[0].code, "717");
        EXPECT_EQ(alerts[0].icon, c.icon);
        // Only a port that cannot be opened reaches the error callback. The other two cases fail
        // after the port is open and show just the alert, without an icon.
        EXPECT_EQ(seen.readerErrors.size(), c.errorCallback ? 1u : 0u);
        if (c.errorCallback) {
            // The callback must get the very error that opening returned, so that both tell the
            // same story.
            EXPECT_EQ(seen.readerErrors[0], opened.error());
        }
    }
}

// Both ids are given as lower-case hex, two digits a byte: eight bytes make the 16 digits of the
// MID and four bytes the 8 digits of the TID. A new session starts neither paid nor checked.
TEST_F(StiTest, InitializedSessionKnowsTheReaderIds) {
    EXPECT_EQ(sti->GetMID(), "0102030405060708");
    EXPECT_EQ(sti->GetTID(), "0a0b0c0d");
    EXPECT_FALSE(sti->GetParkingPaid());
    EXPECT_FALSE(sti->GetChecked());
}

// --- when the reader is left alone ----------------------------------------------------------

TEST_F(StiTest, NothingIsSentWithoutAVehicleAPlateOrAnOpenTransaction) {
    struct Case {
        const char* name;
        bool loop1, completed, lpr, checked;
        CardSessionState state;
    };
    // A card is read with a vehicle on loop 1, no completed transaction, a plate, an unchecked
    // session and state Readcard. Each case breaks one of these; the fifth shows that the vehicle
    // is needed for a deduct too.
    const std::vector<Case> cases{
        {"no vehicle on loop 1", false, false, true, false, CardSessionState::Readcard},
        {"transaction completed", true, true, true, false, CardSessionState::Readcard},
        {"no plate detected", true, false, false, false, CardSessionState::Readcard},
        {"card already read", true, false, true, true, CardSessionState::Readcard},
        {"no vehicle while deducting", false, false, true, false, CardSessionState::Deduct},
        {"session not started", true, false, true, false, CardSessionState::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop1 = c.loop1;
        completed = c.completed;
        lprDetected = c.lpr;
        sti->SetChecked(c.checked);
        sti->SetState(c.state);
        // A readable card is there in every case, so a count of zero means the session held the
        // command back, not that the reader was empty.
        CardOnReader(50000);
        sti->Poll();
        EXPECT_EQ(Sent(Command::CheckBalance), 0u);
        EXPECT_TRUE(seen.Reads().empty());
        EXPECT_TRUE(seen.Deducts().empty());
    }
}

// --- reading the card -----------------------------------------------------------------------

TEST_F(StiTest, ACardIsReadOncePerVisit) {
    // Two answers are scripted: the first poll uses one, the other waits for the poll after the
    // flag is cleared. The polls between must leave it alone, which the count of one balance check
    // proves.
    CardOnReader(50000);
    CardOnReader(50000);
    sti->Poll();
    sti->Poll();
    sti->Poll();
    auto reads = seen.Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].type, "BCA FLAZZ Card");
    EXPECT_EQ(reads[0].number, kNumber);
    EXPECT_EQ(reads[0].balance, 50000u);
    EXPECT_EQ(Sent(Command::CheckBalance), 1u);
    EXPECT_TRUE(sti->GetChecked());

    // The controller re-arms the session (a refused rate check, the next visit).
    sti->SetChecked(false);
    sti->Poll();
    EXPECT_EQ(seen.Reads().size(), 2u);
}

TEST_F(StiTest, NoCardInvitesToPayByQRIS) {
    sti->Poll();  // nothing scripted: check balance times out
    EXPECT_TRUE(seen.Reads().empty());
    // Without a card the session stays unchecked, so the next poll asks the reader again.
    EXPECT_FALSE(sti->GetChecked());
    const auto alerts = seen.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "silahkan scan tiket dan melakukan pembayaran menggunakan QRIS");
    EXPECT_EQ(alerts[0].code, "911");
    EXPECT_EQ(alerts[0].icon, kIcons.PembayaranQRIS);

    // A refusal other than the time-out shows nothing.
    line->Script(Command::CheckBalance, ResponseFrame(0, Status(0x011001)));
    sti->Poll();
    // Still the one alert of the first poll: the invitation belongs to the time-out, not to every
    // failed balance check.
    EXPECT_EQ(seen.Alerts().size(), 1u);
}

// --- charging the card ----------------------------------------------------------------------

class StiDeductTest : public StiTest {
protected:
    // The reader's clock stands still at the fixture's second: a record a test dates now is not
    // older than a deduct that its poll sends after the second has turned.
    StiDeductTest() {
        readerNow = [start = std::time(nullptr)] {
            std::tm tm{};
            localtime_r(&start, &tm);
            return tm;
        };
    }
    void SetUp() override {
        StiTest::SetUp();
        sti->SetState(CardSessionState::Deduct);
    }
    // The processing alert comes from a task of its own.
    void ExpectProcessingAlert() {
        EXPECT_TRUE(seen.WaitFor([&] {
            for (const auto& a : seen.alerts)
                if (a.message.starts_with("Proses Pemotongan Saldo")) return true;
            return false;
        }));
    }
    std::vector<std::string> CheckCodes() {
        std::vector<std::string> codes;
        for (const auto& a : seen.Alerts())
            if (a.code == "614" || a.code == "718" || a.code == "719") codes.push_back(a.code);
        return codes;
    }
};

TEST_F(StiDeductTest, AcceptedDeductIsReportedAndThePaymentMarked) {
    CardOnReader(50000);
    const Bytes payload = DeductPayload(5000, 45000, 7);
    line->Script(Command::Deduct, ResponseFrame(0, payload));
    sti->Poll();

    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_FALSE(deducts[0].error.has_value());
    EXPECT_EQ(deducts[0].cardType, "BCA FLAZZ Card");
    EXPECT_EQ(deducts[0].cardNumber, kNumber);
    EXPECT_EQ(deducts[0].balance, 45000u);
    EXPECT_EQ(deducts[0].settlement, paymentreader::ToHex(std::span(payload).subspan(3)));
    EXPECT_TRUE(sti->GetParkingPaid());
    EXPECT_EQ(sti->GetState(), CardSessionState::Readcard);
    EXPECT_FALSE(sti->GetChecked());
    EXPECT_TRUE(CheckCodes().empty());
    ExpectProcessingAlert();
    const auto alerts = seen.Alerts();
    const auto processing = std::find_if(alerts.begin(), alerts.end(), [](const AlertSeen& a) {
        return a.message.starts_with("Proses Pemotongan Saldo");
    });
    ASSERT_NE(processing, alerts.end());
    EXPECT_EQ(processing->message,
              "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: BCA FLAZZ Card\nNomor:"
              "6032980000001234\n");
    EXPECT_EQ(processing->code, "");

    // Paid: later polls of the same visit charge nothing.
    sti->SetState(CardSessionState::Deduct);
    sti->Poll();
    EXPECT_EQ(Sent(Command::Deduct), 1u);
}

TEST_F(StiDeductTest, ARepeatedTransactionIsNeverANewCharge) {
    CardOnReader(50000);
    const Bytes first = DeductPayload(5000, 45000, 7);
    line->Script(Command::Deduct, ResponseFrame(0, first));
    sti->Poll();
    ASSERT_TRUE(sti->GetParkingPaid());

    // Next visit: the reader answers the deduct with the previous record.
    sti->SetParkingPaid(false);
    sti->SetState(CardSessionState::Deduct);
    CardOnReader(45000);
    line->Script(Command::Deduct, ResponseFrame(0, first));
    sti->Poll();
    auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 2u);
    ASSERT_TRUE(deducts[1].error.has_value());
    EXPECT_EQ(deducts[1].error->text, kRepeated);
    EXPECT_EQ(deducts[1].cardNumber, "");
    EXPECT_EQ(deducts[1].settlement, "");
    EXPECT_FALSE(sti->GetParkingPaid());
    EXPECT_EQ(sti->GetState(), CardSessionState::Deduct);

    // A genuinely new charge afterwards is accepted.
    CardOnReader(45000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 40000, 8)));
    sti->Poll();
    deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 3u);
    EXPECT_FALSE(deducts[2].error.has_value());
    EXPECT_TRUE(sti->GetParkingPaid());
}

// A deduct whose answer says nothing sure: the card may have been charged, so the session sends
// no second deduct and only asks for the last transaction, accepting a record of this charge.
TEST_F(StiDeductTest, AnUnknownOutcomeBlocksFurtherDeducts) {
    // Later than any request, so that only the field under test differs.
    const Bytes now{0x01, 0x01, 0x20, 0x99, 0x00, 0x00, 0x00};
    Bytes otherCard = CardTransactionPayload(5000, 45000, 9, now);
    otherCard[23] ^= 0xff;  // first byte of the card number
    struct Case {
        const char* name;
        std::optional<Bytes> deductAnswer;  // nullopt: lost
        std::optional<Bytes> fallback;      // nullopt: lost too
        bool fallbackAsked = true;
    };
    const std::vector<Case> cases{
        {"answer and fallback lost", std::nullopt, std::nullopt},
        {"response code 2, fallback lost", ResponseFrame(2, CardTransactionPayload(5000, 45000, 9, now)), std::nullopt},
        {"unlisted status", ResponseFrame(0, CardTransactionPayload(5000, 45000, 9, now, 0x011008)), std::nullopt, false},
        {"fallback of another card", std::nullopt, ResponseFrame(0, otherCard)},
        {"fallback older than the request", std::nullopt, ResponseFrame(0, CardTransactionPayload(5000, 45000, 9))},
        {"fallback of another amount", std::nullopt, ResponseFrame(0, CardTransactionPayload(4000, 46000, 9, now))},
    };
    std::uint32_t counter = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sti->EndVisit();
        sti->SetParkingPaid(false);
        sti->SetState(CardSessionState::Deduct);
        {
            std::lock_guard lock(seen.mutex);
            seen.deducts.clear();
        }
        CardOnReader(50000);
        line->Script(Command::Deduct, c.deductAnswer);
        if (c.fallbackAsked) line->Script(Command::GetLastTransaction, c.fallback);
        sti->Poll();
        auto deducts = seen.Deducts();
        ASSERT_EQ(deducts.size(), 1u);
        ASSERT_TRUE(deducts[0].error.has_value());
        EXPECT_EQ(deducts[0].error->text, kDeductOutcomeUnknown);
        EXPECT_FALSE(sti->GetParkingPaid());
        EXPECT_TRUE(sti->DeductOutcomePending());

        // The next polls: no balance check, no deduct, only get last transaction, which now
        // finds this very charge.
        const std::size_t deductsSent = Sent(Command::Deduct), balances = Sent(Command::CheckBalance);
        const std::size_t asked = Sent(Command::GetLastTransaction);
        line->Script(Command::GetLastTransaction, std::nullopt);
        sti->Poll();
        line->Script(Command::GetLastTransaction, ResponseFrame(0, CardTransactionPayload(5000, 45000, ++counter, WhenNow())));
        sti->Poll();
        EXPECT_EQ(Sent(Command::Deduct), deductsSent);
        EXPECT_EQ(Sent(Command::CheckBalance), balances);
        EXPECT_EQ(Sent(Command::GetLastTransaction), asked + 2);
        deducts = seen.Deducts();
        ASSERT_EQ(deducts.size(), 2u);
        EXPECT_FALSE(deducts[1].error.has_value());
        EXPECT_EQ(deducts[1].cardNumber, kNumber);
        EXPECT_TRUE(sti->GetParkingPaid());
        EXPECT_FALSE(sti->DeductOutcomePending());
    }
}

TEST_F(StiDeductTest, AMatchingFallbackRecordIsTheCharge) {
    CardOnReader(50000);
    line->Script(Command::Deduct, std::nullopt);
    // Dated when the session asks for it, never before the charge was requested.
    line->ScriptAnswer(Command::GetLastTransaction,
                       [] { return ResponseFrame(0, CardTransactionPayload(5000, 45000, 7, WhenNow())); });
    sti->Poll();
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_FALSE(deducts[0].error.has_value());
    EXPECT_TRUE(sti->GetParkingPaid());
    EXPECT_EQ(Sent(Command::Deduct), 1u);
}

// The reader dates its records by its own clock, which may trail the session's: a record it
// stamps for this charge is still this charge.
class StiTrailingReaderClockTest : public StiDeductTest {
protected:
    // A fixed time, so that the clock and the record below agree to the second. Being static, it
    // can be used in the lambda without a capture.
    static constexpr std::time_t kReaderTime = 1'790'000'000;
    StiTrailingReaderClockTest() {
        // Set in the constructor because GoogleTest runs it before SetUp, where the session is
        // made with this clock.
        readerNow = [] {
            std::tm tm{};
            localtime_r(&kReaderTime, &tm);
            return tm;
        };
    }
};

TEST_F(StiTrailingReaderClockTest, AFallbackRecordOfTheReadersSecondIsTheCharge) {
    CardOnReader(50000);
    line->Script(Command::Deduct, std::nullopt);
    // The record bears the very second that readerNow returns, so the age check must accept an
    // equal time. Measured by a session clock that runs ahead, the same record would look older
    // than the request.
    line->Script(Command::GetLastTransaction, ResponseFrame(0, CardTransactionPayload(5000, 45000, 7, WhenAt(kReaderTime))));
    sti->Poll();
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_FALSE(deducts[0].error.has_value());
    EXPECT_TRUE(sti->GetParkingPaid());
}

class StiShortResolveTest : public StiDeductTest {
protected:
    // Shortens the time for which an open outcome is looked into before it is given up. It has to
    // be set before SetUp makes the session.
    StiShortResolveTest() { resolveFor = 150ms; }
};

TEST_F(StiShortResolveTest, AnUnresolvedOutcomeIsReportedOnceAndStillBlocks) {
    CardOnReader(50000);
    line->Script(Command::Deduct, std::nullopt);
    line->Script(Command::GetLastTransaction, std::nullopt);
    sti->Poll();
    // Longer than the 150 ms allowed, so the next poll that gets no matching record is past the
    // limit.
    std::this_thread::sleep_for(200ms);
    // The reader does answer here, but with a status and no record, so the charge is neither
    // confirmed nor found to be another.
    line->Script(Command::GetLastTransaction, ResponseFrame(0, Status(0x011001)));
    sti->Poll();
    // A second poll past the limit must add no report, which the count of two below shows: one for
    // unknown, one for unresolved.
    sti->Poll();
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 2u);
    EXPECT_EQ(deducts[0].error->text, kDeductOutcomeUnknown);
    EXPECT_EQ(deducts[1].error->text, kDeductOutcomeUnresolved);
    // Giving up the search does not allow a new charge. The card may have paid, so the block lasts
    // until the visit ends.
    EXPECT_EQ(Sent(Command::Deduct), 1u);
    EXPECT_FALSE(sti->GetParkingPaid());

    // The next visit charges again.
    sti->EndVisit();
    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 45000, 8)));
    sti->Poll();
    EXPECT_EQ(Sent(Command::Deduct), 2u);
    EXPECT_TRUE(sti->GetParkingPaid());
}

TEST_F(StiTest, TheLastAcceptedTransactionSurvivesARestart) {
    // The process id keeps test runs at the same time from sharing a file. The path has to be set
    // before SetUp, where the session is made with it.
    lastTransactionPath = ::testing::TempDir() + "sti-last-" + std::to_string(::getpid()) + ".txt";
    // A file left from before could hold this very record, and the first run would then be refused
    // as a repeat.
    std::remove(lastTransactionPath.c_str());
    const Bytes first = DeductPayload(5000, 45000, 7);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        // The old session goes before the new one is made, as in a restart. What it accepted can
        // then come back only from the file.
        sti.reset();
        SetUp();
        sti->SetState(CardSessionState::Deduct);
        CardOnReader(50000);
        line->Script(Command::Deduct, ResponseFrame(0, first));
        sti->Poll();
        const auto deducts = seen.Deducts();
        // The recorder outlives the session, so the second run adds its report to that of the
        // first.
        ASSERT_EQ(deducts.size(), static_cast<std::size_t>(run + 1));
        if (run == 0) {
            EXPECT_FALSE(deducts[0].error.has_value());
        } else {
            ASSERT_TRUE(deducts[1].error.has_value());
            EXPECT_EQ(deducts[1].error->text, kRepeated);
        }
    }
    std::remove(lastTransactionPath.c_str());
}

// Start-up after a crash: only this charge's own record counts, also when the crashed run had
// accepted it already, and a silent reader leaves the question open.
TEST_F(StiTest, StartUpFindsTheChargeOfAnOpenIntent) {
    const std::string card(kNumber);
    // Dated as the reader dates its records: by time(), which may still show the second that
    // system_clock has just left.
    const auto requested = std::chrono::system_clock::from_time_t(std::time(nullptr));
    const Bytes charge = CardTransactionPayload(5000, 45000, 7, WhenNow());

    // Accepted just before the crash, and so kept as the last accepted transaction.
    sti->SetState(CardSessionState::Deduct);
    loop1 = true;
    amount = 5000;
    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, charge));
    sti->Poll();
    ASSERT_EQ(seen.Deducts().size(), 1u);

    using E = ChargeEvidence;
    struct Case { const char* name; std::vector<std::optional<Bytes>> answers; E evidence; };
    for (const Case& c : {
             Case{"this charge", {ResponseFrame(0, charge)}, E::Charged},
             // A later record of another amount: this charge can no longer be told.
             Case{"another amount", {ResponseFrame(0, CardTransactionPayload(3000, 47000, 7, WhenNow()))}, E::Unprovable},
             Case{"an older charge", {ResponseFrame(0, CardTransactionPayload(5000, 45000, 6))}, E::NotCharged},
             Case{"no record", {ResponseFrame(0, Status(0x011001))}, E::NotCharged},
             Case{"silent, then this charge", {std::nullopt, std::nullopt, ResponseFrame(0, charge)}, E::Charged},
             Case{"silent", {std::nullopt, std::nullopt, std::nullopt}, E::NoAnswer},
         }) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = Sent(Command::GetLastTransaction);
        for (const auto& a : c.answers) line->Script(Command::GetLastTransaction, a);
        const auto found = sti->FindCharge(card, 5000, requested);
        EXPECT_EQ(Sent(Command::GetLastTransaction) - asked, c.answers.size());
        EXPECT_EQ(found.evidence, c.evidence);
        if (c.evidence == E::Charged) EXPECT_EQ(found.trx.DeductAmount, 5000u);
    }
}

TEST_F(StiDeductTest, CheckBalanceFailuresReportNoCard) {
    // Time-out: "read timeout" then "no-card".
    sti->Poll();
    auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 2u);
    EXPECT_EQ(deducts[0].error->text, "read timeout");
    EXPECT_EQ(deducts[1].error->text, "no-card");

    // Any other failure: "no-card" only.
    line->Script(Command::CheckBalance, ResponseFrame(0, Status(0x011001)));
    sti->Poll();
    deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 3u);
    EXPECT_EQ(deducts[2].error->text, "no-card");
    EXPECT_EQ(deducts[2].cardType, "");
    EXPECT_EQ(Sent(Command::Deduct), 0u);
    EXPECT_EQ(sti->GetState(), CardSessionState::Deduct);
}

TEST_F(StiDeductTest, InsufficientBalanceIsRefusedBeforeAnyDeduct) {
    CardOnReader(4000);
    sti->Poll();
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_EQ(deducts[0].error->text, "011004");
    EXPECT_EQ(deducts[0].cardType, "BCA FLAZZ Card");
    EXPECT_EQ(deducts[0].cardNumber, kNumber);
    EXPECT_EQ(deducts[0].balance, 4000u);
    EXPECT_EQ(deducts[0].settlement, "");
    EXPECT_EQ(Sent(Command::Deduct), 0u);
    EXPECT_FALSE(sti->GetParkingPaid());
}

TEST_F(StiDeductTest, NoAmountMeansNoCommand) {
    // Makes the question for the amount fail. It comes before any command, so the card on the
    // reader is not even asked for its balance.
    amountError = "temporary session is invalid";
    CardOnReader(50000);
    sti->Poll();
    EXPECT_EQ(Sent(Command::CheckBalance), 0u);
    EXPECT_TRUE(seen.Deducts().empty());
}

TEST_F(StiDeductTest, ReaderRefusalIsPassedOnAndTheNextPollRetries) {
    CardOnReader(50000);
    // A refusal with a status the session knows is a sure answer that nothing was charged. That is
    // why the next poll may deduct again, unlike after the unlisted status 0x011008 above.
    line->Script(Command::Deduct, ResponseFrame(0, Status(0x011002)));
    sti->Poll();
    auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_EQ(deducts[0].error->text, "011002");
    EXPECT_EQ(sti->GetState(), CardSessionState::Deduct);

    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 45000, 7)));
    sti->Poll();
    deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 2u);
    EXPECT_FALSE(deducts[1].error.has_value());
}

TEST_F(StiDeductTest, MismatchingDeductsAlertButStillCount) {
    struct Case {
        const char* name;
        // An offset into the deduct answer. As 0 means none, the first byte itself cannot be
        // chosen.
        std::size_t byte;  // payload byte to alter, 0 for none
        std::uint32_t deducted;
        std::vector<std::string> codes;
        std::string message;
    };
    // Byte 4 lies in the MID and byte 12 in the TID. The last case alters the MID and the amount,
    // so it expects 718 and then 614; the message is always that of the first code.
    const std::vector<Case> cases{
        {"MID differs", 4, 5000, {"718"}, "MID berbeda,\npemotongan data tidak valid"},
        {"TID differs", 12, 5000, {"719"}, "TID berbeda,\npemotongan data tidak valid"},
        {"amount differs", 0, 4000, {"614"}, "nominal berbeda,\npemotongan dana tidak valid"},
        {"all differ", 4, 4000, {"718", "614"}, "MID berbeda,\npemotongan data tidak valid"},
    };
    // Counted up for each case, since a repeated record would be refused before its MID, TID and
    // amount matter.
    std::uint32_t counter = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(seen.mutex);
            seen.alerts.clear();
            seen.deducts.clear();
        }
        // The case before left the session paid and in Readcard, and either would keep this deduct
        // from being sent.
        sti->SetParkingPaid(false);
        sti->SetState(CardSessionState::Deduct);
        CardOnReader(50000);
        // The balance left is 45000 even where only 4000 of 50000 was taken, and no alert is
        // expected for that.
        Bytes payload = DeductPayload(c.deducted, 45000, ++counter);
        if (c.byte) payload[c.byte] ^= 0xff;
        line->Script(Command::Deduct, ResponseFrame(0, payload));
        sti->Poll();
        ExpectProcessingAlert();

        const auto deducts = seen.Deducts();
        ASSERT_EQ(deducts.size(), 1u);
        EXPECT_FALSE(deducts[0].error.has_value());
        // The money has left the card, so a mismatch is a warning and not a refusal: turning it
        // down would charge the driver again.
        EXPECT_TRUE(sti->GetParkingPaid());
        // Shown from a task of their own, after the charge was handed on.
        EXPECT_TRUE(seen.WaitFor([&] {
            std::size_t n = 0;
            for (const auto& a : seen.alerts) n += a.code == "614" || a.code == "718" || a.code == "719";
            // Waits for at least the expected number. The exact comparison after it then also
            // catches a surplus alert and a wrong order.
            return n >= c.codes.size();
        }));
        EXPECT_EQ(CheckCodes(), c.codes);
        const auto alerts = seen.Alerts();
        EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [&](const AlertSeen& a) {
            return a.message == c.message && a.code == c.codes[0] && a.icon.empty();
        }));
    }
}

// --- the controller calling back into the session -------------------------------------------

TEST_F(StiTest, CallbacksMayCallBackIntoTheSession) {
    // What the controller's handlers do: switch to deduct after a rate, reset after a charge.
    onRead = [this] {
        EXPECT_FALSE(sti->GetParkingPaid());
        EXPECT_EQ(sti->GetMID(), "0102030405060708");
        sti->SetState(CardSessionState::Deduct);
    };
    onDeduct = [this] {
        EXPECT_TRUE(sti->GetParkingPaid());
        sti->SetChecked(false);
        sti->SetState(CardSessionState::Readcard);
        sti->SetParkingPaid(false);
        sti->CancelDeductCorrection();
    };
    line->Script(Command::CancelDeductCorrection, ResponseFrame(0, Status(0)));
    CardOnReader(50000);
    WithinOrAbort([this] { sti->Poll(); });
    ASSERT_EQ(seen.Reads().size(), 1u);
    EXPECT_EQ(sti->GetState(), CardSessionState::Deduct);

    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 45000, 7)));
    WithinOrAbort([this] { sti->Poll(); });
    ASSERT_EQ(seen.Deducts().size(), 1u);
    EXPECT_EQ(sti->GetState(), CardSessionState::Readcard);
    EXPECT_FALSE(sti->GetParkingPaid());
    // The cancel asked for meanwhile goes out before the reader's next exchange.
    EXPECT_EQ(Sent(Command::CancelDeductCorrection), 0u);
    loop1 = false;
    sti->Poll();
    EXPECT_EQ(Sent(Command::CancelDeductCorrection), 1u);
}

// A reader that holds its answer for as long as the test likes: the reset comes while the
// session waits for it.
class StiSlowReaderTest : public StiTest {
protected:
    StiSlowReaderTest() { readTimeout = 5s; }

    // Runs one poll on a thread of its own and returns once its `command` is on the line.
    std::jthread PollUntilSent(Command command, std::atomic<bool>& finished) {
        const std::size_t before = Sent(command);
        std::jthread poll([this, &finished] {
            sti->Poll();
            finished = true;
        });
        EXPECT_TRUE(Eventually([&] { return Sent(command) > before; }));
        return poll;
    }
    static bool Eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    }
};

TEST_F(StiSlowReaderTest, AResetDuringACardWaitNeitherWaitsNorTakesTheStaleCard) {
    std::atomic<bool> finished{false};
    std::jthread poll = PollUntilSent(Command::CheckBalance, finished);

    sti->ResetVisit();
    EXPECT_FALSE(finished.load()) << "the reset waited for the reader";
    sti->SetState(CardSessionState::Deduct);  // the next visit's own switch holds at once
    EXPECT_EQ(sti->GetState(), CardSessionState::Deduct);
    sti->SetState(CardSessionState::Readcard);

    // The card the previous visit's poll finds now is nobody's.
    line->Inject(ResponseFrame(0, CardInfoPayload(5, 50000)));
    poll.join();
    EXPECT_TRUE(seen.Reads().empty());
    EXPECT_TRUE(seen.Alerts().empty());
    EXPECT_FALSE(sti->GetChecked());

    // The next visit's own poll reads its card, after the reset's cancel.
    line->Script(Command::CancelDeductCorrection, ResponseFrame(0, Status(0)));
    CardOnReader(30000);
    sti->Poll();
    ASSERT_EQ(seen.Reads().size(), 1u);
    EXPECT_EQ(seen.Reads()[0].balance, 30000u);
}

TEST_F(StiSlowReaderTest, AResetDuringADeductStillHandsOnTheCharge) {
    sti->SetState(CardSessionState::Deduct);
    CardOnReader(50000);
    std::atomic<bool> finished{false};
    std::jthread poll = PollUntilSent(Command::Deduct, finished);

    sti->ResetVisit();
    EXPECT_FALSE(finished.load()) << "the reset waited for the reader";

    const Bytes charge = DeductPayload(5000, 45000, 7);
    line->Inject(ResponseFrame(0, charge));
    poll.join();
    auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_FALSE(deducts[0].error.has_value());
    EXPECT_TRUE(deducts[0].visitEnded);
    EXPECT_EQ(deducts[0].cardNumber, kNumber);
    EXPECT_EQ(deducts[0].settlement, paymentreader::ToHex(std::span(charge).subspan(3)));
    // The session stays as the reset left it, for the next visit.
    EXPECT_FALSE(sti->GetParkingPaid());
    EXPECT_EQ(sti->GetState(), CardSessionState::Readcard);

    // The reset's cancel goes out before anything else, and the charge is known: handed back
    // again, it is no new one.
    sti->SetState(CardSessionState::Deduct);
    CardOnReader(45000);
    line->Script(Command::CancelDeductCorrection, ResponseFrame(0, Status(0)));
    line->Script(Command::Deduct, ResponseFrame(0, charge));
    sti->Poll();
    EXPECT_EQ(Sent(Command::CancelDeductCorrection), 1u);
    deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 2u);
    ASSERT_TRUE(deducts[1].error.has_value());
    EXPECT_EQ(deducts[1].error->kind, CardErrorKind::Repeated);
    EXPECT_FALSE(deducts[1].visitEnded);
    EXPECT_FALSE(sti->GetParkingPaid());
}

TEST_F(StiSlowReaderTest, AResetDuringAnUnknownOutcomeLetsTheNextVisitCharge) {
    sti->SetState(CardSessionState::Deduct);
    CardOnReader(50000);
    std::atomic<bool> finished{false};
    std::jthread poll = PollUntilSent(Command::Deduct, finished);
    sti->ResetVisit();
    // The answer is a status nobody knows: the card may have been charged.
    line->Inject(ResponseFrame(0, CardTransactionPayload(5000, 45000, 9, WhenNow(), 0x011008)));
    poll.join();
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_EQ(deducts[0].error->kind, CardErrorKind::OutcomeUnknown);
    EXPECT_TRUE(deducts[0].visitEnded);
    EXPECT_FALSE(sti->DeductOutcomePending());
}

TEST_F(StiTest, TheNoCardAlertMayCallBackIntoTheSession) {
    // The alert is raised during the poll, so this handler calls into a session that is still busy
    // with it.
    onAlert = [this](const AlertSeen& a) {
        if (a.code == "911") sti->SetChecked(false);
    };
    WithinOrAbort([this] { sti->Poll(); });
    EXPECT_EQ(seen.Alerts().size(), 1u);
}

TEST_F(StiTest, PollsOnItsOwnAndStopsCleanly) {
    onRead = [this] { sti->SetState(CardSessionState::Deduct); };
    CardOnReader(50000);
    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 45000, 7)));
    sti->Start();
    EXPECT_TRUE(seen.WaitFor([&] { return !seen.deducts.empty(); }, 10s));
    const auto deducts = seen.Deducts();
    ASSERT_EQ(deducts.size(), 1u);
    EXPECT_FALSE(deducts[0].error.has_value());
    EXPECT_EQ(seen.Reads().size(), 1u);
    sti.reset();  // cancels the polls, waiting for one in progress
}

// A poll period far longer than the test may take: whatever happens, happens without a tick.
class StiLongTickTest : public StiTest {
protected:
    // Set in the constructor, since SetUp makes the session with it.
    StiLongTickTest() { pollInterval = std::chrono::minutes(10); }
};

TEST_F(StiLongTickTest, SwitchToDeductChargesWithoutWaitingForTheNextTick) {
    onRead = [this] { sti->SetState(CardSessionState::Deduct); };
    CardOnReader(50000);
    CardOnReader(50000);
    line->Script(Command::Deduct, ResponseFrame(0, DeductPayload(5000, 45000, 7)));
    sti->Start();
    ASSERT_TRUE(seen.WaitFor([&] { return !seen.deducts.empty(); }, 10s));
    EXPECT_FALSE(seen.Deducts()[0].error.has_value());

    // Back in "readcard", the session waits for its tick again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Sent(Command::CheckBalance), 2u);
    sti.reset();
}

}  // namespace
}  // namespace virerud::payment::testing
