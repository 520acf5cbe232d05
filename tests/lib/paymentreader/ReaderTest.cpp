/*
 * Exercises the card reader client against a scripted in-memory line, from the bytes it sends to
 * the results, errors and log text it gives back. A test queues the answer for a command on the
 * FakeLine, calls the Reader, then looks at the result, the written frames and the log file. The
 * answer is queued before the call, because the line looks it up at the moment the request is
 * written. The main fixture runs its cases under both ways of finding the end of a frame, and a
 * derived one stretches the quiet end so that only the declared length can complete an answer.
 */
#include "lib/paymentreader/Reader.hpp"
#include "lib/paymentreader/ReaderTestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace virerud::paymentreader {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Requests carry the time, so a fixed clock makes their bytes predictable: this one is sent as
// 14122025091530.
std::tm FixedNow() { return LocalTm(2025, 12, 14, 9, 15, 30); }

// A reader over an in-memory line with short time-outs; its "STI" log goes to a file that the
// test can read back. Every case runs with length-aware framing and with quiet-end framing.
class ReaderFixture : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Names of parameterized tests contain a slash, as in "DeductStatusTable/ByLength", which
        // would otherwise become a subfolder in the path below.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';
        // Process id and test name together keep test processes running side by side out of each
        // other's folder.
        dir = std::filesystem::temp_directory_path() / ("reader-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir);
        log = std::make_shared<logger::LoggerSync>("STI", false);
        log->SetWriteFilesEnable(dir.string(), "G1");
        auto owned = std::make_unique<FakeLine>();
        // The raw pointer is taken before ownership moves into the reader. It stays usable for
        // scripting as long as the reader lives.
        line = owned.get();
        ReaderOptions options;
        options.readTimeout = 300ms;
        options.writeDelay = 0ms;
        options.busyRetry = 2ms;
        options.errorPause = 50ms;
        options.now = FixedNow;
        options.lengthFraming = GetParam();
        options.quietEnd = 10ms;
        // Runs after the defaults are set and before the reader is created, so a derived fixture
        // can override any of them.
        Configure(options);
        auto created = Reader::Create(std::move(owned), [this](const Error&) { ++portErrors; }, options);
        ASSERT_TRUE(created.has_value());
        reader = std::move(*created);
        reader->SetLogger(log);
    }
    virtual void Configure(ReaderOptions&) {}
    void TearDown() override {
        // The reader goes first, while the log folder, the log and the error counter its callback
        // uses still exist.
        reader.reset();
        std::filesystem::remove_all(dir);
    }

    // Reads the whole file afresh, so the text covers everything logged since SetUp, including
    // earlier rounds of a table test.
    std::string LogText() const {
        std::ifstream in(dir / log->fileName());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir;
    std::shared_ptr<logger::LoggerSync> log;
    // Borrowed from the reader, which owns the line; not to be used after the reader is reset.
    FakeLine* line = nullptr;
    // Atomic because the error callback can run on the reading task while the test thread looks at
    // the count.
    std::atomic<int> portErrors{0};
    std::unique_ptr<Reader> reader;
};

