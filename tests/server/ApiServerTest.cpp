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

// The lane behind the routes: each route's step as the test sets it; a step left unset succeeds
// with an empty result.
struct FakeApi final : LocalApi {
    // The steps run on the server's side while the test thread waits for the answer. Nothing
    // guards the functions themselves, so they are set before Start and left alone afterwards; a
    // step that must change its outcome reads a variable instead.
    std::function<Result<>(const SetGateStateRequest&)> setGateState;
    std::function<Result<>(const SetLprRequest&)> setLpr;
    std::function<Result<>(const SetNfcRequest&)> setNfc;
    std::function<Result<>(const NfcStatusRequest&)> setNfcStatus;
    // Gets the amounts already parsed beside the request, whose rate and fine are still texts.
    std::function<Result<>(const SetParkingRateRequest&, ParkingRateAmounts)> setParkingRate;
    std::function<Result<std::string>(const GetLogRequest&)> getLog;
    std::function<Result<>(const ResetTransactionRequest&)> resetTransaction;
    std::function<Result<>(const LockStateRequest&)> setLockState;
    std::function<Result<>()> restartService;
    std::function<Result<GatePositionState>()> getGateState;
    std::function<Result<std::string>(const FirmwareUpdateRequest&)> firmwareUpdate;
    std::function<Result<bool>()> isRollbackable;
    std::function<Result<RollbackVersions>()> rollback;
    std::function<Result<>(const CVLoopEventRequest&)> cvLoopEvent;
    std::function<Result<>(const CVLoopStateRequest&)> cvLoopState;
    // The number returned does not show in the answer: the tests return 1 and 2 and expect the
    // same success text.
    std::function<Result<std::int64_t>(const UpdatePropertyRequest&)> updateProperty;
    std::function<Result<>(const VehicleLockCheckRequest&)> vehicleLockCheck;
    std::function<Result<std::string>(const IntercomSignalingRequest&)> intercomSignaling;
    std::function<Result<VirerudVersions>()> getVirerudVersion;

    // R stands first because it cannot be deduced from the arguments and is named by each caller,
    // while F and A are deduced. An unset step gives R{}, a success holding an empty value: for
    // the gate state that is two empty strings, which the route answers as "position":"" and
    // "state":"".
    template <class R, class F, class... A>
    static R Step(const F& step, const A&... args) {
        if (step) return step(args...);
        return R{};
    }
    Result<> SetGateState(const SetGateStateRequest& r) override { return Step<Result<>>(setGateState, r); }
    Result<> SetLpr(const SetLprRequest& r) override { return Step<Result<>>(setLpr, r); }
    Result<> SetNfc(const SetNfcRequest& r) override { return Step<Result<>>(setNfc, r); }
    Result<> SetNfcStatus(const NfcStatusRequest& r) override { return Step<Result<>>(setNfcStatus, r); }
    Result<> SetParkingRate(const SetParkingRateRequest& r, ParkingRateAmounts a) override {
        return Step<Result<>>(setParkingRate, r, a);
    }
    Result<std::string> GetLog(const GetLogRequest& r) override { return Step<Result<std::string>>(getLog, r); }
    Result<> ResetTransaction(const ResetTransactionRequest& r) override { return Step<Result<>>(resetTransaction, r); }
    Result<> SetLockState(const LockStateRequest& r) override { return Step<Result<>>(setLockState, r); }
    Result<> RestartService() override { return Step<Result<>>(restartService); }
    Result<GatePositionState> GetGateState() override { return Step<Result<GatePositionState>>(getGateState); }
    Result<std::string> FirmwareUpdate(const FirmwareUpdateRequest& r) override {
        return Step<Result<std::string>>(firmwareUpdate, r);
    }
    Result<bool> IsRollbackable() override { return Step<Result<bool>>(isRollbackable); }
    Result<RollbackVersions> Rollback() override { return Step<Result<RollbackVersions>>(rollback); }
    Result<> CvLoopEvent(const CVLoopEventRequest& r) override { return Step<Result<>>(cvLoopEvent, r); }
    Result<> CvLoopState(const CVLoopStateRequest& r) override { return Step<Result<>>(cvLoopState, r); }
    Result<std::int64_t> UpdateProperty(const UpdatePropertyRequest& r) override {
        return Step<Result<std::int64_t>>(updateProperty, r);
    }
    Result<> VehicleLockCheck(const VehicleLockCheckRequest& r) override { return Step<Result<>>(vehicleLockCheck, r); }
    Result<std::string> IntercomSignaling(const IntercomSignalingRequest& r) override {
        return Step<Result<std::string>>(intercomSignaling, r);
    }
    Result<VirerudVersions> GetVirerudVersion() override { return Step<Result<VirerudVersions>>(getVirerudVersion); }
};

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = NewApiServer();
        // The server keeps using this very object: tests fill in its steps after this call, and
        // the routes still reach them.
        server->Serve(api);
    }

    // Starts serving on a free loopback port; the steps must be set before.
    void Start() {
        // Listen blocks until Stop, hence the thread of its own. Port 0 lets the system choose a
        // free port. The result is dropped here; a failed start shows as a server that is not
        // running once the wait below ends.
        serving = std::thread([this] { (void)server->Listen("127.0.0.1:0"); });
        // Waits at most 500 times 5 ms, about 2.5 s. Both conditions are needed, since the client
        // below is built from the bound port.
        for (int i = 0; i < 500 && !(server->IsRunning() && server->BoundPort() != 0); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(server->IsRunning());
        client = std::make_unique<httplib::Client>("127.0.0.1", server->BoundPort());
        // A route that hangs fails its test after 5 s.
        client->set_read_timeout(5, 0);
    }

    // SlotAnswerTest also calls this by hand between its servers, so it has to leave the fixture
    // ready for a new server and another Start. The client goes first, so that no connection of
    // its own is open when the server stops. The joinable check covers a test that ended before
    // Start.
    void TearDown() override {
        client.reset();
        server->Stop();
        if (serving.joinable()) serving.join();
    }

    // Builds the request by hand because the journal route is a GET with a body and some tests
    // need the Content-Type left out, which a null contentType does. The result is false only when
    // no HTTP answer came; a 404 or 500 still counts as a result.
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
        // Plain json would sort the keys, so the ordered type is what lets the tests compare field
        // order as text. Spacing is normalised by dump. A body that is not JSON makes parse throw,
        // which fails the test.
        return nlohmann::ordered_json::parse(r->body).dump();
    }

    // Declared before the server so that it is destroyed after it.
    FakeApi api;
    std::unique_ptr<ApiServer> server;
    std::unique_ptr<httplib::Client> client;
    std::thread serving;
};

