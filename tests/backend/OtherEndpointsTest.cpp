// QRIS, cancellation, member notification, passage, tracking, bridge logs and the main engine.

#include "backend/ApiMainEngine.hpp"
#include "backend/ClientFixture.hpp"

using namespace virerud;
using namespace virerud::backend;
using namespace virerud::testing;

namespace {

// Runs the remaining client calls, and the separate main engine client, against fake servers and
// checks the result, the bytes sent and the log lines. CodeAnswer builds the usual reply, where
// the "code" inside the body decides the outcome rather than the HTTP status, and Field reads back
// one value of a form the server received. Within a test, a new Reply on the same route changes
// the answer for the next call, so the order of Reply and call matters. Null data is left out of
// the reply altogether.
std::string CodeAnswer(int code, const Json& data) {
    Json a{{"code", code}, {"status", 1}, {"message", "msg"}};
    if (!data.is_null()) a["data"] = data;
    return a.dump();
}

// Returns a marker instead of an empty string when the key is missing, so a field sent empty can
// be told from one not sent. With repeated keys the first one wins.
std::string Field(const SeenRequest& r, const std::string& key) {
    for (auto& [k, v] : DecodeForm(r.body))
        if (k == key) return v;
    return "<absent>";
}

}  // namespace

TEST_F(ClientFixture, GenerateQrisAnswers) {
    auto client = Make();
    struct Case {
        int code;
        Json data;
        std::string qris, error;
    };
    // Code 200 alone is not enough. Without data the error is the code itself, "200"; with data
    // but no string under qris_value it is the "nill" text. Code 615 fails although a usable value
    // is present.
    for (const auto& c : std::vector<Case>{{200, {{"qris_value", "000201QR"}}, "000201QR", ""},
                                           {200, nullptr, "", "200"},
                                           {200, {{"other", 1}}, "", "qris value is nill"},
                                           {200, {{"qris_value", 7}}, "", "qris value is nill"},
                                           {615, {{"qris_value", "Q"}}, "", "615"}}) {
        backend.Reply("POST", "/api/v2/gate/generate-qris", 200, CodeAnswer(c.code, c.data));
        auto r = client->GenerateQRIS("TRX1", "G1", "2025-01-02 03:04:05");
        EXPECT_EQ(r.value_or(""), c.qris) << c.data.dump();
        EXPECT_EQ(r ? "" : r.error().text, c.error);
    }
    // The form is compared as text, so field order and escaping both count: names are in
    // alphabetical order, the space in the date becomes "+" and each colon "%3A".
    EXPECT_EQ(backend.Requests("/api/v2/gate/generate-qris").at(0).body,
              "date=2025-01-02+03%3A04%3A05&gate_id=G1&source=VIRERUD&transaction_id=TRX1");
    EXPECT_TRUE(log.Contains("Data is nill"));
    EXPECT_TRUE(log.Contains("generate QRIS latency: "));
}

TEST_F(ClientFixture, CheckXenditStatusCodes) {
    auto client = Make();
    struct Case {
        int code;
        bool error;
    };
    // 404 is a valid answer here, not an error; 402 is one.
    for (const auto& c : std::vector<Case>{{200, false}, {404, false}, {402, true}}) {
        backend.Reply("POST", "/api/v2/gate/check-xendit-status", 200, CodeAnswer(c.code, nullptr));
        auto r = client->CheckXenditStatus("TRX1");
        // The result carries a value next to its error, so the code can be read even when the call
        // fails: 402 gives both value 402 and error text "402".
        EXPECT_EQ(r.value, c.code);
        EXPECT_EQ(!r.ok(), c.error) << c.code;
        if (c.error) {
            EXPECT_EQ(r.error->text, std::to_string(c.code));
        }
    }
    EXPECT_EQ(backend.Requests("/api/v2/gate/check-xendit-status").at(0).body, "source=VIRERUD&transaction_id=TRX1");
    // A boolean is not taken as a number: decoding fails and the value stays 0 instead of becoming
    // 1.
    backend.Reply("POST", "/api/v2/gate/check-xendit-status", 200, R"({"code":true})");
    auto bad = client->CheckXenditStatus("TRX1");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.value, 0);
    EXPECT_TRUE(log.Contains("Check xendit status failed: "));
    EXPECT_TRUE(log.Contains("Check xendit status: msg"));
}