TEST_P(ReaderFixture, InitializeStoresIdsAndNeverLogsTheKey) {
    const std::string key = "00112233445566778899aabbccddeeff";
    line->Script(Command::Initialize, ResponseFrame(0, InitializePayload()));
    ASSERT_TRUE(reader->Initialize(key).has_value());
    EXPECT_EQ(reader->GetMID(), "0102030405060708");
    EXPECT_EQ(reader->GetTID(), "0a0b0c0d");

    ASSERT_EQ(line->Written().size(), 1u);
    const Bytes sent = line->Written()[0];
    // The key follows the start byte, two length bytes and a three-byte command code, hence offset
    // 6. Its 32 hex digits make 16 bytes.
    EXPECT_EQ(ToHex(std::span(sent).subspan(6, 16)), key);  // the reader does get it

    const std::string text = LogText();
    // The stars cover 17 bytes: the 16 of the key and the checksum after it, which is computed
    // over the key too. The header stays readable, with length 0x13 = 19, three code bytes plus
    // the key.
    EXPECT_NE(text.find("Send: 020013ef0101" + std::string(34, '*') + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos);
    // A piece from the middle of the key is searched for as well, so a partly masked key would
    // also be caught.
    EXPECT_EQ(text.find("8899aabb"), std::string::npos);
    EXPECT_NE(text.find("Write command delay 10 ms"), std::string::npos);
    EXPECT_NE(text.find("Write command clear buffer"), std::string::npos);
    EXPECT_NE(text.find("Recv: " + ToHex(ResponseFrame(0, InitializePayload()))), std::string::npos);
}

TEST_P(ReaderFixture, InitializeErrors) {
    struct Case { std::optional<Bytes> answer; std::string error; };
    Bytes shortPayload = InitializePayload();
    // Ten bytes hold the three status bytes and seven of the eight MID bytes.
    shortPayload.resize(10);
    // Success needs both a zero response code and a zero status, so either one alone makes an
    // error. A payload too short to hold a status is reported by its size instead.
    const Case cases[] = {
        {ResponseFrame(0, Status(0x011003)), "initializing response error (resp=0, status=011003)"},
        {ResponseFrame(1, InitializePayload()), "initializing response error (resp=1, status=000000)"},
        {ResponseFrame(0, shortPayload), "initializing response too short (10 bytes)"},
        {ResponseFrame(0, {0x00}), "initializing response too short (1 bytes)"},
        {std::nullopt, "read response timeout"},
    };
    for (const Case& c : cases) {
        line->Script(Command::Initialize, c.answer);
        const auto r = reader->Initialize("abcd");
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().text, c.error);
    }
    // None of the failed attempts may leave ids behind, not even the one whose payload was
    // complete but came with response code 1.
    EXPECT_EQ(reader->GetMID(), "");
}

TEST_P(ReaderFixture, InitializeWithKeyThatIsNotHexSendsNothingAndQuotesNothing) {
    const auto r = reader->Initialize("s3cr3tk3y!");
    ASSERT_FALSE(r.has_value());
    // The error text may end up in a log, so it must not repeat any of the rejected key.
    EXPECT_EQ(r.error().text.find("s3cr3t"), std::string::npos);
    EXPECT_TRUE(line->Written().empty());
}

TEST_P(ReaderFixture, CheckBalanceSendsTimeAndWaitAndReadsTheCard) {
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(5, 50000)));
    reader->SetWaitTimeout(1);
    const auto card = reader->CheckBalance();
    ASSERT_TRUE(card.has_value()) << card.error().text;
    EXPECT_EQ(card->Type.String(), "BCA FLAZZ Card");
    EXPECT_EQ(card->Number, "6032980000001234");
    EXPECT_EQ(card->Balance, 50000u);
    ASSERT_EQ(line->Written().size(), 1u);
    // Start byte, length 0x000c = 12, command ef0102, seven bytes of time and the wait of 1 as
    // 0001. The length counts 3 + 7 + 2 bytes; the checksum after them is cut off by the substr.
    EXPECT_EQ(ToHex(line->Written()[0]).substr(0, 30), "02000cef010214122025091530" "0001");
}

