// The reader library against the card reader emulator of the virtual lane.

#include "lib/paymentreader/Reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program. It is passed on so that the
// emulator inherits the test's environment.
extern char** environ;

namespace virerud::paymentreader {
namespace {

using namespace std::chrono_literals;

// Owns the Python child process and the file through which it announces its terminal; both are
// gone after destruction.
class EmulatorProcess {
public:
    explicit EmulatorProcess(std::vector<std::string> extra) {
        ptyFile_ = std::filesystem::temp_directory_path() / fmt::format("card-emulator-{}.pty", ::getpid());
        // A file left by an earlier process with the same id would make Pty return a dead path.
        std::filesystem::remove(ptyFile_);
        std::vector<std::string> args{"/usr/bin/python3", std::string(VIRERUD_SOURCE_DIR) + "/sim/card_emulator.py",
                                      "--pty-file", ptyFile_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The array points into the strings of args, so args must not change after this loop. The
        // closing null marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~EmulatorProcess() {
        // The test for a positive id matters: after a failed start pid_ is -1, and kill with -1
        // would signal all processes this user may reach. Waiting afterwards collects the child so
        // that no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(ptyFile_);
    }
    // The slave path, once the emulator has written it.
    std::string Pty() const {
        // Polls up to 200 times at 25 ms, about five seconds, while the file is absent or empty.
        // An empty result means the emulator did not start or did not answer in time.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::ifstream in(ptyFile_);
            std::string path;
            if (in && std::getline(in, path) && !path.empty()) return path;
            std::this_thread::sleep_for(25ms);
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path ptyFile_;
};

TEST(CardEmulator, ReadCardThenDeductWithALostAnswer) {
    // The card starts with a balance of 50000, and the script makes the emulator keep silent on a
    // deduct.
    EmulatorProcess emulator({"--card", "5:6032980000001234:50000", "--mid", "0102030405060708", "--tid",
                              "0a0b0c0d", "--script", "deduct:silent"});
    const std::string pty = emulator.Pty();
    ASSERT_FALSE(pty.empty());

    ReaderOptions options;
    options.readTimeout = 2s;
    int portErrors = 0;
    // The callback refers to portErrors, which is declared earlier and therefore outlives the
    // reader.
    auto created = NewReader(pty, [&](const Error&) { ++portErrors; }, options);
    ASSERT_TRUE(created.has_value()) << created.error().text;
    Reader& reader = **created;
    reader.SetWaitTimeout(1);

    ASSERT_TRUE(reader.Initialize("00112233445566778899aabbccddeeff").has_value());
    EXPECT_EQ(reader.GetMID(), "0102030405060708");
    EXPECT_EQ(reader.GetTID(), "0a0b0c0d");

    const auto card = reader.CheckBalance();
    ASSERT_TRUE(card.has_value()) << card.error().text;
    EXPECT_EQ(card->Type.String(), "BCA FLAZZ Card");
    EXPECT_EQ(card->Number, "6032980000001234");
    EXPECT_EQ(card->Balance, 50000u);

    // The emulator charges the card but drops the answer: found again by get last transaction.
    const DeductResult lost = reader.Deduct(5000);
    EXPECT_FALSE(lost.error.has_value()) << lost.error->text;
    // No raw answer arrived for this deduct, so raw stays empty while the transaction is still
    // filled in.
    EXPECT_TRUE(lost.raw.empty());
    EXPECT_EQ(lost.transaction.DeductAmount, 5000u);
    // 50000 less 5000; the next deduct of 3000 then has to leave 42000.
    EXPECT_EQ(lost.transaction.RemainBalance, 45000u);
    EXPECT_EQ(lost.transaction.MID, reader.GetMID());
    EXPECT_EQ(lost.transaction.TID, reader.GetTID());

    const DeductResult next = reader.Deduct(3000);
    ASSERT_FALSE(next.error.has_value()) << next.error->text;
    EXPECT_EQ(next.transaction.CardNumber, "6032980000001234");
    EXPECT_EQ(next.transaction.RemainBalance, 42000u);
    // A step of exactly one shows that the lost deduct was charged once and not repeated during
    // recovery.
    EXPECT_EQ(next.transaction.Counter, lost.transaction.Counter + 1);
    EXPECT_FALSE(next.transaction == lost.transaction);
    // Raw is the hex text of the answer without its first three bytes.
    EXPECT_EQ(next.transaction.Raw, ToHex(std::span(next.raw).subspan(3)));
    EXPECT_EQ(portErrors, 0);
}

}  // namespace
}  // namespace virerud::paymentreader