// Every route whose answer depends on its slot: the answer with a failing slot, with a
// succeeding slot and with no slot at all.
struct SlotCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // Installs this route's step in the given lane; the flag picks whether it fails with "boom" or
    // succeeds.
    std::function<void(FakeApi&, bool fail)> fill;
    // This and the next two are compared as whole texts, so key order and every message are fixed
    // by them.
    const char* whenFailing;
    const char* whenSucceeding;
    const char* whenEmpty;
};

// GoogleTest finds this by argument lookup and prints the route name for a parameter, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// Shared by the steps that return no value. The text "boom" is what the failing answers in the
// table must carry.
Result<> Outcome(bool fail) {
    if (fail) return Fail("boom");
    return {};
}

// The answers differ most when nothing is behind the routes. Those up to and including ota still
// report success, with empty data where they have any. The cv_loop routes, check-vehicle-lock,
// signaling and virerud-version answer with an empty message and, where they carry a code, with 0.
// update-property answers 400 with a text of its own.
const SlotCase kSlotCases[] = {
    {"set_state", "POST", "/api/v1/gate/set_state", R"({"state":"open"})",
     [](FakeApi& a, bool f) { a.setGateState = [f](const SetGateStateRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_lpr", "POST", "/api/v1/gate/set_lpr", R"({"plate_number":"B1"})",
     [](FakeApi& a, bool f) { a.setLpr = [f](const SetLprRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_nfc", "POST", "/api/v1/gate/set_nfc", R"({"status":1})",
     [](FakeApi& a, bool f) { a.setNfc = [f](const SetNfcRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_nfc_status", "POST", "/api/v1/gate/set_nfc_status", R"({"status":1})",
     [](FakeApi& a, bool f) { a.setNfcStatus = [f](const NfcStatusRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_parking_rate", "POST", "/api/v1/gate/set_parking_rate", R"({"parking_rate":"1000"})",
     [](FakeApi& a, bool f) {
         // The flag is captured by value because the step runs long after fill has returned.
         a.setParkingRate = [f](const SetParkingRateRequest&, ParkingRateAmounts) { return Outcome(f); };
     },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"logger", "GET", "/api/v1/gate/logger",
     R"({"date_since":"2025-01-02","hour_since":"08:00","date_until":"2025-01-02","hour_until":"09:00:00","tag":"all"})",
     [](FakeApi& a, bool f) {
         // The return type is spelled out because the two returns have different types, an error
         // and a string, and a lambda cannot deduce a common one.
         a.getLog = [f](const GetLogRequest&) -> Result<std::string> {
             if (f) return Fail("boom");
             return std::string("line 1\nline 2\n");
         };
     },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success","data":"line 1\nline 2\n"})",
     R"({"status":true,"message":"success","data":""})"},
    {"reset_transaction", "POST", "/api/v1/gate/reset_transaction", R"({"gate_id":"G1"})",
     [](FakeApi& a, bool f) { a.resetTransaction = [f](const ResetTransactionRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"set_lock_state", "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})",
     [](FakeApi& a, bool f) { a.setLockState = [f](const LockStateRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"restart_service", "POST", "/api/v1/gate/restart_service", "",
     [](FakeApi& a, bool f) { a.restartService = [f] { return Outcome(f); }; },
     R"({"status":false,"message":"boom"})", R"({"status":true,"message":"success"})",
     R"({"status":true,"message":"success"})"},
    {"get_gate_state", "GET", "/api/v1/gate/get_gate_state", "",
     [](FakeApi& a, bool f) {
         a.getGateState = [f]() -> Result<GatePositionState> {
             if (f) return Fail("boom");
             // Position first, then lock state, as the succeeding answer shows.
             return GatePositionState{"closed", "unlock"};
         };
     },
     R"({"status":false,"message":"boom"})",
     R"({"status":true,"message":"success","position":"closed","state":"unlock"})",
     R"({"status":true,"message":"success","position":"","state":""})"},
    {"ota", "POST", "/api/v1/gate/ota", R"({"ota_url":"http://update.local/version.txt"})",
     [](FakeApi& a, bool f) {
         a.firmwareUpdate = [f](const FirmwareUpdateRequest&) -> Result<std::string> {
             if (f) return Fail("boom");
             // Only the version comes from the step. The change_log text is the same with and
             // without a lane.
             return std::string("1.32.0");
         };
     },
     R"({"status":false,"message":"boom"})",
     R"({"status":true,"message":"success","data":{"version":"1.32.0","change_log":"restart service to load the change log"}})",
     R"({"status":true,"message":"success","data":{"version":"","change_log":"restart service to load the change log"}})"},
    {"cv_loop_event", "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})",
     [](FakeApi& a, bool f) { a.cvLoopEvent = [f](const CVLoopEventRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"cv as loop1 event failed: boom"})",
     R"({"status":true,"message":"cv as loop1 event success"})", R"({"status":false,"message":""})"},
    {"cv_loop_state", "POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})",
     [](FakeApi& a, bool f) { a.cvLoopState = [f](const CVLoopStateRequest&) { return Outcome(f); }; },
     R"({"status":false,"message":"set cv loop state failed: boom"})",
     R"({"status":true,"message":"set cv loop state success"})", R"({"status":false,"message":""})"},
    {"update-property", "POST", "/api/v1/gate/update-property",
     R"({"type":"gate","location_id":7,"data":{"gate_id":"G1"}})",
     [](FakeApi& a, bool f) {
         a.updateProperty = [f](const UpdatePropertyRequest&) -> Result<std::int64_t> {
             if (f) return Fail("boom");
             // Converts to a successful result; the answer reports code 200 and leaves the number
             // out.
             return 1;
         };
     },
     R"({"status":false,"code":500,"message":"update property failed: boom"})",
     R"({"status":true,"code":200,"message":"Data berhasil disinkron"})",
     R"({"status":false,"code":400,"message":"Update property not implemented"})"},
    {"check-vehicle-lock", "POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})",
     [](FakeApi& a, bool f) { a.vehicleLockCheck = [f](const VehicleLockCheckRequest&) { return Outcome(f); }; },
     R"({"status":false,"code":500,"message":"vehicle lock check failed: boom"})",
     R"({"status":true,"code":200,"message":"Kendaraan terkunci"})", R"({"status":false,"code":0,"message":""})"},
    {"signaling", "POST", "/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})",
     [](FakeApi& a, bool f) {
         a.intercomSignaling = [f](const IntercomSignalingRequest&) -> Result<std::string> {
             if (f) return Fail("boom");
             // Reaches the peer unchanged as the "sdp" field. On failure that field stays in the
             // answer but is empty, and the code is 500 inside a body sent with HTTP 200.
             return std::string("YW5zd2Vy");
         };
     },
     R"({"sdp":"","code":500,"message":"Internal Server Error: boom"})",
     R"({"sdp":"YW5zd2Vy","code":200,"message":"Local Success Connect to Virerud"})",
     R"({"sdp":"","code":0,"message":""})"},
    {"virerud-version", "GET", "/api/v1/gate/virerud-version", "",
     [](FakeApi& a, bool f) {
         a.getVirerudVersion = [f]() -> Result<VirerudVersions> {
             if (f) return Fail("boom");
             // Six values in the order of the keys under "data". On failure every key is still
             // there with an empty text, so the shape of the answer does not change.
             return VirerudVersions{"G1", "Mall", "1.31.0-orlo", "1.32.0", "2.0.0", "2.1.0"};
         };
     },
     R"({"status":false,"code":500,"message":"get virerud version failed: boom","data":{"gate":"","location":"","virerud_version":"","ota_virerud_version":"","fe_version":"","ota_fe_version":""}})",
     R"({"status":true,"code":200,"message":"get virerud version success","data":{"gate":"G1","location":"Mall","virerud_version":"1.31.0-orlo","ota_virerud_version":"1.32.0","fe_version":"2.0.0","ota_fe_version":"2.1.0"}})",
     R"({"status":false,"code":0,"message":"","data":{"gate":"","location":"","virerud_version":"","ota_virerud_version":"","fe_version":"","ota_fe_version":""}})"},
};

class SlotAnswerTest : public ApiServerTest, public ::testing::WithParamInterface<SlotCase> {};

// Runs one route through three servers in turn: a failing step, a succeeding one and no lane. The
// HTTP status is 200 each time, even where the body says "code":500, so a peer has to read the
// body to learn the outcome.
TEST_P(SlotAnswerTest, AnswersFollowTheSlotOutcomeWithHttp200) {
    const SlotCase& c = GetParam();
    // Set before Start, as the step must not change while the server is running.
    c.fill(api, true);
    Start();
    auto failing = Send(c.method, c.path, c.body);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 200);
    EXPECT_THAT(failing->get_header_value("Content-Type"), HasSubstr("application/json"));
    EXPECT_EQ(Json(failing), c.whenFailing);

    // A fresh server for the other two outcomes: the steps are set before serving starts.
    TearDown();
    // A separate lane for the second server. That server is stopped and replaced below, before
    // this local goes out of scope.
    FakeApi succeedingApi;
    c.fill(succeedingApi, false);
    server = NewApiServer();
    server->Serve(succeedingApi);
    Start();
    auto succeeding = Send(c.method, c.path, c.body);
    ASSERT_TRUE(succeeding);
    EXPECT_EQ(succeeding->status, 200);
    EXPECT_EQ(Json(succeeding), c.whenSucceeding);

    // Nothing behind the routes.
    TearDown();
    // Serve is not called on this one, which is what leaves the routes without a lane.
    server = NewApiServer();
    Start();
    auto empty = Send(c.method, c.path, c.body);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(Json(empty), c.whenEmpty);
}

INSTANTIATE_TEST_SUITE_P(Routes, SlotAnswerTest, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<SlotCase>& p) {
                             std::string n = p.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "check-vehicle-lock" becomes
                             // "check_vehicle_lock".
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

TEST_F(ApiServerTest, FixedAnswers) {
    // Replaces the server that SetUp tied to the lane.
    server = NewApiServer();  // nothing behind the routes
    Start();
    auto ping = Send("GET", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json(ping), R"({"status":true,"message":"success"})");

    // Version and change log come from the program itself, so they are answered without a lane.
    // The expected text has to be changed along with each release.
    auto version = Send("GET", "/api/v1/gate/version", "", nullptr);
    ASSERT_TRUE(version);
    EXPECT_EQ(Json(version),
              R"({"status":true,"message":"success","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction"}})");

    // With no lane to ask, the answer is "NOT rollbackable", yet the data still names the current
    // and the earlier version.
    auto rollbackable = Send("GET", "/api/v1/gate/is-rollbackable", "", nullptr);
    ASSERT_TRUE(rollbackable);
    EXPECT_EQ(Json(rollbackable),
              R"({"status":false,"message":"the virerud firmware is NOT rollbackable, you have to rollback manually","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction","rollback_version":"1.30.0","rollback_change_log":"Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction"}})");

    // The last key is "rolback_change_log" here and "rollback_change_log" in the answer above. The
    // comparison is on the whole text, so both spellings are held in place for the peers that read
    // them.
    auto rollback = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(rollback);
    EXPECT_EQ(Json(rollback),
              R"({"status":false,"message":"rollback failed. the app version is not changed. please check the firmware version to check the firmware version anf change logs","data":{"version":"1.31.0-orlo","change_log":"Add message on UI and ticket for ORLO transaction","rollback_version":"1.30.0","rolback_change_log":"Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction"}})");
}

TEST_F(ApiServerTest, RollbackAnswersFollowTheSlot) {
    // Atomic because the test thread changes it while the step reads it from the server's side.
    // Changing the flag keeps the installed step itself untouched.
    std::atomic<bool> fail{true};
    api.isRollbackable = []() -> Result<bool> { return true; };
    api.rollback = [&]() -> Result<RollbackVersions> {
        if (fail) return Fail("no backup file");
        return RollbackVersions{"1.30.0", "x"};
    };
    Start();
    auto rollbackable = Send("GET", "/api/v1/gate/is-rollbackable", "", nullptr);
    ASSERT_TRUE(rollbackable);
    // Single keys are looked up here, so the order of the fields does not matter and plain json
    // will do.
    auto j = nlohmann::json::parse(rollbackable->body);
    EXPECT_EQ(j["status"], true);
    EXPECT_EQ(j["message"], "the virerud firmware is rollbackable");

    auto failed = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(failed);
    j = nlohmann::json::parse(failed->body);
    EXPECT_EQ(j["status"], false);
    // The step's error text is appended to the fixed sentence, so the peer learns why nothing
    // changed.
    EXPECT_EQ(j["message"], "rollback failed. the app version is not changed. error due to: no backup file");

    // No request is under way at this point, so the next one is sure to see the new outcome.
    fail = false;
    auto done = Send("POST", "/api/v1/gate/rollback", "", nullptr);
    ASSERT_TRUE(done);
    j = nlohmann::json::parse(done->body);
    EXPECT_EQ(j["status"], true);
    EXPECT_EQ(j["message"], "rollback successed. restart the app to complete the process");
}

TEST_F(ApiServerTest, SetStatePassesEveryField) {
    std::vector<std::string> got;
    api.setGateState = [&](const SetGateStateRequest& r) {
        // Copies the fields out in a fixed order, the three image names last. The request belongs
        // to the call, so nothing of it is kept by reference.
        got = {r.State,      r.Reason,           r.PlateNumber,   r.InDate,    r.OutDate,
               r.MemberName, r.Image.LicensePlate, r.Image.Vehicle, r.Image.Face};
        return Result<>{};
    };
    Start();
    ::testing::internal::CaptureStdout();
    auto r = Send("POST", "/api/v1/gate/set_state",
                  R"({"state":"open","reason":"cash","plate_number":"B 1","in_date":"2025-01-01 08:00:00",
                      "out_date":"2025-01-01 09:00:00","member_name":"Ani",
                      "image":{"license_plate":"lp.jpg","vehicle":"vh.jpg","face":"fc.jpg"}})");
    // Taken after the answer has arrived, so the lines the route prints while handling the request
    // are in it.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_THAT(got, ::testing::ElementsAre("open", "cash", "B 1", "2025-01-01 08:00:00", "2025-01-01 09:00:00",
                                            "Ani", "lp.jpg", "vh.jpg", "fc.jpg"));
    // The request is logged as its bare values in braces, separated by spaces and without field
    // names; the image is a nested pair of braces.
    EXPECT_THAT(out, HasSubstr("Gate State: {open cash B 1 2025-01-01 08:00:00 2025-01-01 09:00:00 Ani "
                               "{lp.jpg vh.jpg fc.jpg}}"));
    EXPECT_THAT(out, HasSubstr("open gate success"));
}

// The three numbers act as flags: 0.5 counts as true, 0 and -1 as false. The 0.5 matters, since a
// conversion to an integer on the way would turn it into 0.
TEST_F(ApiServerTest, LprNumbersAreTrueOnlyAboveZero) {
    std::vector<bool> got;
    api.setLpr = [&](const SetLprRequest& r) {
        EXPECT_EQ(r.TransactionID, "T1");
        EXPECT_EQ(r.PlateNumber, "B1");
        EXPECT_EQ(r.LprData, "raw");
        // Read through the request's own methods, so the rule under test is theirs and not the
        // lane's.
        got = {r.PlateDetected(), r.Member(), r.Membership()};
        return Result<>{};
    };
    Start();
    auto r = Send("POST", "/api/v1/gate/set_lpr",
                  R"({"transaction_id":"T1","plate_number":"B1","lpr_data":"raw","lpr_detected":0.5,"is_member":0,"is_membership":-1})");
    ASSERT_TRUE(r);
    EXPECT_THAT(got, ::testing::ElementsAre(true, false, false));
}

TEST_F(ApiServerTest, ParkingRateTextsAreTruncatedAndGarbageIsRefused) {
    // Fractions are cut off, not rounded: "12500.9" gives 12500 and "0.5" gives 0. An empty text
    // is a valid 0, while a sign below zero, a space on either side, "nan", "inf" and an
    // overflowing number are refused. The top is 4294967295, and it holds for rate and fine
    // together: 4294967295 alone passes, but with a fine of 1 it does not.
    struct Case {
        const char* rate;
        const char* fine;
        // The refused rows leave the two amounts below at zero; they are not read.
        bool accepted;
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
    // Filled by the step, so it holds exactly the amounts that got through.
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    std::string lastQris;
    bool lastGenerate = false;
    api.setParkingRate = [&](const SetParkingRateRequest& r, ParkingRateAmounts amounts) {
        got.emplace_back(amounts.Rate, amounts.Fine);
        lastQris = r.QrisValue;
        lastGenerate = r.GenerateQris;
        return Result<>{};
    };
    Start();
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
    for (const Case& c : cases) {
        // The amounts travel as JSON texts, not numbers, which is why they need parsing at all.
        nlohmann::json body = {{"parking_rate", c.rate}, {"amount_fine", c.fine}, {"qris_value", "Q"},
                               {"generate_qris", true}};
        auto r = Send("POST", "/api/v1/gate/set_parking_rate", body.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const auto answer = nlohmann::json::parse(r->body);
        // HTTP stays at 200 for a refused amount; the refusal is in the status field and in a
        // message containing "invalid ".
        EXPECT_EQ(answer["status"], c.accepted) << c.rate << " / " << c.fine;
        if (c.accepted) {
            want.emplace_back(c.wantRate, c.wantFine);
        } else {
            EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("invalid ")) << c.rate << " / " << c.fine;
        }
    }
    // Comparing the whole lists at the end also proves the negative: a refused row that reached
    // the step would leave an extra pair in got.
    EXPECT_EQ(got, want);
    EXPECT_EQ(lastQris, "Q");
    EXPECT_TRUE(lastGenerate);
}

TEST_F(ApiServerTest, UnparsableBodiesAreFrameworkErrors) {
    Start();
    // An empty body with a JSON content type counts as a parse error on a route that reads one.
    // restart_service, which the table above calls with an empty body, accepts it.
    auto empty = Send("POST", "/api/v1/gate/set_state", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 500);
    EXPECT_THAT(empty->body, HasSubstr("parse error"));

    auto malformed = Send("POST", "/api/v1/gate/set_lpr", "{\"plate_number\":");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 500);
    EXPECT_THAT(malformed->body, HasSubstr("parse error"));

    // The body is good JSON, but without a content type it is turned down with 422, not with the
    // 500 of a parse error.
    auto noType = Send("POST", "/api/v1/gate/set_state", R"({"state":"open"})", nullptr);
    ASSERT_TRUE(noType);
    EXPECT_EQ(noType->status, 422);
    EXPECT_EQ(noType->body, "Unprocessable Entity");

    // The same 422 for a form, so a peer has to label its body as JSON.
    auto formType = Send("POST", "/api/v1/gate/set_nfc", "status=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(formType);
    EXPECT_EQ(formType->status, 422);
}

// A value of the wrong JSON type never reaches a slot and never brings the server down: it is a
// decoding error, answered the way each route answers its decoding errors.
TEST_F(ApiServerTest, WrongJsonTypesAreDecodingErrors) {
    // One counter for all the steps below: the test needs to know that none ran, not which one
    // did. Atomic, as it is raised from the server's side.
    std::atomic<int> slotCalls{0};
    api.setGateState = [&](const SetGateStateRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.setNfc = [&](const SetNfcRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.setLpr = [&](const SetLprRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.updateProperty = [&](const UpdatePropertyRequest&) -> Result<std::int64_t> {
        ++slotCalls;
        return 0;
    };
    api.vehicleLockCheck = [&](const VehicleLockCheckRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.cvLoopState = [&](const CVLoopStateRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.cvLoopEvent = [&](const CVLoopEventRequest&) {
        ++slotCalls;
        return Result<>{};
    };
    api.intercomSignaling = [&](const IntercomSignalingRequest&) -> Result<std::string> {
        ++slotCalls;
        return std::string();
    };
    Start();
    // Routes fall into two groups. Some let the decoding error become an HTTP 500 in plain text,
    // others catch it and answer 200 with the failure in their own JSON form.
    struct Case {
        const char* path;
        const char* body;
        int httpStatus;
        const char* answerPrefix;  // the start of the JSON answer, empty for plain-text errors
    };
    // Besides plainly wrong types the rows cover near misses: 1.5 and 18446744073709551615 are
    // numbers, but the first is no integer and the second is above the signed 64-bit range. In
    // update-property even ads_width has to be a text, so the number 1237 is refused.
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
        // Only the start is compared, because the rest of the message carries the decoder's own
        // wording.
        if (*c.answerPrefix) {
            EXPECT_THAT(r->body, ::testing::StartsWith(c.answerPrefix)) << c.body;
        }
    }
    EXPECT_EQ(slotCalls.load(), 0);
    // Shows that the server is still answering after every bad body.
    auto ping = Send("GET", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

TEST_F(ApiServerTest, NullAndMissingValuesKeepTheirZeroValue) {
    // Both variables start with values the request cannot leave behind by accident, so 0 and ""
    // prove that the step ran and saw them.
    std::int64_t status = -1;
    std::string raw = "unset";
    api.setNfc = [&](const SetNfcRequest& r) {
        status = r.Status;
        raw = r.Raw;
        return Result<>{};
    };
    Start();
    // Covers three things at once: "raw" is null, "status" is missing and "unknown" belongs to no
    // field. None of them is an error.
    auto r = Send("POST", "/api/v1/gate/set_nfc", R"({"raw":null,"unknown":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(raw, "");
}

TEST_F(ApiServerTest, PathsIgnoreLetterCaseAndATrailingSlash) {
    // Counts the calls to show that each spelling reaches the step itself, not merely some route
    // that answers 200.
    std::atomic<int> calls{0};
    api.vehicleLockCheck = [&](const VehicleLockCheckRequest&) {
        ++calls;
        return Result<>{};
    };
    Start();
    for (const char* path : {"/api/v1/gate/check-vehicle-lock", "/API/V1/GATE/CHECK-VEHICLE-LOCK/",
                             "/Api/v1/Gate/Check-Vehicle-Lock/"}) {
        // With is_lock false the success text is "Kendaraan tidak terkunci"; the table above has
        // the one for true.
        auto r = Send("POST", path, R"({"is_lock":false})");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(Json(r), R"({"status":true,"code":200,"message":"Kendaraan tidak terkunci"})") << path;
    }
    EXPECT_EQ(calls.load(), 3);

    auto ping = Send("GET", "/API/V1/GATE/PING/", "", nullptr);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);

    // Extra letters after a known route give 404, so a path has to match to its end and a prefix
    // is not enough.
    auto unknown = Send("GET", "/api/v1/gate/check-vehicle-lock-x", "", nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // A known path with the wrong method is also a 404, not a 405, in both directions.
    auto wrongMethod = Send("GET", "/api/v1/gate/set_state", R"({"state":"open"})");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 404);
    auto postToGet = Send("POST", "/api/v1/gate/ping", "", nullptr);
    ASSERT_TRUE(postToGet);
    EXPECT_EQ(postToGet->status, 404);
}

TEST_F(ApiServerTest, JournalRouteReadsItsJsonBodyAndRefusesMalformedTimes) {
    std::vector<std::string> got;
    std::atomic<int> calls{0};
    api.getLog = [&](const GetLogRequest& r) -> Result<std::string> {
        ++calls;
        got = {r.DateSince, r.HourSince, r.DateUntil, r.HourUntil, r.Tag};
        return std::string("x");
    };
    Start();
    // The values arrive as a JSON body on a GET. An hour of one digit, seconds left out and a tag
    // of one space are all accepted, and the step gets them exactly as written.
    auto ok = Send("GET", "/api/v1/gate/logger",
                   R"({"date_since":"2025-01-02","hour_since":"8:00","date_until":"2025-01-03","hour_until":"09:30:00","tag":" "})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json(ok), R"({"status":true,"message":"success","data":"x"})");
    EXPECT_THAT(got, ::testing::ElementsAre("2025-01-02", "8:00", "2025-01-03", "09:30:00", " "));

    struct Case {
        const char* body;
        const char* message;
    };
    // Each row spoils one field: an option in place of a date, an option after a good date, a word
    // in place of an hour, and a tag with a semicolon. The message names the field and the
    // expected form.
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
        // Building the expected answer through the JSON type takes care of the quotes inside the
        // messages.
        EXPECT_EQ(Json(r), nlohmann::ordered_json({{"status", false}, {"message", c.message}}).dump());
    }
    // The single call is the accepted one at the top; the refused rows stopped before the step.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ApiServerTest, FirmwareUpdateAcceptsOnlyWebAddresses) {
    std::atomic<int> calls{0};
    api.firmwareUpdate = [&](const FirmwareUpdateRequest&) -> Result<std::string> {
        ++calls;
        return std::string("1.32.0");
    };
    Start();
    // A local file, nothing at all, another scheme, and a web scheme with no host behind it.
    for (const char* url : {"file:///etc/shadow", "", "ftp://x/v.txt", "http://"}) {
        auto r = Send("POST", "/api/v1/gate/ota", nlohmann::json({{"ota_url", url}}).dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(Json(r), R"({"status":false,"message":"invalid ota_url: expected an http:// or https:// address"})")
            << url;
    }
    // Checked before the good address is sent, so that the count of 1 below can come from that
    // request alone.
    EXPECT_EQ(calls.load(), 0);
    auto r = Send("POST", "/api/v1/gate/ota", R"({"ota_url":"https://update.local/virerud/version.txt"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ApiServerTest, UpdatePropertyHandsOverTheLocationAndOnlyThePresentFields) {
    std::int64_t location = 0;
    // Its fields can be unset, which is how the step tells a value that was sent from one that was
    // not.
    GatePropertyUpdate update;
    api.updateProperty = [&](const UpdatePropertyRequest& r) -> Result<std::int64_t> {
        location = r.LocationID;
        update = r.Data;
        return 2;
    };
    Start();
    ::testing::internal::CaptureStdout();
    // "relay_open_duration" is sent as null and most other fields are not sent at all; both have
    // to arrive as unset, so that an update does not touch them.
    auto r = Send("POST", "/api/v1/gate/update-property",
                  R"({"type":"gate","location_id":12,"data":{"gate_id":"G1","ads_width":"1237","relay_open_duration":null,"pinout_relay5":"21"}})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(Json(r), R"({"status":true,"code":200,"message":"Data berhasil disinkron"})");
    EXPECT_EQ(location, 12);
    EXPECT_EQ(update.GateID, "G1");
    EXPECT_EQ(update.AdsWidth, "1237");
    // The field is called Relay5 here and "pinout_relay5" in the JSON.
    EXPECT_EQ(update.Relay5, "21");
    EXPECT_FALSE(update.RelayOpenDuration.has_value());
    EXPECT_FALSE(update.BaseUrl.has_value());
    // The log line is written from the decoded request, not from the raw body, so the null field
    // is gone from it.
    EXPECT_THAT(out, HasSubstr(R"(update property request: {"type":"gate","location_id":12,"data":{"gate_id":"G1","ads_width":"1237","pinout_relay5":"21"}})"));
}

TEST_F(ApiServerTest, CvLoopRoutesLogAndPassTheirValues) {
    std::vector<std::string> event;
    // Starts as the exact opposite of the values sent, so both halves have to be written for the
    // check to pass.
    std::pair<bool, bool> state{false, true};
    api.cvLoopEvent = [&](const CVLoopEventRequest& r) {
        event = {r.LoopStatus, r.LoopType};
        return Result<>{};
    };
    api.cvLoopState = [&](const CVLoopStateRequest& r) {
        state = {r.Loop1State, r.Loop2State};
        return Result<>{};
    };
    Start();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"rise","loop_type":"loop2"})"));
    ASSERT_TRUE(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(event, ::testing::ElementsAre("rise", "loop2"));
    EXPECT_EQ(state, std::make_pair(true, false));
    // Both routes log under the same words; only the values in braces tell them apart: two texts
    // for an event, two booleans for a state.
    EXPECT_THAT(out, HasSubstr("cv as loop request: {rise loop2}"));
    EXPECT_THAT(out, HasSubstr("cv as loop request: {true false}"));
}

TEST_F(ApiServerTest, ASlowSlotDoesNotHoldBackOtherRequests) {
    std::promise<void> release;
    // Shared because the step is stored in a std::function, which needs a copyable callable, and a
    // plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    api.intercomSignaling = [released](const IntercomSignalingRequest&) -> Result<std::string> {
        // Holds the request open until the test lets it go, so "slow" here does not depend on any
        // timing.
        released.wait();
        return std::string("YW5zd2Vy");
    };
    Start();
    // Uses a client of its own on its own thread, as this call does not return until the release.
    // The port is read on the test thread when the lambda is made.
    auto slow = std::async(std::launch::async, [port = server->BoundPort()] {
        httplib::Client c("127.0.0.1", port);
        // Longer than the other clients' limit, because this request has to outlast all twelve
        // pings.
        c.set_read_timeout(10, 0);
        return c.Post("/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})", "application/json");
    });
    // Many more connections than a fixed worker pool would hold, each answered while the slow
    // one is still open.
    std::vector<std::unique_ptr<httplib::Client>> others;
    for (int i = 0; i < 12; ++i) {
        others.push_back(std::make_unique<httplib::Client>("127.0.0.1", server->BoundPort()));
        // The clients stay in the vector with their connections kept alive, so the number held
        // open grows with each round.
        others.back()->set_keep_alive(true);
        // A ping stuck behind the slow request would run into this limit and fail its round.
        others.back()->set_read_timeout(2, 0);
        auto r = others.back()->Get("/api/v1/gate/ping");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
    // Comes after all the pings, which proves that they were answered while the step was still
    // waiting.
    release.set_value();
    auto answer = slow.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["sdp"], "YW5zd2Vy");
}

TEST(BearerToken, MatchesOnlyTheWholeTokenAfterTheScheme) {
    struct Case {
        const char* header;
        bool match;
    };
    // The scheme may be in either letter case, the token may not. One letter less, a trailing
    // space, another scheme or a missing space after "Bearer" each make the match fail.
    const Case cases[] = {{"Bearer s3cret", true},   {"bearer s3cret", true},   {"Bearer s3cre", false},
                          {"Bearer s3cret ", false}, {"Bearer S3CRET", false},  {"Basic s3cret", false},
                          {"s3cret", false},         {"Bearer ", false},        {"", false},
                          {"Bearers3cret", false}};
    for (const Case& c : cases) EXPECT_EQ(BearerTokenMatches(c.header, "s3cret"), c.match) << c.header;
    EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));  // an empty token never admits
}

TEST_F(ApiServerTest, WithATokenEveryRouteButPingNeedsIt) {
    int opened = 0;
    api.setGateState = [&](const SetGateStateRequest&) {
        ++opened;
        return Result<>{};
    };
    // Stands in for the journal text, so that the accepted request below can be told from an empty
    // answer.
    std::string extract = "journal";
    api.getLog = [&](const GetLogRequest&) -> Result<std::string> { return extract; };
    // Set before Start, so the first request already needs the token.
    server->SetApiToken("s3cret");
    Start();
    ::testing::internal::CaptureStdout();

    // Send has no way to add an Authorization header, so this variant does it; a null value leaves
    // the header out.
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
    // The cast gives all three elements one type. A bare nullptr next to string literals would
    // leave the loop without a type to deduce.
    for (const char* refused : {static_cast<const char*>(nullptr), "Bearer wrong", "Basic s3cret"}) {
        auto r = send("POST", "/api/v1/gate/set_state", open, refused);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(Json(r), R"({"status":false,"message":"unauthorized"})");
        // Mixed letter case and a trailing slash still lead to the journal route, so the token
        // check has to hold for such spellings too.
        auto log = send("GET", "/API/v1/gate/logger/", journal, refused);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->status, 401);
    }
    // A refusal has to come before the step: a 401 sent after the gate had moved would be no use.
    EXPECT_EQ(opened, 0);

    auto ok = send("POST", "/api/v1/gate/set_state", open, "Bearer s3cret");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json(ok), R"({"status":true,"message":"success"})");
    EXPECT_EQ(opened, 1);
    auto log = send("GET", "/api/v1/gate/logger", journal, "Bearer s3cret");
    ASSERT_TRUE(log);
    EXPECT_EQ(nlohmann::json::parse(log->body)["data"], "journal");
    // Ping stays open without a header in either spelling, so the exemption follows the same path
    // rules as the routes.
    for (const char* path : {"/api/v1/gate/ping", "/API/V1/GATE/PING/"}) {
        auto ping = send("GET", path, "", nullptr);
        ASSERT_TRUE(ping) << path;
        EXPECT_EQ(ping->status, 200) << path;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("missing or wrong API token"));
    // One refused request did carry the right token under the wrong scheme, so this also shows
    // that the received header is not copied into the log.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cret")));
}

TEST(ApiServerListen, RefusesAMalformedAddress) {
    auto server = NewApiServer();
    // No port at all, a service name, a number above 65535 and an empty port. Each fails at once,
    // so Listen can be called here without a thread.
    for (const char* address : {"localhost", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:"}) {
        auto r = server->Listen(address);
        ASSERT_FALSE(r) << address;
        EXPECT_THAT(r.error().text, HasSubstr("invalid listen address")) << address;
    }
}

}  // namespace
}  // namespace virerud::server