TEST_P(ReaderFixture, CheckBalanceErrors) {
    Bytes badLrc = ResponseFrame(0, CardInfoPayload(5, 1));
    // One flipped bit makes the checksum disagree, and the frame is then treated as if nothing had
    // come.
    badLrc.back() ^= 0x01;
    struct Case { std::optional<Bytes> answer; std::string error; ReaderFault kind; };
    // The kind separates three situations for the caller. NoAnswer means no valid frame arrived in
    // time, Refused means the reader answered with a nonzero code or status, and Malformed means a
    // valid frame whose payload cannot hold the expected fields. The four-byte payload has a good
    // status and a card type but no number or balance.
    const Case cases[] = {
        {std::nullopt, "read timeout", ReaderFault::NoAnswer},  // no card on the reader: no answer at all
        {badLrc, "read timeout", ReaderFault::NoAnswer},
        {Bytes{0x02, 0x00}, "read timeout", ReaderFault::NoAnswer},
        {ResponseFrame(0, Status(0x011002)), "check balance error (resp=0, status=011002)", ReaderFault::Refused},
        {ResponseFrame(3, CardInfoPayload(5, 1)), "check balance error (resp=3, status=000000)", ReaderFault::Refused},
        {ResponseFrame(0, {0x00, 0x00, 0x00, 0x05}), "check balance response too short (4 bytes)",
         ReaderFault::Malformed},
        {ResponseFrame(0, {0x00, 0x00}), "check balance response too short (2 bytes)", ReaderFault::Malformed},
    };
    for (const Case& c : cases) {
        line->Script(Command::CheckBalance, c.answer);
        const auto r = reader->CheckBalance();
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(r.error().kind, c.kind) << c.error;
    }
}

TEST_P(ReaderFixture, DeductSuccessParsesTheSettlement) {
    const Bytes payload = CardTransactionPayload(5000, 45000, 7);
    line->Script(Command::Deduct, ResponseFrame(0, payload));
    const DeductResult r = reader->Deduct(5000);
    EXPECT_FALSE(r.error.has_value());
    // The raw bytes are the payload alone, without start byte, length, response code and checksum.
    EXPECT_EQ(r.raw, payload);
    EXPECT_EQ(r.transaction, *ParseTransaction(payload));
    EXPECT_EQ(r.transaction.RemainBalance, 45000u);
    ASSERT_EQ(line->Written().size(), 1u);
    // Length 0x10 = 16 counts the command code (3), the time (7), the amount (4) and the wait (2).
    // The amount 5000 is 0x00001388, high byte first. The wait is 0005 here because this test does
    // not set one.
    EXPECT_EQ(ToHex(line->Written()[0]).substr(0, 38), "020010ef010314122025091530000013880005");
    EXPECT_NE(LogText().find("Deduct successful"), std::string::npos);
}

TEST_P(ReaderFixture, DeductStatusTable) {
    struct Case { std::uint32_t status; std::string logged; bool card; bool amount; };
    // The flags say which fields a refusal fills in the returned record: the card for 011004, the
    // card and the amount for 011010, nothing for the others. All cases get the same payload, so
    // the difference comes from the status alone.
    const Case cases[] = {
        {0x011001, "general error, raw data: ", false, false},
        {0x011002, "wait card timeout", false, false},
        {0x011003, "reader initialization failed (incorrect key)", false, false},
        {0x011004, "not enough card balance", true, false},
        {0x011005, "reader found lost contact on card transaction / interrupted transaction", false, false},
        {0x011006, "reader expected card from previous transaction (for auto correction purpose)", false, false},
        {0x011007, "deduct interval less than n second (default 2 sec)", false, false},
        {0x011009, "BNI Inactive Card", false, false},
        {0x011010,
         "reader expected same deduct amount from previous transaction (for auto correctionpurpose)", true, true},
    };
    for (const Case& c : cases) {
        // status, card type, card number (8), one byte, amount at 13..16
        Bytes payload = Status(c.status);
        // The status takes bytes 0 to 2, the type is byte 3 and the number fills 4 to 11.
        // Appending 00 00 00 13 and then 88 leaves byte 12 as zero and puts 00 00 13 88, which is
        // 5000, at 13 to 16.
        payload.push_back(4);
        Append(payload, kNumber);
        Append32(payload, 0x00000013);
        Append(payload, {0x88});
        ASSERT_EQ(payload.size(), 17u);
        line->Script(Command::Deduct, ResponseFrame(0, payload));
        const DeductResult r = reader->Deduct(5000);
        const std::string text = fmt::format("{:06x}", c.status);
        ASSERT_TRUE(r.error.has_value()) << text;
        EXPECT_EQ(r.error->text, text);
        EXPECT_EQ(r.error->kind, ReaderFault::Refused) << text;
        // The refusal values are numerically the status codes, so a caller can switch on the enum
        // without parsing the text.
        EXPECT_EQ(static_cast<std::uint32_t>(r.error->refusal), c.status) << text;
        EXPECT_EQ(r.raw, payload);
        Transaction expected;
        if (c.card) {
            expected.CardType = CardType(4);
            expected.CardNumber = "6032980000001234";
        }
        // Taken from the payload, where it equals the 5000 that was asked for.
        if (c.amount) expected.DeductAmount = 0x1388;
        EXPECT_EQ(r.transaction, expected) << text;
        EXPECT_NE(LogText().find("[ERROR] [STI    ]: " + c.logged), std::string::npos) << text;
    }
    // For the general error the whole payload goes into the log, as hex, since the status alone
    // says little.
    EXPECT_NE(LogText().find("general error, raw data: 0110010460329800000012340000001388"), std::string::npos);
    // Only the deduct itself went out: refusals are not looked up again.
    EXPECT_EQ(line->Written().size(), std::size(cases));
}

