// Login, token renewal, the request headers, time limits and what reaches the log.

#include "backend/ClientFixture.hpp"
#include "backend/FormEncoding.hpp"

#include <chrono>
#include <future>

using namespace virerud;
using namespace virerud::backend;
using namespace virerud::testing;
using namespace std::chrono_literals;

namespace {

// The values hold spaces and colons on purpose, so the form encoding shows in the bodies: "B 1 X"
// is sent as B+1+X and 03:04:05 as 03%3A04%3A05.
HelpRequest Help() { return HelpRequest{"G1", "emergency_printer", "", "", "B 1 X", "T1", "TRX1", "2025-01-02 03:04:05"}; }

}  // namespace

// Creating the client already logs in, so the request is there as soon as Make returns.
TEST_F(ClientFixture, LoginSendsTheFormWithoutAuthorizationAndTheTokenIsUsedAfterwards) {
    auto client = Make();
    auto logins = backend.Requests("/api/v1/login");
    ASSERT_EQ(logins.size(), 1u);  // renew rate 0: exactly one login
    // The password "pa ss&w0rd=Secret!" contains the form's own separators. Encoded as %26 and %3D
    // they stay inside the value instead of starting a new field. The fields are expected in
    // alphabetical order.
    EXPECT_EQ(logins[0].body, "password=pa+ss%26w0rd%3DSecret%21&source=VIRERUD&username=lane-g1");
    EXPECT_EQ(logins[0].Header("Accept"), "application/json");
    EXPECT_EQ(logins[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(logins[0].headers.count("Authorization"));
    EXPECT_TRUE(log.Contains("Cloud API login success"));
    EXPECT_TRUE(log.Contains("API created"));

    backend.Reply("POST", "/api/v2/gate/ask-help", 200, R"({"code":200})");
    ASSERT_TRUE(client->AskHelp(Help()));
    EXPECT_EQ(backend.Requests("/api/v2/gate/ask-help").at(0).Header("Authorization"), "Bearer tok-1");
    // Leaves time for an unwanted renewal to show up before the logins are counted again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.Count("/api/v1/login"), 1u);
}

// The client first gets tok-1 from the fixture's default login. Each later answer is then refused:
// status 0, status as a boolean, status as a string, and a body that is not JSON. Two of them
// carry tok-2, which must not be taken over.
TEST_F(ClientFixture, RefusedLoginKeepsTheOldToken) {
    auto client = Make();
    struct Case {
        std::string body;
        std::string error;  // empty: any decoding error
    };
    for (const auto& c : std::vector<Case>{{R"({"status":0,"message":"x"})", "x"},
                                           {R"({"status":true,"token":"tok-2"})", ""},
                                           {R"({"status":"1","token":"tok-2"})", ""},
                                           {"not json", ""}}) {
        backend.Reply("POST", "/api/v1/login", 200, c.body);
        auto result = client->Login();
        ASSERT_FALSE(result) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(result.error().text, c.error);
        }
    }
    // Only the first case has the message x, so its log line must appear exactly once.
    EXPECT_EQ(log.CountOf("Login failed: x"), 1u);

    backend.Reply("POST", "/api/v2/gate/ask-help", 200, R"({"code":200})");
    ASSERT_TRUE(client->AskHelp(Help()));
    EXPECT_EQ(backend.Requests("/api/v2/gate/ask-help").at(0).Header("Authorization"), "Bearer tok-1");
}

TEST_F(ClientFixture, OnlyTheLoginBodyDecides) {
    // Has to be set before Make, because the client logs in while it is being created. The HTTP
    // status is 500, yet the body has status 1 and a token, and that is enough for the login to
    // count.
    backend.Reply("POST", "/api/v1/login", 500, R"({"status":1,"token":"tok-500"})");
    auto client = Make();
    backend.Reply("POST", "/api/v2/gate/ask-help", 200, R"({"code":200})");
    ASSERT_TRUE(client->AskHelp(Help()));
    EXPECT_EQ(backend.Requests("/api/v2/gate/ask-help").at(0).Header("Authorization"), "Bearer tok-500");
}

TEST_F(ClientFixture, RenewalLogsInAgainEachPeriodAndStopsWithTheClient) {
    auto client = Make(backend.url(), 5, 1);
    // Polls up to a limit instead of sleeping a fixed time, so a slow machine gets up to 5 seconds
    // and a fast one finishes early.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (backend.Count("/api/v1/login") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(backend.Count("/api/v1/login"), 2u);
    const auto before = std::chrono::steady_clock::now();
    client.reset();  // the renewal task wakes at once
    // The bound lies below one second, so a client that sat out a full one-second renewal period
    // before going away would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
}

TEST_F(ClientFixture, UnreachableBackEndAtStartLeavesAnEmptyBearer) {
    // A raw server is used because the expected header ends in a space after "Bearer", which is
    // only certain to be visible in the unparsed bytes.
    RawServer raw(R"({"code":200,"status":0,"message":"ok"})");
    auto client = Make("http://127.0.0.1:" + std::to_string(ClosedPort()));
    EXPECT_TRUE(log.Contains("Login failed"));
    EXPECT_TRUE(log.Contains("Renew token error: "));
    // The client is pointed at a live server only after its login has failed. The single request
    // expected below also shows that changing the address does not trigger a new login.
    client->SetBaseUrl(raw.url());
    ASSERT_TRUE(client->AskHelp(Help()));
    const auto requests = raw.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << requests[0];
}

TEST_F(ClientFixture, AskHelpExactBodyAndHeaders) {
    RawServer raw(R"({"code":200,"status":1,"message":"ok"})");
    auto client = Make(raw.url());  // login answer has status 1 but no token
    struct Case {
        std::string title, message, body;
    };
    // An empty title and message are left out of the body altogether, not sent as blank fields.
    // When set, they take their alphabetical places among the others.
    for (const auto& c : std::vector<Case>{
             {"", "", "date=2025-01-02+03%3A04%3A05&gate_id=G1&lpr_data=B+1+X&source=VIRERUD&ticket_id=T1&transaction_id=TRX1&type=emergency_printer"},
             {"Printer tidak terhubung pada Gate 1 Mall", "Segera cek",
              "date=2025-01-02+03%3A04%3A05&gate_id=G1&lpr_data=B+1+X&message=Segera+cek&source=VIRERUD&ticket_id=T1&"
              "title=Printer+tidak+terhubung+pada+Gate+1+Mall&transaction_id=TRX1&type=emergency_printer"}}) {
        HelpRequest req = Help();
        req.title = c.title;
        req.message = c.message;
        ASSERT_TRUE(client->AskHelp(req));
        // The last request is the help call; the login made by Make came before it.
        const std::string request = raw.Requests().back();
        const auto headEnd = request.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        // Keeps the line break that ends the last header, so every header, the last included, can
        // be searched for with a line break on both sides.
        const std::string head = request.substr(0, headEnd + 2);
        EXPECT_EQ(request.substr(headEnd + 4), c.body);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(head.rfind("POST /api/v2/gate/ask-help HTTP/1.1\r\n", 0), 0u) << head;
        for (const std::string line : {"\r\nAccept: application/json\r\n", "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                                       "\r\nAuthorization: Bearer \r\n"}) {
            EXPECT_NE(head.find(line), std::string::npos) << line << head;
        }
        EXPECT_EQ(head.find("Accept: */*"), std::string::npos);
        EXPECT_TRUE(log.Contains("ask help body: " + c.body));
    }
}

TEST_F(ClientFixture, PasswordReachesNoLogLine) {
    const std::string pw = kPassword;
    {
        auto unreachable = Make("http://127.0.0.1:" + std::to_string(ClosedPort()));
    }
    // Each body brings the password back by another path: in a refusal message, in text that is
    // not JSON, beside a status of the wrong type, and as the echoed form, where it is encoded.
    for (const std::string& body : {std::string(R"({"status":0,"message":"wrong password )") + pw + R"("})",
                                   "echo " + pw, std::string(R"({"status":"bad )") + pw + R"("})", std::string("")}) {
        // The body is captured by value because the handler stays registered after this loop pass
        // and runs on a server thread.
        backend.Route("POST", "/api/v1/login", [body](const httplib::Request& req, httplib::Response& res) {
            res.status = 401;
            res.set_content(body.empty() ? req.body : body, "text/plain");  // "" echoes the form back
        });
        // The route is already in place, so the login during creation and the explicit one below
        // both receive the echoing answer.
        auto client = Make();
        auto result = client->Login();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text.find(pw), std::string::npos);
    }
    {
        backend.Reply("POST", "/api/v1/login", 200, R"({"status":1,"token":"t"})");
        auto client = Make(backend.url(), 5, 1);
        // Long enough for a renewal after one second, so the log lines of successful logins are
        // checked too.
        std::this_thread::sleep_for(1200ms);
    }
    const std::string text = log.Text();
    EXPECT_TRUE(log.Contains("Login failed"));
    EXPECT_EQ(text.find(pw), std::string::npos) << text;
    // The log must not hold the encoded form either, since searching for the plain password would
    // miss pa+ss%26w0rd%3DSecret%21.
    EXPECT_EQ(text.find(QueryEscape(pw)), std::string::npos) << text;
}

TEST_F(ClientFixture, SlowBackEndReturnsWithinTheTimeLimit) {
    auto client = Make(backend.url(), 1);
    // Set after Make, so the login is answered at once and only the rate check runs into the
    // one-second limit.
    backend.Delay(5s);
    const auto start = std::chrono::steady_clock::now();
    auto result = client->CheckParkingRates(ParkingRateRequest{"G1", "T1", 0, "B1", "", "2025-01-01 00:00:00"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->text, "911");
    EXPECT_EQ(result.error->kind, BackendErrorKind::Unanswered);
    EXPECT_TRUE(result.error->timedOut);
    EXPECT_GE(took, 900ms);
    // Allows for a busy machine but stays well below the 5 second delay, so waiting for the real
    // answer would fail.
    EXPECT_LT(took, 2500ms);
    EXPECT_TRUE(log.Contains("Check parking rate failed 1: "));
    backend.Wake();
}

TEST_F(ClientFixture, ConcurrentCallsWhileTheTokenAndBaseChange) {
    auto client = Make();
    backend.Reply("POST", "/api/v2/gate/check-xendit-status", 200, R"({"code":200,"message":"paid"})");
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 16; ++i) {
        // launch::async forces a separate thread; the default policy may defer the work to get()
        // and run the calls one after another. The index is captured by value because the loop
        // goes on changing it.
        calls.push_back(std::async(std::launch::async, [&, i] {
            if (i % 4 == 0) {
                client->SetTrackingCode("code-" + std::to_string(i));
                client->SetBaseUrl(backend.url());
                return client->Login().has_value();
            }
            auto r = client->CheckXenditStatus("TRX" + std::to_string(i));
            return r.ok() && r.value == 200;
        }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get());
    // Of the 16 calls, numbers 0, 4, 8 and 12 change the settings and log in, which leaves 12
    // status checks.
    EXPECT_EQ(backend.Count("/api/v2/gate/check-xendit-status"), 12u);
}

TEST_F(ClientFixture, MalformedBaseUrlFailsBeforeSending) {
    auto client = Make("not a url");
    ASSERT_TRUE(log.Contains("Renew token error: "));
    auto help = client->AskHelp(Help());
    ASSERT_FALSE(help);
    EXPECT_TRUE(log.Contains("Ask help failed 1, "));
    auto rate = client->CheckParkingRates(ParkingRateRequest{"G1", "T1", 0, "B1", "", "d"});
    ASSERT_FALSE(rate.ok());
    // A request that never left is reported as NotSent, and its text must differ from the "911"
    // that an unanswered request gets.
    EXPECT_EQ(help.error().kind, BackendErrorKind::NotSent);
    EXPECT_EQ(rate.error->kind, BackendErrorKind::NotSent);
    EXPECT_NE(rate.error->text, "911");
    EXPECT_NE(rate.error->text, "912");
}