TEST_F(ClientFixture, CancelMemberLockResponseAndTracking) {
    auto client = Make();
    client->SetTrackingCode("CURRENT");
    // Cancelling needs a data member in the answer: code 200 without it is refused, while the
    // empty object in the next reply is enough.
    backend.Reply("POST", "/api/v2/gate/delete-transaction", 200, CodeAnswer(200, nullptr));
    auto cancel = client->CancelGateIn({"TRX1", "G1"});
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().text, "data is nil");
    backend.Reply("POST", "/api/v2/gate/delete-transaction", 200, CodeAnswer(200, Json::object()));
    EXPECT_TRUE(client->CancelGateIn({"TRX1", "G1"}));

    // The HTTP status is 200 here and the 500 is in the body, which is enough to make the call
    // fail.
    backend.Reply("POST", "/api/v2/trigger-member-notification", 200, CodeAnswer(500, nullptr));
    auto lock = client->MemberLock("TRX1", "d");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text, "500");

    backend.Reply("POST", "/api/v2/gate/out/response", 500, CodeAnswer(200, nullptr));
    EXPECT_TRUE(client->GateResponse("out", "TRX1"));  // HTTP status is not looked at
    const auto resp = backend.Requests("/api/v2/gate/out/response").at(0);
    EXPECT_EQ(Field(resp, "id"), "TRX1");
    // The date comes from the clock at the time of the call, so the test checks that it parses,
    // not what it says.
    EXPECT_TRUE(ParseTimeStr(Field(resp, "date")));
    EXPECT_FALSE(client->GateResponse("in/../x", "TRX1"));
    // Both spellings are added up, since the server may record the path escaped or decoded. A sum
    // of 1 shows that the type stayed in its own place and "in/.." was not folded away, which
    // would have led to /api/v2/gate/x/response.
    EXPECT_EQ(backend.Count("/api/v2/gate/in%2F..%2Fx/response") + backend.Count("/api/v2/gate/in/../x/response"), 1u);

    backend.Reply("POST", "/api/v2/gate/log/tracking", 200, CodeAnswer(200, nullptr));
    // With the current code cleared, the code passed to the call must still be the one sent.
    client->SetTrackingCode("");
    ASSERT_TRUE(client->LifeCycleTracking("", "G1", "12G1xyz", "5", "duration: 1 menit, anomaly: false"));
    const auto track = backend.Requests("/api/v2/gate/log/tracking").at(0);
    EXPECT_EQ(Field(track, "tracking_code"), "12G1xyz");
    // Empty but present: Field would give "<absent>" if the client had dropped the field.
    EXPECT_EQ(Field(track, "tracking_id"), "");
    EXPECT_EQ(Field(track, "order"), "5");
    EXPECT_EQ(Field(track, "description"), "duration: 1 menit, anomaly: false");
    for (const std::string line : {"cancel gate in success", "Member Lock err code 500", "Gate Response success",
                                   "Life Cycle Tracking success"})
        EXPECT_TRUE(log.Contains(line)) << line;
}