TEST_P(ReaderFixture, DeductRefusalTooShortForItsFieldsFillsNone) {
    // The type byte is present and gets read, but only one of the eight number bytes is, so the
    // number stays empty rather than partly filled.
    line->Script(Command::Deduct, ResponseFrame(0, {0x01, 0x10, 0x04, 0x05, 0x60}));
    const DeductResult r = reader->Deduct(5000);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text, "011004");
    EXPECT_EQ(r.transaction.CardType, CardType(5));
    EXPECT_EQ(r.transaction.CardNumber, "");
}

TEST_P(ReaderFixture, DeductUnlistedStatusIsLoggedAndReadAsSuccess) {
    // With response code 0 and a status outside the table above, the payload is parsed like a
    // settlement. The log line is then the only trace of the odd status, because no error is
    // returned.
    const Bytes payload = CardTransactionPayload(5000, 45000, 7, kWhen, 0x011008);
    line->Script(Command::Deduct, ResponseFrame(0, payload));
    const DeductResult r = reader->Deduct(5000);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.transaction.CardNumber, "6032980000001234");
    EXPECT_EQ(r.transaction.DeductAmount, 5000u);
    EXPECT_NE(LogText().find("unhenlded error. Raw data from reader: " + ToHex(payload)), std::string::npos);
}

