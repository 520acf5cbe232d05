// The failed-transaction file and the daily settlement files, in a scratch directory.

#include "payment/files/DeductIntents.hpp"
#include "payment/files/DurableFile.hpp"
#include "payment/files/LogCSVService.hpp"
#include "payment/files/Settlement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::payment::files {
namespace {

namespace fs = std::filesystem;

// Spelled out in full, so a column renamed or moved in the writers fails the comparisons below.
constexpr std::string_view kGateOutHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";
constexpr std::string_view kSettlementHeader =
    "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n";

// Gives each test an empty directory of its own. The process id and the test name are both in the
// path, so tests run in parallel processes do not share files.
class PaymentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("payment-files-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run may have left a directory of the same name; the test that counts directory
        // entries needs an empty start.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string, so where absent and empty must differ
    // the tests ask fs::exists as well.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Rows differ only in the transaction and, where a test needs quoting or a line break, in the
    // plate.
    static GateOutData Exit(std::string trx, std::string plate = "B 1234 XY") {
        return GateOutData{"G01", std::move(trx), "0500a1b2", "BCA FLAZZ Card", "6032980000001234",
                           std::move(plate), "2025-12-14 09:15:30.5", "", "5000", "0", "5000"};
    }
    std::string Failed() const { return (dir / kFailedTransactionFile).string(); }

    fs::path dir;
};

TEST_F(PaymentFiles, ExitReportsAreAppendedUnderOneHeader) {
    LogCSVService service(Failed(), nullptr);
    ASSERT_TRUE(service.WriteData(Exit("TRX1")).has_value());
    // The plate B "7", XY has both a comma and quotes, so it is written as "B ""7"", XY".
    ASSERT_TRUE(service.WriteData(Exit("TRX2", "B \"7\", XY")).has_value());
    EXPECT_EQ(Read(Failed()),
              std::string(kGateOutHeader) +
                  "G01,TRX1,0500a1b2,BCA FLAZZ Card,6032980000001234,B 1234 XY,2025-12-14 09:15:30.5,,5000,0,5000\n"
                  "G01,TRX2,0500a1b2,BCA FLAZZ Card,6032980000001234,\"B \"\"7\"\", XY\",2025-12-14 09:15:30.5,,"
                  "5000,0,5000\n");
}

TEST_F(PaymentFiles, AnEmptiedFileGetsItsHeaderAgain) {
    { std::ofstream(Failed()).flush(); }  // emptied by its other reader
    // The file exists but has no bytes, so a header written only on creation would be missing
    // here.
    LogCSVService service(Failed(), nullptr);
    ASSERT_TRUE(service.SaveData(Exit("TRX1")).has_value());
    EXPECT_TRUE(Read(Failed()).starts_with(kGateOutHeader));
}

TEST_F(PaymentFiles, RemovingTheLastReportRestoresTheFile) {
    LogCSVService service(Failed(), nullptr);
    // The line feed in the plate makes this one report cover two lines of the file.
    ASSERT_TRUE(service.SaveData(Exit("TRX1", "multi\nline")).has_value());
    const std::string before = Read(Failed());
    ::chmod(Failed().c_str(), 0640);

    // The mode was just set to 0640 by hand, so the check below shows that removal carries it over
    // to the new file.
    ASSERT_TRUE(service.SaveData(Exit("TRX2")).has_value());
    ASSERT_TRUE(service.RemoveLastData().has_value());
    EXPECT_EQ(Read(Failed()), before);
    struct stat st{};
    ASSERT_EQ(::stat(Failed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the permissions

    // What is left is the two-line report. Cutting at the last line break would leave its first
    // half behind, so ending with the bare header shows that a whole record is removed.
    ASSERT_TRUE(service.RemoveLastData().has_value());
    EXPECT_EQ(Read(Failed()), kGateOutHeader);

    // Only the header: refused, file untouched.
    auto none = service.RemoveLastData();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "no records found");
    EXPECT_EQ(Read(Failed()), kGateOutHeader);

    // No scratch files are left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(PaymentFiles, RemovalFailuresLeaveTheFileAsItWas) {
    LogCSVService missing((dir / "absent.csv").string(), nullptr);
    // Removing from an absent file is an error and must not create the file.
    EXPECT_FALSE(missing.RemoveLastData().has_value());
    EXPECT_FALSE(fs::exists(dir / "absent.csv"));

    // The quote is not closed, so the text cannot be split into records. Removal has to give up
    // without rewriting, or it would lose rows it could not read.
    const std::string damaged = std::string(kGateOutHeader) + "G01,\"TRX1,unterminated\n";
    { std::ofstream(Failed()) << damaged; }
    LogCSVService service(Failed(), nullptr);
    EXPECT_FALSE(service.RemoveLastData().has_value());
    EXPECT_EQ(Read(Failed()), damaged);
}

TEST_F(PaymentFiles, RemovingAnExitTakesOnlyItsOwnRow) {
    LogCSVService service(Failed(), nullptr);
    // An older exit that never got through, then this exit whose own write failed.
    ASSERT_TRUE(service.SaveData(Exit("TRX-OLD")).has_value());
    const std::string older = Read(Failed());
    // The last row belongs to another exit. Taking it because it is last would lose a report that
    // is still undelivered.
    auto absent = service.RemoveData(Exit("TRX-NEW"));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().text, "no records found");
    EXPECT_EQ(Read(Failed()), older);

    // Written and delivered while a later one waits behind it: the later one stays.
    ASSERT_TRUE(service.SaveData(Exit("TRX-NEW")).has_value());
    ASSERT_TRUE(service.SaveData(Exit("TRX-LATER")).has_value());
    // The row now sits between two others, so it has to be found by its content and both
    // neighbours kept in order.
    ASSERT_TRUE(service.RemoveData(Exit("TRX-NEW")).has_value());
    EXPECT_EQ(Read(Failed()), older + "G01,TRX-LATER,0500a1b2,BCA FLAZZ Card,6032980000001234,B 1234 XY,"
                                      "2025-12-14 09:15:30.5,,5000,0,5000\n");
}

TEST_F(PaymentFiles, ATornLastLineIsMovedAsideAtStart) {
    const std::string whole = std::string(kGateOutHeader) +
                              "G01,TRX1,0500a1b2,BCA FLAZZ Card,6032980000001234,B 1,2025-12-14,,5000,0,5000\n";
    // The missing line feed is what marks a line as torn: everything after the last line feed was
    // cut short.
    const std::string torn = "G01,TRX2,0500a1";
    const std::string side = Failed() + ".torn";
    struct Case {
        const char* name;
        std::string content;
        std::string kept;
        std::string aside;  // empty: no side file
    };
    // With a torn row, the text up to the last line feed stays and G01,TRX2,0500a1 goes to the
    // side file with a line feed added. A torn header has no line feed before it, so the file ends
    // up empty and the next save writes the header again.
    const Case cases[] = {
        {"whole file", whole, whole, ""},
        {"torn row after complete ones", whole + torn, whole, torn + "\n"},
        {"torn header", "GateID,Tr", "", "GateID,Tr\n"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The side file of an earlier case would otherwise be taken for this one's.
        fs::remove(side);
        { std::ofstream(Failed(), std::ios::trunc) << c.content; }
        LogCSVService service(Failed(), nullptr);
        ASSERT_TRUE(service.RepairTornTail().has_value());
        EXPECT_EQ(Read(Failed()), c.kept);
        EXPECT_EQ(fs::exists(side) ? Read(side) : "", c.aside);
        // The next exit lands on a line of its own.
        ASSERT_TRUE(service.SaveData(Exit("TRX3")).has_value());
        auto text = Read(Failed());
        // The leading line feed in the expected text proves the row starts a line; in the cases
        // that end up empty it is the one closing the new header.
        EXPECT_TRUE(text.ends_with("\nG01,TRX3,0500a1b2,BCA FLAZZ Card,6032980000001234,B 1234 XY,"
                                   "2025-12-14 09:15:30.5,,5000,0,5000\n")) << text;
    }
    LogCSVService missing((dir / "absent.csv").string(), nullptr);
    // No file means nothing to repair: success, and again no file is created.
    EXPECT_TRUE(missing.RepairTornTail().has_value());
    EXPECT_FALSE(fs::exists(dir / "absent.csv"));
}

TEST_F(PaymentFiles, DeductIntentsStayPendingUntilClosed) {
    const std::string path = (dir / kDeductIntentFile).string();
    DeductIntents intents(path);
    // Before the first Open there is no file, which counts as nothing pending and not as an error.
    auto none = intents.Pending();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    const DeductIntent first{"TRX1", "6032980000001234", "BCA FLAZZ Card", "6032980000001234", "B 1, XY",
                             "2025-12-14 09:00:00", "2025-12-14 10:00:00", "5000", "0", "5000", "1765700000"};
    // Only TrxId differs, so closing the first must match on it; matching on the card or the times
    // would close both.
    DeductIntent second = first;
    second.TrxId = "TRX2";
    ASSERT_TRUE(intents.Open(first).has_value());
    ASSERT_TRUE(intents.Open(second).has_value());
    ASSERT_TRUE(intents.Close(first).has_value());
    // A crash cut the next intent's append short: its deduct was never sent.
    { std::ofstream(path, std::ios::app) << "TRX3,603298"; }

    // A second object on the same path stands for a restart: what is pending has to come from the
    // file. Two opened and one closed leave exactly the second, and the torn third is moved aside
    // instead of failing the read.
    DeductIntents reopened(path);
    auto pending = reopened.Pending();
    ASSERT_TRUE(pending.has_value()) << pending.error().text;
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0], second);
    EXPECT_EQ(Read(path + ".torn"), "TRX3,603298\n");
}