TEST_F(ClientFixture, SendLogToTheBridge) {
    auto client = Make();
    // Counted after Make, so lines written while the client is set up do not matter. The same
    // count at the end shows that SendLog reports failures through its result and logs nothing
    // itself.
    const std::size_t linesBefore = log.Lines().size();
    auto empty = client->SendLog("G1", Json::array({{{"cpu", 12}}}));
    ASSERT_FALSE(empty);
    // Searching backwards from position 0 can match just at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(empty.error().text.rfind("error creating request: ", 0), 0u) << empty.error().text;
    EXPECT_EQ(log.Lines().size(), linesBefore);

    client->SetBridgeBaseUrl(backend.url());
    backend.Reply("POST", "/api/gate_log", 200, R"({"status":true,"message":"stored"})");
    ASSERT_TRUE(client->SendLog("G1", Json::array({{{"cpu", 12}}})));
    const auto sent = backend.Requests("/api/gate_log").at(0);
    // Compared as text: "gate" must come before "data", the opposite of alphabetical order.
    EXPECT_EQ(sent.body, R"({"gate":"G1","data":[{"cpu":12}]})");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-1");

    // The bridge's status is a boolean, so the number 1 is a decoding error here, although it is
    // the success value in the gate list.
    backend.Reply("POST", "/api/gate_log", 200, R"({"status":1})");
    auto bad = client->SendLog("G1", Json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("error decoding response JSON: ", 0), 0u);
    // The byte 0xFF is not valid UTF-8, so turning the data into JSON text fails, which has its
    // own prefix.
    auto invalid = client->SendLog("G1", Json::array({"\xFF"}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text.rfind("error marshaling data: ", 0), 0u);
    // A well-formed address with no listener gets past creating the request and fails on sending,
    // unlike the unset address at the top.
    client->SetBridgeBaseUrl("http://127.0.0.1:" + std::to_string(ClosedPort()));
    EXPECT_EQ(client->SendLog("G1", Json::array()).error().text.rfind("error sending request: ", 0), 0u);
    EXPECT_EQ(log.Lines().size(), linesBefore);
}

TEST(Feature, IsEnabledNeedsBoth) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_TRUE((Feature{"NFC", "", true, true}.IsEnabled()));
    EXPECT_FALSE((Feature{"NFC", "", true, false}.IsEnabled()));
    EXPECT_FALSE((Feature{"NFC", "", false, true}.IsEnabled()));
}

TEST(MainEngine, PackageCheck) {
    FakeBackend engine;
    TestLog log;
    // The second feature spells its keys "Code" and "FEATURE_ACTIVE" and is still expected to be
    // read, so key matching must ignore case. The first is enabled but not active, so IsEnabled is
    // false for it.
    engine.Reply("GET", "/api/v1/main-engine/location-package/G1/virerud", 200,
                 R"({"status":1,"code":200,"message":"ok","data":{"location_id":12,"location_name":"Mall","gate_id":"G1",
                     "package":"premium","features":[{"code":"NFC","name":"n","enabled":true,"feature_active":false},
                                                     {"Code":"PRINTER","enabled":true,"FEATURE_ACTIVE":true}]}})");
    ApiMainEngine me(engine.url(), log.get());
    auto r = me.MainEnginePackageCheck("G1");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->gateId, "G1");
    EXPECT_EQ(r->package, "premium");
    ASSERT_TRUE(r->features.has_value());
    ASSERT_EQ(r->features->size(), 2u);
    EXPECT_FALSE(r->features->at(0).IsEnabled());
    EXPECT_EQ(r->features->at(1).Code, "PRINTER");
    EXPECT_TRUE(r->features->at(1).IsEnabled());
    const auto seen = engine.Requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    // This client is built from an address and a logger, with no login, so no token may be sent.
    EXPECT_FALSE(seen.headers.count("Authorization"));
    EXPECT_TRUE(log.Contains("main engine package check status: ok"));

    // a refusal is not examined: empty results, no features
    engine.Reply("GET", "/api/v1/main-engine/location-package/G2/virerud", 404, R"({"status":0,"code":404,"message":"none","data":null})");
    auto refused = me.MainEnginePackageCheck("G2");
    // A result that holds a value therefore does not prove that the gate has a package; callers
    // must look at features, which is unset here.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->gateId, "");
    EXPECT_FALSE(refused->features.has_value());

    // A string where a boolean is expected makes the whole answer fail, rather than just that
    // feature.
    engine.Reply("GET", "/api/v1/main-engine/location-package/G3/virerud", 200, R"({"data":{"features":[{"enabled":"yes"}]}})");
    EXPECT_FALSE(me.MainEnginePackageCheck("G3"));
    EXPECT_TRUE(log.Contains("main engine package check failed: "));
    // An empty address fails at the request stage, which is logged with different words than the
    // decoding failure above.
    EXPECT_FALSE(ApiMainEngine("", log.get()).MainEnginePackageCheck("G1"));
    EXPECT_TRUE(log.Contains("main engine package check request failed: "));
}
