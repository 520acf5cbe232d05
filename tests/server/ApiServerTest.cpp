// The local API over loopback with a real HTTP client: routes, answers, slot calls and the
// framework behaviours the peers rely on.

#include "server/ApiServer.hpp"
#include "server/ApiToken.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace virerud::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gives each test its own server and a client for it. A test sets its slots, calls Start, sends
// requests and checks the answers; TearDown then stops the server and joins its thread.
class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server exists from here on but does not listen yet, which leaves the test body room
        // to set slots or a token before Start.
        server = NewApiServer();
    }

    // Starts serving on a free loopback port; the slots must be set before.
    void Start() {
        // Listen blocks while it serves, so it gets its own thread. Port 0 lets the system choose
        // a free port, which keeps tests running side by side from colliding. The result is
        // dropped; a failed Listen shows up below as a server that is not running.
        serving = std::thread([this] { (void)server->Listen("127.0.0.1:0"); });
        // Polls up to 500 times with 5 ms between, about 2.5 s in all. Both conditions matter: the
        // client below is built from the bound port, which must be known by then.
        for (int i = 0; i < 500 && !(server->IsRunning() && server->BoundPort() != 0); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(server->IsRunning());
        client = std::make_unique<httplib::Client>("127.0.0.1", server->BoundPort());
        client->set_read_timeout(5, 0);
    }

    // The client goes first, so its connection is closed before the server stops. Stop makes
    // Listen return, and only then can the join finish. The joinable check covers a second call
    // and tests that never started serving, since SlotAnswerTest calls this in the middle of a
    // test and the framework calls it once more at the end.
    void TearDown() override {
        client.reset();
        server->Stop();
        if (serving.joinable()) serving.join();
    }

    // Builds the request by hand because the journal route is a GET with a body, and because a
    // null contentType must leave the header out altogether. The result is false when no answer
    // arrived, so callers assert it before they look at the status or the body.
    httplib::Result Send(const std::string& method, const std::string& path, const std::string& body,
                         const char* contentType = "application/json") {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        if (contentType) req.set_header("Content-Type", contentType);
        return client->send(req);
    }

    // The answer body re-serialised with its key order kept.
    static std::string Json(const httplib::Result& r) {
        // Parsing and dumping removes differences in whitespace but keeps the order of the keys,
        // so a comparison with this text also fixes the order in which the server writes them. A
        // body that is not JSON throws and fails the test.
        return nlohmann::ordered_json::parse(r->body).dump();
    }

    std::unique_ptr<ApiServer> server;
    std::unique_ptr<httplib::Client> client;
    std::thread serving;
};

// Every route whose answer depends on its slot: the answer with a failing slot, with a
// succeeding slot and with no slot at all.
struct SlotCase {
    // Also serves as the name of the generated test, so it has to be unique in the table.
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // Sets the one slot that belongs to the route; the flag chooses whether that slot fails with
    // "boom" or succeeds.
    std::function<void(ApiServer&, bool fail)> fill;
    // The three expected answers are compared as whole texts with the output of Json, so they must
    // be written without extra spaces and with the keys in the server's order.
    const char* whenFailing;
    const char* whenSucceeding;
    const char* whenEmpty;
};

// GoogleTest finds this overload by argument lookup and prints the short name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// Shared by the slots that return no value. The text "boom" must come back inside the expected
// failure answers.
Result<> Outcome(bool fail) {
    if (fail) return Fail("boom");
    return {};
}