// A deduct whose answer is lost or unreadable is looked up with get last transaction.
TEST_P(ReaderFixture, DeductFallbackTable) {
    // Amount, balance and counter differ from those in the deduct answers below, so a record found
    // by the lookup cannot be confused with one parsed from the answer.
    const Bytes remembered = CardTransactionPayload(3000, 1000, 99);
    // The first byte is the day in decimal digits, so 0x32 reads as day 32. Everything else in the
    // payload is valid.
    const Bytes badTime = CardTransactionPayload(5000, 45000, 7, {0x32, 0x12, 0x20, 0x25, 0x09, 0x15, 0x30});
    Bytes truncated = CardTransactionPayload();
    // A full payload has 46 bytes and the card number takes 23 to 30, so cutting at 30 loses its
    // last byte.
    truncated.resize(30);
    Bytes badLrc = ResponseFrame(0, CardTransactionPayload());
    badLrc.back() ^= 0xFF;
    struct Case {
        const char* name;
        std::optional<Bytes> answer;
        bool fallbackAnswers;
        std::optional<std::string> error;
        bool gotRemembered;
        Bytes raw;
        std::string rawField;  // of the returned record when nothing was found
    };
    // The raw bytes come from the deduct's own answer even when the record came from the lookup;
    // they are empty when no valid frame arrived. When the lookup finds nothing, the error
    // describes the deduct and not the failed lookup. The bad time is the exception: it gives no
    // error, and the record holds just the payload as hex. That hex is also kept for the truncated
    // answer, but not for one without a full status.
    const Case cases[] = {
        {"lost, found", std::nullopt, true, std::nullopt, true, {}, ""},
        {"lost, not found", std::nullopt, false, "read timeout", false, {}, ""},
        {"bad LRC, found", badLrc, true, std::nullopt, true, {}, ""},
        {"code 2, found", ResponseFrame(2, Status(0)), true, std::nullopt, true, Status(0), ""},
        {"code 2, not found", ResponseFrame(2, Status(0)), false, "0x02", false, Status(0), ""},
        {"bad time, found", ResponseFrame(0, badTime), true, std::nullopt, true, badTime, ""},
        {"bad time, not found", ResponseFrame(0, badTime), false, std::nullopt, false, badTime, ToHex(badTime)},
        {"truncated, found", ResponseFrame(0, truncated), true, std::nullopt, true, truncated, ""},
        {"truncated, not found", ResponseFrame(0, truncated), false, "deduct response too short (30 bytes)", false,
         truncated, ToHex(truncated)},
        {"no status, not found", ResponseFrame(0, {0x00}), false, "deduct response too short (1 bytes)", false,
         {0x00}, ""},
    };
    for (const Case& c : cases) {
        line->Script(Command::Deduct, c.answer);
        // Silence has to be scripted as nullopt, which uses up a place in the queue just as an
        // answer does, so the rounds stay in step.
        line->Script(Command::GetLastTransaction,
                     c.fallbackAnswers ? std::optional(ResponseFrame(0, remembered)) : std::nullopt);
        const DeductResult r = reader->Deduct(5000);
        EXPECT_EQ(r.error.has_value(), c.error.has_value()) << c.name;
        // Guarded so that a mismatch in the check above fails the test without dereferencing an
        // empty optional.
        if (c.error && r.error) {
            EXPECT_EQ(r.error->text, *c.error) << c.name;
        }
        EXPECT_EQ(r.raw, c.raw) << c.name;
        if (c.gotRemembered) {
            EXPECT_EQ(r.transaction, *ParseTransaction(remembered)) << c.name;
        } else {
            Transaction expected;
            expected.Raw = c.rawField;
            EXPECT_EQ(r.transaction, expected) << c.name;
        }
    }
    const std::string text = LogText();
    EXPECT_NE(text.find("Trying to get the last transaction"), std::string::npos);
    EXPECT_NE(text.find("Retrieved deduct via fallback (GetLastTransaction)"), std::string::npos);
    EXPECT_NE(text.find("failed to get last transaction. Error: read response timeout"), std::string::npos);
    EXPECT_NE(text.find("error parsing time, raw data: " + ToHex(badTime)), std::string::npos);
    EXPECT_NE(text.find("error: parsing time \"32122025091530\": day out of range"), std::string::npos);
}

TEST_P(ReaderFixture, DeductThatCannotBeSentReturnsTheFallbacksError) {
    // A broken line fails every later write, the deduct's as well as any lookup's, so there is
    // neither an answer to keep nor a record to return.
    line->Break();
    const DeductResult r = reader->Deduct(5000);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text, "write fake: Input/output error");
    EXPECT_TRUE(r.raw.empty());
    EXPECT_EQ(r.transaction, Transaction{});
}

TEST_P(ReaderFixture, GetLastTransactionAndCancel) {
    line->Script(Command::GetLastTransaction, ResponseFrame(0, QRTransactionPayload()));
    const auto t = reader->GetLastTransaction();
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ(t->CardType.String(), "QR Payment");

    struct Case { std::optional<Bytes> answer; std::string error; };
    Bytes qrShort = QRTransactionPayload();
    // A full QR payload has 89 bytes; 60 ends ten bytes into the transaction id, which starts at
    // 50.
    qrShort.resize(60);
    for (const Case& c : {Case{ResponseFrame(0, Status(0x011001)), "get last transaction error (resp=0, status=011001)"},
                          Case{ResponseFrame(0, qrShort), "get last transaction response too short (60 bytes)"},
                          Case{std::nullopt, "read response timeout"}}) {
        line->Script(Command::GetLastTransaction, c.answer);
        const auto r = reader->GetLastTransaction();
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().text, c.error);
    }

    line->Script(Command::CancelDeductCorrection, ResponseFrame(0, Status(0)));
    EXPECT_TRUE(reader->CancelDeductCorrection().has_value());
    line->Script(Command::CancelDeductCorrection, ResponseFrame(0, Status(0x011006)));
    const auto refused = reader->CancelDeductCorrection();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "cancel deduct error (resp=0, status=011006)");
    // A command without data is just its code, so the length is 3. The last byte is the XOR of
    // everything after the start byte: 00 ^ 03 ^ ef ^ 01 ^ 04 = e9.
    EXPECT_EQ(ToHex(line->Written().back()), "020003ef0104e9");
}

