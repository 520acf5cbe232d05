// The payment session end to end against the card reader emulator on a pseudo-terminal.

#include "payment/STI.hpp"
#include "platform/http/HttpClient.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; the emulator process inherits the test's
// environment through it.
extern char** environ;

namespace virerud::payment {
namespace {

using namespace std::chrono_literals;

// sim/card_emulator.py, with the slave path and the control port read from files it writes.
class CardEmulator {
public:
    explicit CardEmulator(std::vector<std::string> extra) {
        const auto base = std::filesystem::temp_directory_path() / fmt::format("sti-emulator-{}", ::getpid());
        ptyFile_ = base.string() + ".pty";
        portFile_ = base.string() + ".port";
        // Files left by an earlier process with the same id would be read as this emulator's,
        // giving a dead path or port.
        std::filesystem::remove(ptyFile_);
        std::filesystem::remove(portFile_);
        std::vector<std::string> args{"/usr/bin/python3", std::string(VIRERUD_SOURCE_DIR) + "/sim/card_emulator.py",
                                      "--pty-file", ptyFile_, "--port-file", portFile_};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers refer to the strings in args, so args must not change from here until the
        // spawn. posix_spawn needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // With -1 the polling below gives up at once and the destructor sends no signal.
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~CardEmulator() {
        // The check matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards collects the child, so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(ptyFile_);
        std::filesystem::remove(portFile_);
    }
    std::string Pty() const { return ReadWhenWritten(ptyFile_); }

    // Queues one reaction of the emulator through its control interface.
    bool Script(const std::string& json) {
        // True means the emulator accepted the script with status 200. A failed connection gives
        // false too, so callers have to check the result before relying on it.
        http::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/__fake/script", ReadWhenWritten(portFile_));
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = json;
        request.timeout = 5s;
        const auto answer = client_.Perform(request);
        return answer && answer->status == 200;
    }

private:
    std::string ReadWhenWritten(const std::string& file) const {
        // Polls for up to 200 × 25 ms = 5 s, since the emulator needs time to start and write its
        // files. A file that exists but has no text yet counts as not written. On giving up the
        // result is empty, which the caller must check.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::ifstream in(file);
            std::string text;
            if (in && std::getline(in, text) && !text.empty()) return text;
            std::this_thread::sleep_for(25ms);
        }
        return {};
    }

    pid_t pid_ = -1;
    std::string ptyFile_;
    std::string portFile_;
    http::HttpClient client_;
};


TEST(StiEmulator, ReadsChargesAndRefusesARepeatedTransaction) {
    // The card is given as type, number and balance: type 5 is the one reported as "BCA FLAZZ
    // Card", and it starts with 50000.
    CardEmulator emulator({"--card", "5:6032980000001234:50000", "--mid", "0102030405060708", "--tid", "0a0b0c0d"});
    const std::string pty = emulator.Pty();
    ASSERT_FALSE(pty.empty());

    // Guards the records below, which the session's callbacks fill while the test thread waits for
    // them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<DeductOutcome> outcomes;
    std::vector<bool> paidWhenReported;
    int reads = 0;

    StiOptions options;
    options.writeLogFiles = false;
    options.reader.readTimeout = 3s;
    auto opened = STI::Initialize("00112233445566778899aabbccddeeff", pty, [](const Error&) {}, [] { return true; },
                                  [](const std::string&, const std::string&, const std::string&) -> Result<> {
                                      return {};
                                  },
                                  StiIcons{}, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    std::unique_ptr<STI> sti = std::move(*opened);
    // The callbacks need the session before and after the test thread uses it, but must not own
    // it. The pointer holds until the reset at the end.
    STI* session = sti.get();

    sti->SetLoopReader([] { return true; });
    sti->SetReadTransactionStatus([] { return false; });
    sti->SetReadcardCallback([&](const std::string& type, const std::string&, std::uint32_t balance) {
        {
            std::lock_guard lock(mutex);
            ++reads;
        }
        EXPECT_EQ(type, "BCA FLAZZ Card");
        EXPECT_GT(balance, 0u);
        // Moving to this state from the card callback is what triggers the first charge; the test
        // itself does not ask for one.
        session->SetState(CardSessionState::Deduct);  // the rate is known: charge it
    });
    sti->SetDeductCallback([&](const DeductOutcome& outcome) {
        // Read at the moment of the report, because a later poll may charge successfully and
        // change the flag before the test thread gets to look.
        const bool paid = session->GetParkingPaid();
        {
            std::lock_guard lock(mutex);
            outcomes.push_back(outcome);
            paidWhenReported.push_back(paid);
        }
        cv.notify_all();
    });
    // The ids are already there before Start, so they come from the initializing exchange with the
    // emulator.
    EXPECT_EQ(sti->GetTID(), "0a0b0c0d");
    EXPECT_EQ(sti->GetMID(), "0102030405060708");
    // The amount the session charges. It is set before Start, so the first deduct already finds
    // it.
    sti->SetTempTransaction([]() -> Result<std::uint32_t> { return 5000u; });
    sti->Start();

    const auto waitOutcomes = [&](std::size_t n) {
        // Must be called without the mutex held. It accepts more than n outcomes, as the session
        // may report again before the test thread wakes.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return outcomes.size() >= n; });
    };

    ASSERT_TRUE(waitOutcomes(1));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(outcomes[0].error.has_value()) << outcomes[0].error->text;
        EXPECT_EQ(outcomes[0].cardType, "BCA FLAZZ Card");
        EXPECT_EQ(outcomes[0].cardNumber, "6032980000001234");
        // 50000 on the card less the 5000 charged.
        EXPECT_EQ(outcomes[0].balance, 45000u);
        EXPECT_FALSE(outcomes[0].settlement.empty());
        EXPECT_GE(reads, 1);
    }
    EXPECT_TRUE(sti->GetParkingPaid());

    // The reader answers the next deduct with the transaction it already reported.
    ASSERT_TRUE(emulator.Script(R"({"command": "deduct", "action": "repeat"})"));
    // The repeat is queued before the session is put back to charging; in the other order a deduct
    // could go out first and succeed normally. Clearing the paid flag makes the check on the
    // second report meaningful, since the first payment had set it.
    sti->SetParkingPaid(false);
    sti->SetState(CardSessionState::Deduct);
    ASSERT_TRUE(waitOutcomes(2));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(outcomes[1].error.has_value());
        // A repeated transaction looks like a success on the wire, so the session has to recognize
        // it and turn it into an error without a settlement.
        EXPECT_EQ(outcomes[1].error->text,
                  "deduct failed : data is from get last transaction (last succeeded transaction)");
        EXPECT_EQ(outcomes[1].settlement, "");
        // Not taken as a payment. (The session then stays in "deduct" and charges at a later
        // poll, which is what a visit that still has to pay needs, so only the moment of the
        // report is checked.)
        EXPECT_FALSE(paidWhenReported[1]);
    }
    // Ends the session while the emulator and the variables its callbacks refer to are still
    // alive.
    sti.reset();
}

}  // namespace
}  // namespace virerud::payment