// The answers for a missing slot fall into two groups. From set_state through ota the route
// reports success, with empty values where data is expected. From cv_loop_event on, it answers
// with status false, or for signaling with code 0 and an empty sdp. A new row has to state which
// of the two its route follows.
const SlotCase kSlotCases[] = {
    {"set_state", "POST", "/api/v1/gate/set_state", R"({"state":"open"})",
     [](ApiServer& s, bool f) {
         // The flag is captured by value, as in all rows, because fill has returned long before a
         // request calls the slot.
         s.OnSetGateState([f](Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) { return Outcome(f); });
     },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_lpr", "POST", "/api/v1/gate/set_lpr", R"({"plate_number":"B1"})",
     [](ApiServer& s, bool f) { s.OnSetLprState([f](Text, Text, Text, bool, bool, bool) { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_nfc", "POST", "/api/v1/gate/set_nfc", R"({"status":1})",
     [](ApiServer& s, bool f) { s.OnSetNFCState([f](std::int64_t, Text, Text, Text) { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_nfc_status", "POST", "/api/v1/gate/set_nfc_status", R"({"status":1})",
     [](ApiServer& s, bool f) { s.OnUpdateNFCStatusState([f](std::int64_t) { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_parking_rate", "POST", "/api/v1/gate/set_parking_rate", R"({"parking_rate":"1000"})",
     [](ApiServer& s, bool f) {
         s.OnSetParkingRateState([f](std::int64_t, std::int64_t, Text, Text, Text, Text, Text, Text, Text, Text, Text,
                                     bool) { return Outcome(f); });
     },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"logger", "GET", "/api/v1/gate/logger",
     R"({"date_since":"2025-01-02","hour_since":"08:00","date_until":"2025-01-02","hour_until":"09:00:00","tag":"all"})",
     [](ApiServer& s, bool f) {
         // The return type is spelled out because the two return statements have different types,
         // Fail's result and a string, from which the compiler could not deduce one. The other
         // slots that return a value do the same.
         s.OnGetLogHandlerState([f](Text, Text, Text, Text, Text) -> Result<std::string> {
             if (f) return Fail("boom");
             return std::string("line 1\nline 2\n");
         });
     },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success","data":"line 1\nline 2\n"})",
     R"({"status":true,"message":"success","data":""})"},
    {"reset_transaction", "POST", "/api/v1/gate/reset_transaction", R"({"gate_id":"G1"})",
     [](ApiServer& s, bool f) { s.OnResetTransactionHandlerState([f](Text) { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_lock_state", "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})",
     [](ApiServer& s, bool f) { s.OnSetLockGateState([f](Text) { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"restart_service", "POST", "/api/v1/gate/restart_service", "",
     [](ApiServer& s, bool f) { s.OnSetRestartServiceState([f] { return Outcome(f); }); },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"get_gate_state", "GET", "/api/v1/gate/get_gate_state", "",
     [](ApiServer& s, bool f) {
         // The two values are filled in by position and appear in the answer as position and
         // state.
         s.OnGetGateStateState([f]() -> Result<GatePositionState> {
             if (f) return Fail("boom");
             return GatePositionState{"closed", "unlock"};
         });
     },
     R"({"status":false,"message":"boom"})",
     R"({"status":true,"message":"success","position":"closed","state":"unlock"})",
     R"({"status":true,"message":"success","position":"","state":""})"},
    {"ota", "POST", "/api/v1/gate/ota", R"({"ota_url":"http://update.local/version.txt"})",
     [](ApiServer& s, bool f) {
         // The returned text becomes data.version. The change_log text is the same with and
         // without a slot, so it does not come from here.
         s.OnFirmwareUpdateState([f](Text) -> Result<std::string> {
             if (f) return Fail("boom");
             return std::string("1.32.0");
         });
     },
     R"({"status":false,"message":"boom"})",
     R"({"status":true,"message":"success","data":{"version":"1.32.0","change_log":"restart service to load the change log"}})",
     R"({"status":true,"message":"success","data":{"version":"","change_log":"restart service to load the change log"}})"},
    {"cv_loop_event", "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})",
     [](ApiServer& s, bool f) { s.OnCVLoopEvent([f](Text, Text) { return Outcome(f); }); },
     R"({"status":false,"message":"cv as loop1 event failed: boom"})",
     R"({"status":true,"message":"cv as loop1 event success"})", R"({"status":false,"message":""})"},
    {"cv_loop_state", "POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})",
     [](ApiServer& s, bool f) { s.OnCVLoopState([f](bool, bool) { return Outcome(f); }); },
     R"({"status":false,"message":"set cv loop state failed: boom"})",
     R"({"status":true,"message":"set cv loop state success"})", R"({"status":false,"message":""})"},
    {"update-property", "POST", "/api/v1/gate/update-property",
     R"({"type":"gate","location_id":7,"data":{"gate_id":"G1"}})",
     [](ApiServer& s, bool f) {
         // The number returned here does not appear in the expected answer; a later test returns 2
         // and gets the same text.
         s.OnUpdateProperty([f](std::int64_t, const GatePropertyUpdate&) -> Result<std::int64_t> {
             if (f) return Fail("boom");
             return 1;
         });
     },
     R"({"status":false,"code":500,"message":"update property failed: boom"})",
     R"({"status":true,"code":200,"message":"Data berhasil disinkron"})",
     R"({"status":false,"code":400,"message":"Update property not implemented"})"},
    {"check-vehicle-lock", "POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})",
     [](ApiServer& s, bool f) { s.OnVehicleLockCheck([f](bool) { return Outcome(f); }); },
     R"({"status":false,"code":500,"message":"vehicle lock check failed: boom"})",
     R"({"status":true,"code":200,"message":"Kendaraan terkunci"})", R"({"status":false,"code":0,"message":""})"},
    {"signaling", "POST", "/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})",
     [](ApiServer& s, bool f) {
         s.OnIntercomEvent([f](Text) -> Result<std::string> {
             if (f) return Fail("boom");
             return std::string("YW5zd2Vy");
         });
     },
     R"({"sdp":"","code":500,"message":"Internal Server Error: boom"})",
     R"({"sdp":"YW5zd2Vy","code":200,"message":"Local Success Connect to Virerud"})",
     R"({"sdp":"","code":0,"message":""})"},
    {"virerud-version", "GET", "/api/v1/gate/virerud-version", "",
     [](ApiServer& s, bool f) {
         // The six values are positional and must follow the order gate, location,
         // virerud_version, ota_virerud_version, fe_version, ota_fe_version. When the slot fails
         // or is missing, the answer still carries the data object with all six keys, each an
         // empty string.
         s.OnGetVirerudVersion([f]() -> Result<VirerudVersions> {
             if (f) return Fail("boom");
             return VirerudVersions{"G1", "Mall", "1.31.0-orlo", "1.32.0", "2.0.0", "2.1.0"};
         });
     },
     R"({"status":false,"code":500,"message":"get virerud version failed: boom","data":{"gate":"","location":"","virerud_version":"","ota_virerud_version":"","fe_version":"","ota_fe_version":""}})",
     R"({"status":true,"code":200,"message":"get virerud version success","data":{"gate":"G1","location":"Mall","virerud_version":"1.31.0-orlo","ota_virerud_version":"1.32.0","fe_version":"2.0.0","ota_fe_version":"2.1.0"}})",
     R"({"status":false,"code":0,"message":"","data":{"gate":"","location":"","virerud_version":"","ota_virerud_version":"","fe_version":"","ota_fe_version":""}})"},
};

// Joins the server fixture with a row of the table, so each test can use both Send and GetParam.
class SlotAnswerTest : public ApiServerTest, public ::testing::WithParamInterface<SlotCase> {};

// Runs one row against three servers in turn: a failing slot, a succeeding slot and no slot. The
// HTTP status stays 200 in all three, so a peer has to read the outcome from the body.
TEST_P(SlotAnswerTest, AnswersFollowTheSlotOutcomeWithHttp200) {
    const SlotCase& c = GetParam();
    c.fill(*server, true);
    Start();
    auto failing = Send(c.method, c.path, c.body);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 200);
    EXPECT_THAT(failing->get_header_value("Content-Type"), HasSubstr("application/json"));
    EXPECT_EQ(Json(failing), c.whenFailing);

    // A fresh server for the other two outcomes: the slots are set before serving starts.
    TearDown();
    server = NewApiServer();
    c.fill(*server, false);
    Start();
    auto succeeding = Send(c.method, c.path, c.body);
    ASSERT_TRUE(succeeding);
    EXPECT_EQ(succeeding->status, 200);
    EXPECT_EQ(Json(succeeding), c.whenSucceeding);

    // The third server gets no call to fill, which leaves the route without its slot. Stopping the
    // previous one first is required: assigning a new thread to serving while the old one is still
    // joinable would end the program.
    TearDown();
    server = NewApiServer();
    Start();
    auto empty = Send(c.method, c.path, c.body);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(Json(empty), c.whenEmpty);
}

// Makes one test for each row. GoogleTest allows only letters, digits and underscores in these
// names, so the dashes are replaced: "update-property" becomes "update_property".
INSTANTIATE_TEST_SUITE_P(Routes, SlotAnswerTest, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<SlotCase>& p) {
                             std::string n = p.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// No slot is set here. Ping and version do not need one, while the two rollback routes answer with
// status false and the version texts. The full bodies are compared, so a new version or change log
// text has to be entered here as well.
TEST_F(ApiServerTest, FixedAnswers) {
    Start();
    // Passing nullptr sends no Content-Type; these routes are expected to answer without it.
    auto ping = Send("GET", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json(ping), R"({"status":true,"message":"success"})");

    auto version = Send("GET", "/api/v1/gate/version", "", nullptr);
    ASSERT_TRUE(version);
    EXPECT_EQ(Json(version),
              R"({"status":true,"message":"success","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction"}})");

    auto rollbackable = Send("GET", "/api/v1/gate/is-rollbackable", "", nullptr);
    ASSERT_TRUE(rollbackable);
    EXPECT_EQ(Json(rollbackable),
              R"({"status":false,"message":"the virerud firmware is NOT rollbackable, you have to rollback manually","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction","rollback_version":"1.30.0","rollback_change_log":"Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction"}})");

    auto rollback = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(rollback);
    EXPECT_EQ(Json(rollback),
              R"({"status":false,"message":"rollback failed. the app version is not changed. please check the firmware version to check the firmware version anf change logs","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction","rollback_version":"1.30.0","rolback_change_log":"Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction"}})");
}

TEST_F(ApiServerTest, RollbackAnswersFollowTheSlot) {
    // Atomic because the test thread changes it while the server's threads read it. Switching it
    // between requests gives both outcomes on one server, without touching a slot after Start.
    std::atomic<bool> fail{true};
    server->OnIsRollbackableState([]() -> Result<bool> { return true; });
    server->OnRollbackState([&]() -> Result<RollbackVersions> {
        if (fail) return Fail("no backup file");
        return RollbackVersions{"1.30.0", "x"};
    });
    Start();
    auto rollbackable = Send("GET", "/api/v1/gate/is-rollbackable", "", nullptr);
    ASSERT_TRUE(rollbackable);
    // Only single keys are checked from here on, so the plain json type, which does not keep the
    // key order, is enough.
    auto j = nlohmann::json::parse(rollbackable->body);
    EXPECT_EQ(j["status"], true);
    EXPECT_EQ(j["message"], "the virerud firmware is rollbackable");

    auto failed = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(failed);
    j = nlohmann::json::parse(failed->body);
    EXPECT_EQ(j["status"], false);
    // The slot's own error text is appended to the fixed part of the message, so a peer can see
    // the cause.
    EXPECT_EQ(j["message"], "rollback failed. the app version is not changed. error due to: no backup file");

    fail = false;
    auto done = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(done);
    j = nlohmann::json::parse(done->body);
    EXPECT_EQ(j["status"], true);
    EXPECT_EQ(j["message"], "rollback successed. restart the app to complete the process");
}

// Gives every field a different value, so two swapped arguments would be noticed. The first
// argument, the gate id, arrives empty, and the three image names come last in the order
// license_plate, vehicle, face.
TEST_F(ApiServerTest, SetStatePassesEveryFieldInOrderWithAnEmptyGateId) {
    std::vector<std::string> got;
    server->OnSetGateState([&](Text a, Text b, Text c, Text d, Text e, Text f, Text g, Text h, Text i, Text j) {
        got = {a, b, c, d, e, f, g, h, i, j};
        return Result<>{};
    });
    Start();
    ::testing::internal::CaptureStdout();
    // The server runs in this process, so its log output for the request lands in the captured
    // standard output.
    auto r = Send("POST", "/api/v1/gate/set_state",
                  R"({"state":"open","reason":"cash","plate_number":"B 1","in_date":"2025-01-01 08:00:00",
                      "out_date":"2025-01-01 09:00:00","member_name":"Ani",
                      "image":{"license_plate":"lp.jpg","vehicle":"vh.jpg","face":"fc.jpg"}})");
    // Taken before the first assertion: a failing ASSERT_TRUE leaves the test at once, and the
    // capture would otherwise stay active for the tests that follow.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_THAT(got, ::testing::ElementsAre("", "open", "cash", "B 1", "2025-01-01 08:00:00", "2025-01-01 09:00:00",
                                            "Ani", "lp.jpg", "vh.jpg", "fc.jpg"));
    // The log line lists the values in slot order without the gate id, separated by spaces, with
    // the image names in braces of their own.
    EXPECT_THAT(out, HasSubstr("Gate State: {open cash B 1 2025-01-01 08:00:00 2025-01-01 09:00:00 Ani "
                               "{lp.jpg vh.jpg fc.jpg}}"));
    EXPECT_THAT(out, HasSubstr("open gate success"));
}

// The three numbers tell the rule "above zero" from its neighbours. 0.5 must be true, which
// cutting it to an integer would make false, and -1 must be false, which a test for non-zero would
// make true.
TEST_F(ApiServerTest, LprNumbersAreTrueOnlyAboveZero) {
    std::vector<bool> got;
    server->OnSetLprState([&](Text trx, Text plate, Text data, bool detected, bool member, bool membership) {
        EXPECT_EQ(trx, "T1");
        EXPECT_EQ(plate, "B1");
        EXPECT_EQ(data, "raw");
        got = {detected, member, membership};
        return Result<>{};
    });
    Start();
    auto r = Send("POST", "/api/v1/gate/set_lpr",
                  R"({"transaction_id":"T1","plate_number":"B1","lpr_data":"raw","lpr_detected":0.5,"is_member":0,"is_membership":-1})");
    ASSERT_TRUE(r);
    EXPECT_THAT(got, ::testing::ElementsAre(true, false, false));
}

// Amounts come as texts and lose their fraction: "12500.9" becomes 12500 and "0.5" becomes 0,
// while an empty text counts as 0. Signs below zero, surrounding spaces, words, nan, inf and
// numbers out of range are refused. The largest amount is 4294967295, and it also bounds the sum:
// 4294967295 with a fine of 1 is refused although each part alone would pass.
TEST_F(ApiServerTest, ParkingRateTextsAreTruncatedAndGarbageIsRefused) {
    struct Case {
        const char* rate;
        const char* fine;
        bool accepted;
        // Left out in the refused rows, where it becomes zero and is not read.
        std::int64_t wantRate;
        std::int64_t wantFine;
    };
    // A refused amount never reaches the slot: a text read as 0 would be the free exit.
    const Case cases[] = {{"12500.9", "2000", true, 12500, 2000},
                          {"", "", true, 0, 0},
                          {"+15", "0.5", true, 15, 0},
                          {"4294967295", "", true, 4294967295, 0},
                          {"abc", "", false},
                          {"-3.7", "0", false},
                          {"1000", "-1", false},
                          {"1e400", "", false},
                          {"nan", "", false},
                          {"inf", "", false},
                          {" 5", "", false},
                          {"5 ", "", false},
                          {"4294967296", "", false},
                          {"4294967295", "1", false},
                          {"9223372036854775808", "", false}};
    // Collects what the slot receives. Refused amounts must not show up here, so comparing it with
    // want checks both the values and that nothing else got through.
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    std::string lastQris;
    bool lastGenerate = false;
    server->OnSetParkingRateState([&](std::int64_t rate, std::int64_t fine, Text qris, Text, Text, Text, Text, Text,
                                      Text, Text, Text, bool generate) {
        got.emplace_back(rate, fine);
        lastQris = qris;
        lastGenerate = generate;
        return Result<>{};
    });
    Start();
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
    for (const Case& c : cases) {
        // Building the body as a JSON object keeps the amounts as JSON strings, which is the form
        // the route expects, and escapes them where needed.
        nlohmann::json body = {{"parking_rate", c.rate}, {"amount_fine", c.fine}, {"qris_value", "Q"},
                               {"generate_qris", true}};
        auto r = Send("POST", "/api/v1/gate/set_parking_rate", body.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const auto answer = nlohmann::json::parse(r->body);
        EXPECT_EQ(answer["status"], c.accepted) << c.rate << " / " << c.fine;
        if (c.accepted) {
            want.emplace_back(c.wantRate, c.wantFine);
        } else {
            // A refusal is still HTTP 200; it shows in the status field and in a message that
            // contains "invalid ".
            EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("invalid ")) << c.rate << " / " << c.fine;
        }
    }
    // Compares the four accepted pairs in the order they were sent.
    EXPECT_EQ(got, want);
    EXPECT_EQ(lastQris, "Q");
    EXPECT_TRUE(lastGenerate);
}

// Separates two kinds of refusal that happen before a slot is involved. A body that cannot be
// parsed gives 500 with a "parse error" text, while a missing or unsupported Content-Type gives
// 422. Unlike a failing slot, neither of them is an HTTP 200.
TEST_F(ApiServerTest, UnparsableBodiesAreFrameworkErrors) {
    Start();
    auto empty = Send("POST", "/api/v1/gate/set_state", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 500);
    EXPECT_THAT(empty->body, HasSubstr("parse error"));

    auto malformed = Send("POST", "/api/v1/gate/set_lpr", "{\"plate_number\":");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 500);
    EXPECT_THAT(malformed->body, HasSubstr("parse error"));

    // The body is valid JSON, so the missing header alone causes the 422.
    auto noType = Send("POST", "/api/v1/gate/set_state", R"({"state":"open"})", nullptr);
    ASSERT_TRUE(noType);
    EXPECT_EQ(noType->status, 422);
    EXPECT_EQ(noType->body, "Unprocessable Entity");

    auto formType = Send("POST", "/api/v1/gate/set_nfc", "status=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(formType);
    EXPECT_EQ(formType->status, 422);
}

// A value of the wrong JSON type never reaches a slot and never brings the server down: it is a
// decoding error, answered the way each route answers its decoding errors.
TEST_F(ApiServerTest, WrongJsonTypesAreDecodingErrors) {
    // One counter for all slots: the test has to show that none of them ran, not which one did. It
    // is atomic because the slots run on the server's threads.
    std::atomic<int> slotCalls{0};
    server->OnSetGateState([&](Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) {
        ++slotCalls;
        return Result<>{};
    });
    server->OnSetNFCState([&](std::int64_t, Text, Text, Text) {
        ++slotCalls;
        return Result<>{};
    });
    server->OnUpdateProperty([&](std::int64_t, const GatePropertyUpdate&) -> Result<std::int64_t> {
        ++slotCalls;
        return 0;
    });
    server->OnVehicleLockCheck([&](bool) {
        ++slotCalls;
        return Result<>{};
    });
    server->OnCVLoopState([&](bool, bool) {
        ++slotCalls;
        return Result<>{};
    });
    server->OnIntercomEvent([&](Text) -> Result<std::string> {
        ++slotCalls;
        return std::string();
    });
    Start();
    struct Case {
        const char* path;
        const char* body;
        int httpStatus;
        const char* answerPrefix;  // the start of the JSON answer, empty for plain-text errors
    };
    // The set_ routes answer a decoding error with HTTP 500 and plain text; the others use 200
    // with their own JSON shape. Some rows are close to valid: 1.5 is a number but no integer,
    // 18446744073709551615 is too large for a signed 64-bit integer, and [1,2] is JSON but no
    // object. Numeric texts are not converted, and ads_width has to be a text, so 1237 without
    // quotes is refused.
    const Case cases[] = {
        {"/api/v1/gate/set_state", R"({"state":1})", 500, ""},
        {"/api/v1/gate/set_state", R"({"image":"x"})", 500, ""},
        {"/api/v1/gate/set_state", R"([1,2])", 500, ""},
        {"/api/v1/gate/set_nfc", R"({"status":"1"})", 500, ""},
        {"/api/v1/gate/set_nfc", R"({"status":1.5})", 500, ""},
        {"/api/v1/gate/set_nfc", R"({"status":18446744073709551615})", 500, ""},
        {"/api/v1/gate/set_lpr", R"({"lpr_detected":"1"})", 500, ""},
        {"/api/v1/gate/update-property", R"({"location_id":"7"})", 200, R"({"status":false,"code":400,)"},
        {"/api/v1/gate/update-property", R"({"location_id":7,"data":{"ads_width":1237}})", 200,
         R"({"status":false,"code":400,)"},
        {"/api/v1/gate/check-vehicle-lock", R"({"is_lock":"true"})", 200, R"({"status":false,"code":400,)"},
        {"/api/v1/gate/cv_loop_state", R"({"loop1_state":1})", 200, R"({"status":false,"message":)"},
        {"/api/v1/gate/cv_loop_event", "not json", 200, R"({"status":false,"message":)"},
        {"/api/v1/intercom/signaling", R"({"sdp":{}})", 200, R"({"sdp":"","code":500,"message":"Internal Server Error: )"},
    };
    for (const Case& c : cases) {
        auto r = Send("POST", c.path, c.body);
        ASSERT_TRUE(r) << c.path << " " << c.body;
        EXPECT_EQ(r->status, c.httpStatus) << c.path << " " << c.body;
        // An empty prefix marks the plain-text errors, for which only the HTTP status is checked.
        if (*c.answerPrefix) {
            EXPECT_THAT(r->body, ::testing::StartsWith(c.answerPrefix)) << c.body;
        }
    }
    EXPECT_EQ(slotCalls.load(), 0);
    // An answer to ping after all these bodies shows that none of the errors ended the server.
    auto ping = Send("GET", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

TEST_F(ApiServerTest, NullAndMissingValuesKeepTheirZeroValue) {
    // Both variables start with values the slot should not receive, so 0 and the empty text can
    // only come from a call. A missing status and a null raw must arrive as zero values, and the
    // unknown key must be ignored.
    std::int64_t status = -1;
    std::string raw = "unset";
    server->OnSetNFCState([&](std::int64_t s, Text r, Text, Text) {
        status = s;
        raw = r;
        return Result<>{};
    });
    Start();
    auto r = Send("POST", "/api/v1/gate/set_nfc", R"({"raw":null,"unknown":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(raw, "");
}

// The three spellings must reach the same slot, which the count of 3 confirms. The message depends
// on is_lock: false gives "Kendaraan tidak terkunci", while the table above sends true and expects
// "Kendaraan terkunci".
TEST_F(ApiServerTest, PathsIgnoreLetterCaseAndATrailingSlash) {
    std::atomic<int> calls{0};
    server->OnVehicleLockCheck([&](bool) {
        ++calls;
        return Result<>{};
    });
    Start();
    for (const char* path : {"/api/v1/gate/check-vehicle-lock", "/API/V1/GATE/CHECK-VEHICLE-LOCK/",
                             "/Api/v1/Gate/Check-Vehicle-Lock/"}) {
        auto r = Send("POST", path, R"({"is_lock":false})");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(Json(r), R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})") << path;
    }
    EXPECT_EQ(calls.load(), 3);

    auto ping = Send("GET", "/API/V1/GATE/PING/", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);

    // The path begins like an existing route but goes on, so it must not match by its beginning.
    auto unknown = Send("GET", "/api/v1/gate/check-vehicle-lock-x", "", nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // The path exists, but only for POST. The server answers 404 and not 405, and the same holds
    // for a POST to ping below.
    auto wrongMethod = Send("GET", "/api/v1/gate/set_state", R"({"state":"open"})");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 404);
    auto postToGet = Send("POST", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(postToGet);
    EXPECT_EQ(postToGet->status, 404);
}

// Checks the two sides of the time format. The slot gets accepted texts unchanged, so "8:00" is
// not padded to "08:00" and a tag of one space stays a space; code behind the slot has to cope
// with both.
TEST_F(ApiServerTest, JournalRouteReadsItsJsonBodyAndRefusesMalformedTimes) {
    std::vector<std::string> got;
    std::atomic<int> calls{0};
    server->OnGetLogHandlerState([&](Text ds, Text hs, Text du, Text hu, Text tag) -> Result<std::string> {
        ++calls;
        got = {ds, hs, du, hu, tag};
        return std::string("x");
    });
    Start();
    auto ok = Send("GET", "/api/v1/gate/logger",
                   R"({"date_since":"2025-01-02","hour_since":"8:00","date_until":"2025-01-03","hour_until":"09:30:00","tag":" "})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json(ok), R"({"status":true,"message":"success","data":"x"})");
    EXPECT_THAT(got, ::testing::ElementsAre("2025-01-02", "8:00", "2025-01-03", "09:30:00", " "));

    struct Case {
        const char* body;
        const char* message;
    };
    // Each row spoils one field, and the message names that field. Extra text after a valid date
    // is refused too, so the pattern has to match the whole value and not just its start.
    const Case refused[] = {
        {R"({"date_since":"--help","hour_since":"08:00","date_until":"2025-01-03","hour_until":"09:00"})",
         "invalid date_since: expected YYYY-MM-DD"},
        {R"({"date_since":"2025-01-02","hour_since":"08:00","date_until":"2025-01-03 --output=json","hour_until":"09:00"})",
         "invalid date_until: expected YYYY-MM-DD"},
        {R"({"date_since":"2025-01-02","hour_since":"now","date_until":"2025-01-03","hour_until":"09:00"})",
         "invalid hour_since: expected HH:MM or HH:MM:SS"},
        {R"({"date_since":"2025-01-02","hour_since":"08:00","date_until":"2025-01-03","hour_until":"09:00","tag":"a;b"})",
         "invalid tag: expected a word of letters, digits, '_' or '-'"},
    };
    for (const Case& c : refused) {
        auto r = Send("GET", "/api/v1/gate/logger", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The expected answer is built with ordered_json so that status comes before message, as
        // in the server's text.
        EXPECT_EQ(Json(r), nlohmann::ordered_json({{"status", false}, {"message", c.message}}).dump());
    }
    // Only the first, well-formed request reached the slot.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ApiServerTest, FirmwareUpdateAcceptsOnlyWebAddresses) {
    std::atomic<int> calls{0};
    server->OnFirmwareUpdateState([&](Text) -> Result<std::string> {
        ++calls;
        return std::string("1.32.0");
    });
    Start();
    for (const char* url : {"file:///etc/shadow", "", "ftp://x/v.txt", "http://"}) {
        auto r = Send("POST", "/api/v1/gate/ota", nlohmann::json({{"ota_url", url}}).dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(Json(r), R"({"status":false,"message":"invalid ota_url: expected an http:// or https:// address"})")
            << url;
    }
    // Checked before the valid request, so that the later count of 1 can only come from the https
    // address.
    EXPECT_EQ(calls.load(), 0);
    auto r = Send("POST", "/api/v1/gate/ota", R"({"ota_url":"https://update.local/virerud/version.txt"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ApiServerTest, UpdatePropertyHandsOverTheLocationAndOnlyThePresentFields) {
    std::int64_t location = 0;
    // Its fields are optional: a field without a value was not sent, which differs from one sent
    // as an empty text. The slot's argument is copied here so that it can be examined after the
    // request.
    GatePropertyUpdate update;
    server->OnUpdateProperty([&](std::int64_t loc, const GatePropertyUpdate& u) -> Result<std::int64_t> {
        location = loc;
        update = u;
        return 2;
    });
    Start();
    ::testing::internal::CaptureStdout();
    // The request mixes the cases that matter: fields with a text, one field that is null, and
    // many that are missing.
    auto r = Send("POST", "/api/v1/gate/update-property",
                  R"({"type":"gate","location_id":12,"data":{"gate_id":"G1","ads_width":"1237","relay_open_duration":null,"pinout_relay5":"21"}})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(Json(r), R"({"status":true,"code":200,"message":"Data berhasil disinkron"})");
    EXPECT_EQ(location, 12);
    EXPECT_EQ(update.GateID, "G1");
    EXPECT_EQ(update.AdsWidth, "1237");
    EXPECT_EQ(update.Relay5, "21");
    // A null field counts as absent, the same as base_url, which the request does not contain at
    // all.
    EXPECT_FALSE(update.RelayOpenDuration.has_value());
    EXPECT_FALSE(update.BaseUrl.has_value());
    // The log shows the decoded request written out again, not the received text:
    // relay_open_duration was null in the request and is missing here.
    EXPECT_THAT(out, HasSubstr(R"(update property request: {"type":"gate","location_id":12,"data":{"gate_id":"G1","ads_width":"1237","pinout_relay5":"21"}})"));
}

TEST_F(ApiServerTest, CvLoopRoutesLogAndPassTheirValues) {
    std::vector<std::string> event;
    // Starts as the exact opposite of what is sent, so both values must be overwritten for the
    // comparison to hold.
    std::pair<bool, bool> state{false, true};
    server->OnCVLoopEvent([&](Text status, Text type) {
        event = {status, type};
        return Result<>{};
    });
    server->OnCVLoopState([&](bool l1, bool l2) {
        state = {l1, l2};
        return Result<>{};
    });
    Start();
    ::testing::internal::CaptureStdout();
    // Both requests are sent within one capture, since their log lines start with the same words
    // and differ only in the values in braces.
    ASSERT_TRUE(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"rise","loop_type":"loop2"})"));
    ASSERT_TRUE(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(event, ::testing::ElementsAre("rise", "loop2"));
    EXPECT_EQ(state, std::make_pair(true, false));
    EXPECT_THAT(out, HasSubstr("cv as loop request: {rise loop2}"));
    EXPECT_THAT(out, HasSubstr("cv as loop request: {true false}"));
}

// The slot blocks until the test releases it, and ping must be answered on twelve other
// connections in the meantime.
TEST_F(ApiServerTest, ASlowSlotDoesNotHoldBackOtherRequests) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server->OnIntercomEvent([released](Text) -> Result<std::string> {
        released.wait();
        return std::string("YW5zd2Vy");
    });
    Start();
    // The waiting request needs its own thread and its own client. Its 10 s read timeout leaves
    // time for all the pings, each of which may take up to 2 s only if something is wrong.
    auto slow = std::async(std::launch::async, [port = server->BoundPort()] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c.Post("/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})", "application/json");
    });
    // Many more connections than a fixed worker pool would hold, each answered while the slow
    // one is still open.
    std::vector<std::unique_ptr<httplib::Client>> others;
    for (int i = 0; i < 12; ++i) {
        others.push_back(std::make_unique<httplib::Client>("127.0.0.1", server->BoundPort()));
        // The clients are kept in the vector with keep-alive on, so earlier connections stay open
        // while later ones are made and the load adds up.
        others.back()->set_keep_alive(true);
        others.back()->set_read_timeout(2, 0);
        auto r = others.back()->Get("/api/v1/gate/ping");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
    // Has to come before slow.get(): the slot waits for this value, and the request cannot be
    // answered without it.
    release.set_value();
    auto answer = slow.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["sdp"], "YW5zd2Vy");
}

// The scheme may be written in any case, but the token is compared exactly. One letter less, a
// trailing space or other letter case fails, and so does a header without the space after the
// scheme.
TEST(BearerToken, MatchesOnlyTheWholeTokenAfterTheScheme) {
    struct Case {
        const char* header;
        bool match;
    };
    const Case cases[] = {{"Bearer s3cret", true},   {"bearer s3cret", true},   {"Bearer s3cre", false},
                          {"Bearer s3cret ", false}, {"Bearer S3CRET", false},  {"Basic s3cret", false},
                          {"s3cret", false},         {"Bearer ", false},        {"", false},
                          {"Bearers3cret", false}};
    for (const Case& c : cases) EXPECT_EQ(BearerTokenMatches(c.header, "s3cret"), c.match) << c.header;
    EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));  // an empty token never admits
}

TEST_F(ApiServerTest, WithATokenEveryRouteButPingNeedsIt) {
    // Counts the calls of the slot, to show that a refused request is turned away before the slot
    // and not after it.
    int opened = 0;
    server->OnSetGateState([&](Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) {
        ++opened;
        return Result<>{};
    });
    std::string extract = "journal";
    server->OnGetLogHandlerState([&](Text, Text, Text, Text, Text) -> Result<std::string> { return extract; });
    // Set before Start, like the slots, so the first request already meets the check.
    server->SetApiToken("s3cret");
    Start();
    ::testing::internal::CaptureStdout();

    // Does the work of the fixture's Send with an Authorization header added; a null pointer
    // leaves that header out.
    auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                    const char* authorization) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        req.set_header("Content-Type", "application/json");
        if (authorization) req.set_header("Authorization", authorization);
        return client->send(req);
    };
    const std::string open = R"({"state":"open"})";
    const std::string journal =
        R"({"date_since":"2025-01-02","hour_since":"08:00","date_until":"2025-01-02","hour_until":"09:00","tag":""})";
    // The cast gives all three list elements the same type, without which the loop's list could
    // not be deduced. The cases are no header, a wrong token, and the right token under another
    // scheme.
    for (const char* refused : {static_cast<const char*>(nullptr), "Bearer wrong", "Basic s3cret"}) {
        auto r = send("POST", "/api/v1/gate/set_state", open, refused);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(Json(r), R"({"status":false,"message":"unauthorized"})");
        // Other letter case and a trailing slash lead to the same route, so they must meet the
        // same token check.
        auto log = send("GET", "/API/v1/gate/logger/", journal, refused);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->status, 401);
    }
    EXPECT_EQ(opened, 0);

    // The same request as in the loop, now with the right token: the slot runs for the first time.
    auto ok = send("POST", "/api/v1/gate/set_state", open, "Bearer s3cret");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json(ok), R"({"status":true,"message":"success"})");
    EXPECT_EQ(opened, 1);
    auto log = send("GET", "/api/v1/gate/logger", journal, "Bearer s3cret");
    ASSERT_TRUE(log);
    EXPECT_EQ(nlohmann::json::parse(log->body)["data"], "journal");
    // Ping stays open without a token in both spellings, so the exception has to follow the same
    // path rules as the routes.
    for (const char* path : {"/api/v1/gate/ping", "/API/V1/GATE/PING/"}) {
        auto ping = send("GET", path, "", nullptr);
        ASSERT_TRUE(ping) << path;
        EXPECT_EQ(ping->status, 200) << path;
    }
    // The capture covers refused and accepted requests. The log must give the reason for a refusal
    // but not repeat the header, and "Basic s3cret" among the refused ones would reveal it if it
    // did.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("missing or wrong API token"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cret")));
}

// The four addresses have no port, a port that is no number, a port above 65535 and an empty port.
// Listen is called directly, without a thread, because it has to return an error at once instead
// of serving.
TEST(ApiServerListen, RefusesAMalformedAddress) {
    auto server = NewApiServer();
    for (const char* address : {"localhost", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:"}) {
        auto r = server->Listen(address);
        ASSERT_FALSE(r) << address;
        EXPECT_THAT(r.error().text, HasSubstr("invalid listen address")) << address;
    }
}

}  // namespace
}  // namespace virerud::server