// Whether a charge happened hangs on it: a refusal says "no record", silence or garbage says nothing.
TEST_P(ReaderFixture, LastTransactionTellsAnAnswerFromSilence) {
    // A record implies an answer, but not the other way round. The status 011001 counts as "no
    // record" only with response code 0; the same status under code 2 leaves the question open, as
    // do a cut payload and a payload without a status.
    struct Case { std::optional<Bytes> answer; bool record; bool answered; };
    Bytes qrShort = QRTransactionPayload();
    qrShort.resize(60);
    for (const Case& c : {Case{ResponseFrame(0, QRTransactionPayload()), true, true},
                          Case{ResponseFrame(0, Status(0x011001)), false, true},
                          Case{ResponseFrame(2, Status(0x011001)), false, false},
                          Case{ResponseFrame(0, qrShort), false, false},
                          Case{ResponseFrame(0, {0x00}), false, false},
                          Case{std::nullopt, false, false}}) {
        line->Script(Command::GetLastTransaction, c.answer);
        const auto r = reader->QueryLastTransaction();
        EXPECT_EQ(r.record.has_value(), c.record);
        EXPECT_EQ(r.answered, c.answered) << (c.answer ? ToHex(*c.answer) : "silence");
    }
}

// An answer that arrives after its command gave up must not be taken for the next command's.
TEST_P(ReaderFixture, LateAnswerIsNotHandedToTheNextCommand) {
    line->Script(Command::CheckBalance, std::nullopt);
    EXPECT_EQ(reader->CheckBalance().error().text, "read timeout");
    // Type and balance differ from the real answer below, so taking the wrong one would show in
    // both checks.
    line->Inject(ResponseFrame(0, CardInfoPayload(5, 111)));  // the late answer
    // Well over the 10 ms quiet end, so the late frame is complete under either framing before the
    // next command starts.
    std::this_thread::sleep_for(50ms);                       // collected by the reading task
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(3, 222)));
    const auto card = reader->CheckBalance();
    ASSERT_TRUE(card.has_value()) << card.error().text;
    EXPECT_EQ(card->Balance, 222u);
    EXPECT_EQ(card->Type.String(), "BRI BRIZZI Card");
}

TEST_P(ReaderFixture, AnswerInPiecesIsOneResponse) {
    line->SetMaxChunk(3);  // the frame arrives over several reads, with no quiet read between them
    // The payload has 16 bytes and the frame 21, so it takes seven reads of three bytes.
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(2, 7)));
    const auto card = reader->CheckBalance();
    ASSERT_TRUE(card.has_value()) << card.error().text;
    EXPECT_EQ(card->Balance, 7u);
}

TEST_P(ReaderFixture, PortReadErrorsAreLoggedAndReportedWithoutSpinning) {
    // From here the line reports itself readable and then fails each read at once. Without the
    // pause after an error the reading task would loop at full speed.
    line->Break();
    std::this_thread::sleep_for(300ms);
    const int reported = portErrors.load();
    EXPECT_GE(reported, 1);
    // 300 ms at one report per 50 ms gives about six; the rest is room for timing.
    EXPECT_LE(reported, 8);  // one every 50 ms pause at the most
    EXPECT_NE(LogText().find("[ERROR] [STI    ]: Read serial error: read fake: Input/output error"),
              std::string::npos);
}

