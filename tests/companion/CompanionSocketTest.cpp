// The companion socket client against a Unix socket server run by the test.

#include "companion/CompanionSocket.hpp"

#include "companion/FakeCompanion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace virerud::companion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a complete successful answer in which only the two states vary: Answer("busy") gives
// csv_state "busy" beside state "idle".
std::string Answer(const std::string& csvState, const std::string& state = "idle") {
    return R"({"status":true,"message":"ok","data":{"version":"2.0.1","state":")" + state +
           R"(","csv_state":")" + csvState + R"(","gate_type":"out"}})";
}

// Gives each test a private folder for its socket, named after the process and the test so that
// parallel runs do not meet. Tests may change the options before they call Client().
class CompanionSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("uds-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run with the same process number would bring old files into
        // the test.
        fs::remove_all(dir);
        fs::create_directories(dir);
        options.socketPath = (dir / "uds.sock").string();
        // Short limits keep the failing cases quick; tests that must not end by the overall limit
        // raise csvWaitLimit themselves.
        options.exchangeTimeout = 300ms;
        options.csvPollInterval = 10ms;
        options.csvWaitLimit = 2s;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Each call builds a new client from the options as they are now, without a logger, so no
    // state carries over from one request to the next.
    CompanionSocket Client() const { return CompanionSocket(nullptr, options); }

    fs::path dir;
    CompanionSocketOptions options;
};

TEST_F(CompanionSocketTest, PingIsAnsweredWithTheCompanionsState) {
    FakeCompanion companion(options.socketPath, [](const std::string&) { return Answer("idle"); });
    const auto answer = Client().cmd("ping", "out", 0, 0);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_TRUE(answer->Success);
    EXPECT_EQ(answer->Message, "ok");
    EXPECT_EQ(answer->Data, (UdsResponseDataType{"2.0.1", "idle", "idle", "out"}));
    ASSERT_EQ(companion.Requests().size(), 1u);
    // The whole text is compared, so the order of the keys counts, and so does the unused
    // csv_state, which is sent empty rather than left out.
    EXPECT_EQ(companion.Requests()[0],
              R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})");
}

TEST_F(CompanionSocketTest, CsvStateIsSetAndQueried) {
    FakeCompanion companion(options.socketPath, [](const std::string&) { return Answer("busy"); });
    const auto set = Client().SetGetCsvState("busy");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->Data.CsvState, "busy");
    ASSERT_EQ(companion.Requests().size(), 1u);
    EXPECT_EQ(companion.Requests()[0],
              R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":"busy"}})");
}