TEST_F(PaymentFiles, SaveFailureIsReturned) {
    // The parent directory does not exist and is not made for this file, so the write has to
    // report an error.
    LogCSVService service((dir / "no-such-dir" / "f.csv").string(), nullptr);
    EXPECT_FALSE(service.WriteData(Exit("TRX1")).has_value());
}

TEST_F(PaymentFiles, SettlementRowsGoToTheDayFileOfTheGate) {
    // tm_mon counts from 0, so 11 is December, and tm_isdst = -1 lets mktime work out daylight
    // saving. At 23:59 local time a name built from UTC would already show the next day in zones
    // west of Greenwich.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    const std::string name = SettlementFileName("G01", when);
    EXPECT_EQ(name, "2025-12-14:G01.csv");

    // The directory does not exist yet; the first save has to make it.
    const std::string directory = (dir / "log_deduct/").string();
    SettlementData row{"TRX1", "6032980000001234", "2025-12-14 09:20:00", "BCA FLAZZ Card", "6032980000001234",
                       "5000", "0", "5000", "0500a1b2c3", name};
    ASSERT_TRUE(SaveSettlementData(row, directory, name).has_value());
    row.TrxId = "TRX2";
    // The second row goes to the same file and must not bring a second header.
    ASSERT_TRUE(SaveSettlementData(row, directory, name).has_value());

    EXPECT_EQ(Read(dir / "log_deduct" / name),
              std::string(kSettlementHeader) +
                  "TRX1,6032980000001234,2025-12-14 09:20:00,BCA FLAZZ Card,6032980000001234,5000,0,5000,0500a1b2c3,"
                  "2025-12-14:G01.csv\n"
                  "TRX2,6032980000001234,2025-12-14 09:20:00,BCA FLAZZ Card,6032980000001234,5000,0,5000,0500a1b2c3,"
                  "2025-12-14:G01.csv\n");
    struct stat st{};
    // The rows hold card numbers: other users cannot read them.
    ASSERT_EQ(::stat((dir / "log_deduct" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((dir / "log_deduct").c_str(), &st), 0);
    // A new directory gets 0755 less the umask of whoever runs the tests. The umask can only be
    // read by setting it, so it is set to 0 and put straight back; it belongs to the whole
    // process, so no other thread should create files meanwhile.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }());
}

TEST_F(PaymentFiles, SettlementFailsWhenItsDirectoryCannotBeMade) {
    { std::ofstream(dir / "log_deduct") << "a file, not a directory"; }
    // A plain file holds the directory's name, which stops its creation even for root, whom
    // permission bits would not stop.
    const SettlementData row{"TRX1"};
    EXPECT_FALSE(SaveSettlementData(row, (dir / "log_deduct/").string(), "2025-12-14:G01.csv").has_value());
}

// Start-up after a crash writes only the rows the crashed run had not written yet.
TEST_F(PaymentFiles, RowsWrittenBeforeACrashAreFoundAgain) {
    const std::string directory = (dir / "log_deduct/").string(), name = "2025-12-14:G01.csv";
    // Neither directory nor file exists yet: the answer is a plain false and not an error.
    EXPECT_EQ(SettlementRecorded(directory, name, "TRX1", "0500a1b2"), Result<bool>(false));
    ASSERT_TRUE(SaveSettlementData(SettlementData{"TRX1", "", "", "", "", "5000", "0", "5000", "0500a1b2", name},
                                   directory, name)
                    .has_value());
    EXPECT_EQ(SettlementRecorded(directory, name, "TRX1", "0500a1b2"), Result<bool>(true));
    // Both the transaction and the settlement must match: TRX1 with another settlement is a row
    // still to be written, and so is TRX2 with a known one.
    EXPECT_EQ(SettlementRecorded(directory, name, "TRX1", "0500ffff"), Result<bool>(false));
    EXPECT_EQ(SettlementRecorded(directory, name, "TRX2", "0500a1b2"), Result<bool>(false));

    LogCSVService service(Failed(), nullptr);
    // The same holds for the failed-transaction file: absent means not recorded.
    EXPECT_EQ(service.HasData(Exit("TRX1")), Result<bool>(false));
    ASSERT_TRUE(service.WriteData(Exit("TRX1")).has_value());
    EXPECT_EQ(service.HasData(Exit("TRX1")), Result<bool>(true));
    EXPECT_EQ(service.HasData(Exit("TRX2")), Result<bool>(false));
}

TEST_F(PaymentFiles, SettlementWritableOnlyWhereARowCanGo) {
    // Asking also makes the directory, as the next line checks, so a yes means a row has somewhere
    // to go.
    EXPECT_TRUE(SettlementWritable((dir / "log_deduct/").string(), "2025-12-14:G01.csv").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "log_deduct"));
    { std::ofstream(dir / "blocked") << "a file, not a directory"; }
    EXPECT_FALSE(SettlementWritable((dir / "blocked/").string(), "2025-12-14:G01.csv").has_value());
}

// A write the file system cuts short (a full disk; here the file size limit) leaves the file as it
// was, so the next row does not run into a torn one.
TEST_F(PaymentFiles, AnAppendCutShortLeavesNoTornRow) {
    const std::string path = (dir / "f.csv").string();
    ASSERT_TRUE(AppendWithHeader(path, "A,B\n", "1,2\n").has_value());
    const std::string before = Read(path);

    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ kills the process; ignored, the write fails with an error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The file holds 8 bytes, so the limit is 12. Of the 14-byte row only 3333 fits before writing
    // fails, and those 4 bytes have to be taken back. Only the soft limit is lowered, so it can be
    // raised again without privileges.
    small.rlim_cur = before.size() + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto cut = AppendWithHeader(path, "A,B\n", "333333,444444\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and signal apply to the whole process, so both are restored before any check, whose
    // own output might go to a file.
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(cut.has_value());
    EXPECT_EQ(Read(path), before);
    ASSERT_TRUE(AppendWithHeader(path, "A,B\n", "5,6\n").has_value());
    // The next row follows directly on the old content, with no remains of the failed one between
    // them.
    EXPECT_EQ(Read(path), before + "5,6\n");
}

}  // namespace
}  // namespace virerud::payment::files