// True selects framing by the declared length, false by the quiet end. The names replace the bare
// index in the test output and in the log folder's name.
INSTANTIATE_TEST_SUITE_P(Framing, ReaderFixture, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "ByLength" : "ByQuietEnd"; });

// Length-aware framing with a quiet end far beyond the command's time-out: an answer arrives
// only if its declared length ended it.
class LengthFramingFixture : public ReaderFixture {
    void Configure(ReaderOptions& options) override {
        // Five seconds of quiet cannot pass within the one-second time-out, so an answer that had
        // to wait for it shows up as "read timeout".
        options.quietEnd = 5s;
        options.readTimeout = 1s;
    }
};

TEST_P(LengthFramingFixture, FramesEndByTheirLengthNotBySilence) {
    // Split into single bytes with pauses, then two answers back to back.
    line->SetMaxChunk(1);
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(5, 777)));
    auto info = reader->CheckBalance();
    ASSERT_TRUE(info.has_value()) << info.error().text;
    EXPECT_EQ(info->Balance, 777u);

    line->SetMaxChunk(SIZE_MAX);
    Bytes twice = ResponseFrame(0, Status(0));
    // Both frames are written in one piece, so a single read can return them together and the
    // length alone tells where the first ends.
    Append(twice, ResponseFrame(0, CardInfoPayload(5, 1)));
    line->Script(Command::CancelDeductCorrection, twice);
    ASSERT_TRUE(reader->CancelDeductCorrection().has_value());
    // The second answer was nobody's: it is cleared, not handed to the next command.
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(5, 2)));
    info = reader->CheckBalance();
    ASSERT_TRUE(info.has_value()) << info.error().text;
    EXPECT_EQ(info->Balance, 2u);
}

TEST_P(LengthFramingFixture, WhatIsNotAFrameWaitsForTheQuietEnd) {
    // Each of the three breaks one condition for ending a frame by its length: the checksum, a
    // length the bytes never reach (0xffff = 65535) and the start byte. The checksum does not
    // cover the start byte, so the last frame is otherwise intact.
    Bytes badLrc = ResponseFrame(0, CardInfoPayload(5, 1));
    badLrc.back() ^= 0xFF;
    Bytes impossible{0x02, 0xFF, 0xFF, 0x00, 0x00};
    Bytes wrongStart = ResponseFrame(0, CardInfoPayload(5, 1));
    wrongStart[0] = 0x7E;
    for (const Bytes& answer : {badLrc, impossible, wrongStart}) {
        line->Script(Command::CheckBalance, answer);
        auto info = reader->CheckBalance();
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().text, "read timeout") << ToHex(answer);
    }
}

// Between answers the reading task sleeps on the line: a silent line is not read at all, and an
// answer still comes as soon as it is there.
TEST_P(LengthFramingFixture, SilentLineIsNotReadUntilBytesCome) {
    // One full exchange first, so the count below starts from a reading task that has already
    // worked and gone back to waiting.
    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(5, 9)));
    ASSERT_TRUE(reader->CheckBalance().has_value());
    const std::size_t before = line->Reads();
    std::this_thread::sleep_for(200ms);
    // One more read is allowed for a task that was just finishing when the count was taken.
    // Reading in a loop with the fake's 10 ms quiet would add about twenty in this time.
    EXPECT_LE(line->Reads(), before + 1);

    line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(5, 10)));
    const auto start = std::chrono::steady_clock::now();
    auto info = reader->CheckBalance();
    ASSERT_TRUE(info.has_value()) << info.error().text;
    EXPECT_EQ(info->Balance, 10u);
    // Half the time-out and a tenth of the quiet end, so waking up for the bytes and ending by
    // length must both have worked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// Quiet-end framing is left out because with this fixture's options every answer would time out.
INSTANTIATE_TEST_SUITE_P(Framing, LengthFramingFixture, ::testing::Values(true),
                         [](const auto&) { return "ByLength"; });

}  // namespace
}  // namespace virerud::paymentreader