TEST_F(CompanionSocketTest, UnusableAnswersComeBackEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    // The replies drive FakeCompanion in different ways: nullopt leaves the connection open
    // without an answer, while an empty string writes nothing and closes it. The long reply is
    // well-formed JSON, so only its length makes it unusable.
    const std::vector<Case> cases{
        {"silent companion", std::nullopt},
        {"not JSON", std::string("hello")},
        {"longer than 1024 bytes",
         R"({"status":true,"message":")" + std::string(1100, 'x') + R"(","data":{"csv_state":"idle"}})"},
        {"closed without a word", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives for one pass of the loop; its thread has ended and its socket is closed
        // before the next one binds the same path.
        FakeCompanion companion(options.socketPath, [&](const std::string&) { return c.reply; });
        const auto started = std::chrono::steady_clock::now();
        const auto answer = Client().SetGetCsvState("");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // bounded by the exchange limit
        // A companion that was reached but gave nothing usable yields an empty payload, not an
        // error; the error is kept for the case where no exchange could begin.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, UdsResponsePayload{});
    }
}

TEST_F(CompanionSocketTest, WrongFieldTypesLeaveOnlyThoseFieldsEmpty) {
    FakeCompanion companion(options.socketPath, [](const std::string&) {
        return std::string(R"({"status":"yes","message":"m","data":{"state":1,"csv_state":"idle"}})");
    });
    const auto answer = Client().SetGetCsvState("");
    ASSERT_TRUE(answer.has_value());
    // The text "yes" is not taken as true, and the number 1 is not turned into the text "1"; both
    // fields keep their empty values while their neighbours are read.
    EXPECT_FALSE(answer->Success);
    EXPECT_EQ(answer->Message, "m");
    EXPECT_EQ(answer->Data.State, "");
    EXPECT_EQ(answer->Data.CsvState, "idle");
}

TEST_F(CompanionSocketTest, AFolderOrSocketAnotherUserCouldHavePlacedIsNotUsed) {
    FakeCompanion companion(options.socketPath, [](const std::string&) { return Answer("idle"); });
    ASSERT_TRUE(Client().cmd("ping", "out", 0, 0).has_value());

    // Write permission for the group alone (0775) is enough for a refusal, and the sticky bit in
    // 01777 does not make up for write permission for everyone. The server keeps listening
    // throughout, so the folder's mode is what decides.
    for (const auto mode : {fs::perms(0777), fs::perms(01777), fs::perms(0775)}) {
        fs::permissions(dir, mode);
        const auto answer = Client().cmd("ping", "out", 0, 0);
        ASSERT_FALSE(answer.has_value()) << std::oct << static_cast<int>(mode);
        EXPECT_NE(answer.error().text.find("is not trusted"), std::string::npos) << answer.error().text;
    }
    // Acceptance under 0755 shows that the refusals came from the mode and not from a server that
    // had stopped answering.
    fs::permissions(dir, fs::perms(0755));
    ASSERT_TRUE(Client().cmd("ping", "out", 0, 0).has_value());
    if (::geteuid() == 0) {
        // Root can show a folder of another user; others cannot make one.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Client().cmd("ping", "out", 0, 0).has_value());
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
}

TEST_F(CompanionSocketTest, NoCompanionIsAnErrorAtOnce) {
    const auto answer = Client().cmd("ping", "out", 0, 0);
    EXPECT_FALSE(answer.has_value());

    // A socket file nobody listens on any more.
    { FakeCompanion gone(options.socketPath, [](const std::string&) { return Answer("idle"); }); }
    // The fake leaves its socket file behind when it closes, so this attempt finds a path with no
    // listener, unlike the first one, which finds no path at all.
    EXPECT_FALSE(Client().cmd("ping", "out", 0, 0).has_value());
}

TEST_F(CompanionSocketTest, CsvStateWaitReturnsOnIdle) {
    // Only the server's thread touches the counter. The replies are busy, busy, idle, so the wait
    // must end with exactly three requests.
    int calls = 0;
    FakeCompanion companion(options.socketPath,
                            [&](const std::string&) { return Answer(++calls < 3 ? "busy" : "idle"); });
    Client().CsvStateWait();
    EXPECT_EQ(companion.Requests().size(), 3u);
}

TEST_F(CompanionSocketTest, CsvStateWaitGivesUpAfterTheFourthFailedQuery) {
    auto log = std::make_shared<logger::LoggerSync>("CONTROL", false);
    log->SetWriteFilesEnable(dir.string(), "G01");
    // With the time limit a minute away, it is the count of failed queries that ends the wait.
    options.csvWaitLimit = 60s;
    CompanionSocket(log, options).CsvStateWait();  // nothing listens

    std::ifstream in(dir / log->fileName());
    std::string line;
    int errors = 0;
    bool aborted = false;
    while (std::getline(in, line)) {
        // The cause follows this text, so it is searched for inside the line; the abort message
        // closes its line and is matched at the end.
        if (line.find("CSV R/W error: ") != std::string::npos) ++errors;
        if (line.ends_with("CSV R/W maximum retry reached, aborting")) aborted = true;
    }
    EXPECT_EQ(errors, 4);
    EXPECT_TRUE(aborted);
}

TEST_F(CompanionSocketTest, CsvStateWaitNeverHangsTheFlow) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    // The silent case gives empty answers rather than errors, so the limit on failed queries does
    // not cut it short. Each of its queries may take the full 300 ms, which still leaves room for
    // several within the 2 s limit.
    const std::vector<Case> cases{{"busy for ever", Answer("busy")}, {"silent", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanion companion(options.socketPath, [&](const std::string&) { return c.reply; });
        const auto started = std::chrono::steady_clock::now();
        Client().CsvStateWait();
        const auto waited = std::chrono::steady_clock::now() - started;
        // The lower bound matters too: a wait that gave up early would let the caller go on while
        // the companion is still busy.
        EXPECT_GE(waited, options.csvWaitLimit);
        EXPECT_GE(companion.Requests().size(), 2u);
    }
}

TEST_F(CompanionSocketTest, CsvStateWaitStopsOnRequest) {
    FakeCompanion companion(options.socketPath, [](const std::string&) { return Answer("busy"); });
    // The limit lies far beyond the 10 s allowed below, so a return in time can only come from the
    // stop request.
    options.csvWaitLimit = 60s;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    Client().CsvStateWait(stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace virerud::companion
