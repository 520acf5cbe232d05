// The display client against an in-process front end that records every request.

#include "display/ApiUI.hpp"
#include "HttpParserPriming.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace virerud::display {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The parts of one request that the tests compare.
struct Recorded {
    std::string path;
    std::string contentType;
    std::string body;
};

// A front end that answers every POST with 200 (or the status it is told) and keeps the requests.
class FakeFrontEnd {
public:
    FakeFrontEnd() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
            res.status = status_;
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        virerud::testing::PrimeRequestParser();  // before the server's threads start
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~FakeFrontEnd() {
        server_.stop();
        thread_.join();
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Recorded> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void AnswerWith(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Recorded> requests_;
    int status_ = 200;
};

// Connects a client to the recording front end and gives it fixed ads settings and a version.
// These values come back in Common and in the indicator body, so they must be changed together.
class ApiUITest : public ::testing::Test {
protected:
    ApiUITest() : ui(NewApiUI(front.BaseUrl())) {
        ui->SetAdsConfig(true, 1237, 103);
        ui->SetDefaultAds("http://cloud/ads-banner/default.png");
        ui->SetVersion("1.31.0-orlo");
    }

    // The common fields every screen carries with the fixture's settings.
    static json Common(const char* mode = "light") {
        // The inner braces around the single address make it a JSON array with one entry, not a
        // string.
        return {{"ads_source", {"http://cloud/ads-banner/default.png"}},
                {"ads_status", true},
                {"ads_width", 1237},
                {"ads_height", 103},
                {"mode", mode}};
    }
    // Takes the screen by value, so the shared table row stays as it is.
    static json With(json screen, const json& common) {
        screen.update(common);
        return screen;
    }
    json LastBody() {
        auto all = front.Requests();
        EXPECT_FALSE(all.empty());
        // Calling back() on an empty list is undefined, so a test without requests fails above and
        // goes on with a null value.
        return all.empty() ? json() : json::parse(all.back().body);
    }

    // Declared before ui, because the client is built from its address, and destroyed after it.
    FakeFrontEnd front;
    std::unique_ptr<ApiUI> ui;
};

// One call on the client together with the path, the body and the state it should lead to.
struct ScreenCase {
    const char* name;
    std::function<Result<>(ApiUI&)> send;
    const char* path;
    json screen;  // the screen's own keys
    ApiUI::State state;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

// The rows are built on the first call and shared by the body test and the replay test. Unreadable
// or missing times become empty on the payment screen but "..." on the gate screens, where an
// empty plate is sent as blanks and an empty member name stays empty.
const std::vector<ScreenCase>& ScreenCases() {
    static const std::vector<ScreenCase> cases = {
        {"standby", [](ApiUI& ui) { return ui.Standby(); }, "/standby", json::object(), ApiUI::State::Standby},
        {"wait", [](ApiUI& ui) { return ui.Wait("Mohon tunggu\nsebentar", "911"); }, "/wait",
         {{"message", "Mohon tunggu\nsebentar"}, {"custom_code", "911"}}, ApiUI::State::Wait},
        {"payment",
         [](ApiUI& ui) {
             // The times are reformatted for the driver: "2025-01-05 07:08:09.120" is sent as "05
             // Januari 2025 | 07:08:09", without the fraction. The other texts pass through
             // unchanged.
             return ui.Payment({"Tap Kartu", "B 1234 CD", "2025-01-05 07:08:09.120", "2025-12-31 23:59:59", "1 jam",
                                "Rp 5.000", "Rp 0", "QRDATA", "Scan QRIS", "Rp 5.000"});
         },
         "/payment",
         {{"message", "Tap Kartu"}, {"license_plate", "B 1234 CD"}, {"time_in", "05 Januari 2025 | 07:08:09"},
          {"time_out", "31 Desember 2025 | 23:59:59"}, {"duration", "1 jam"}, {"price", "Rp 5.000"},
          {"fine", "Rp 0"}, {"qris", "QRDATA"}, {"qris_message", "Scan QRIS"}, {"total_price", "Rp 5.000"}},
         ApiUI::State::Payment},
        {"payment_unreadable_time",
         [](ApiUI& ui) { return ui.Payment({"m", "B1", "yesterday", "", "", "", "", "", "", ""}); }, "/payment",
         {{"message", "m"}, {"license_plate", "B1"}, {"time_in", ""}, {"time_out", ""}, {"duration", ""},
          {"price", ""}, {"fine", ""}, {"qris", ""}, {"qris_message", ""}, {"total_price", ""}},
         ApiUI::State::Payment},
        {"gate_in",
         [](ApiUI& ui) { return ui.GateIn({"Selamat Datang", "Ani", "B 1", "2025-03-07 14:05:09.5", "a", "b", "c"}); },
         "/gate_in",
         {{"message", "Selamat Datang"}, {"member_name", "Ani"}, {"license_plate", "B 1"},
          {"time_in", "07 Maret 2025 | 14:05:09"}, {"image_1", "a"}, {"image_2", "b"}, {"image_3", "c"}},
         ApiUI::State::GateIn},
        {"gate_in_placeholders", [](ApiUI& ui) { return ui.GateIn({"", "", "", "", "", "", ""}); }, "/gate_in",
         {{"message", "..."}, {"member_name", ""}, {"license_plate", "      "}, {"time_in", "..."},
          {"image_1", "..."}, {"image_2", "..."}, {"image_3", "..."}},
         ApiUI::State::GateIn},
        {"gate_out",
         [](ApiUI& ui) {
             // The values go by position: the third is the prepaid balance, the seventh the price,
             // the eighth the total and the ninth the duration.
             return ui.GateOut({"Selamat jalan", "Ani", "Rp 10.000", "B 1", "2025-01-05 07:08:09",
                                "2025-01-05 08:08:09", "Rp 5.000", "Rp 6.000", "1 jam", "a", "b", "c"});
         },
         "/gate_out",
         {{"message", "Selamat jalan"}, {"member_name", "Ani"}, {"prepaid_balance", "Rp 10.000"},
          {"license_plate", "B 1"}, {"time_in", "05 Januari 2025 | 07:08:09"},
          {"time_out", "05 Januari 2025 | 08:08:09"}, {"price", "Rp 5.000"}, {"total_price", "Rp 6.000"},
          {"image_1", "a"}, {"image_2", "b"}, {"image_3", "c"}, {"duration", "1 jam"}},
         ApiUI::State::GateOut},
        {"gate_out_placeholders", [](ApiUI& ui) { return ui.GateOut({"", "", "", "", "", "", "", "", "", "", "", ""}); },
         "/gate_out",
         {{"message", "..."}, {"member_name", ""}, {"prepaid_balance", ""}, {"license_plate", "      "},
          {"time_in", "..."}, {"time_out", "..."}, {"price", "..."}, {"total_price", "..."}, {"image_1", "..."},
          {"image_2", "..."}, {"image_3", "..."}, {"duration", "..."}},
         ApiUI::State::GateOut},
        {"alert", [](ApiUI& ui) { return ui.Alert("Saldo tidak cukup", "424", "http://cloud/icon-virerud/x.svg"); },
         "/alert", {{"message", "Saldo tidak cukup"}, {"custom_code", "424"}, {"icon_url", "http://cloud/icon-virerud/x.svg"}},
         ApiUI::State::Alert},
    };
    return cases;
}

class ScreenBodyTest : public ApiUITest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenBodyTest, SendsTheScreenWithTheCommonFieldsAndKeysInOrder) {
    const ScreenCase& c = GetParam();
    // Starts from a state other than the expected one, or the state check at the end would pass
    // without any change.
    ui->SetState(c.state == ApiUI::State::Standby ? ApiUI::State::Alert : ApiUI::State::Standby);
    ASSERT_TRUE(c.send(*ui));
    auto requests = front.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].contentType, "application/json");
    // Parsed values are compared first, regardless of key order; the raw text after that fixes the
    // order as well.
    EXPECT_EQ(json::parse(requests[0].body), With(c.screen, Common()));
    // Keys ascending, as the encoder writes them.
    EXPECT_EQ(requests[0].body, With(c.screen, Common()).dump());
    EXPECT_EQ(ui->GetState(), c.state);
}

// The row name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Screens, ScreenBodyTest, ::testing::ValuesIn(ScreenCases()),
                         [](const ::testing::TestParamInfo<ScreenCase>& p) { return std::string(p.param.name); });

TEST_F(ApiUITest, DisplayOffSendsNothingAndLogsTheSkips) {
    // A skipped call still counts as a success, so callers need not know that the display is off.
    ui->SetMonitorStateGetter([] { return false; });
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ui->Standby());
    EXPECT_TRUE(ui->Wait("m", "1"));
    EXPECT_TRUE(ui->Payment({"m", "", "", "", "", "", "", "", "", ""}));
    EXPECT_TRUE(ui->GateIn({"m", "", "", "", "", "", ""}));
    EXPECT_TRUE(ui->GateOut({"m", "", "", "", "", "", "", "", "", "", "", ""}));
    EXPECT_TRUE(ui->Alert("m", "", ""));
    EXPECT_TRUE(ui->RestartUIService());
    // The output is captured in two parts so that the silence of the indicator can be checked
    // apart from the skips logged here.
    const std::string beforeIndicator = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ui->Indicator({true, true, true, true, true, true, true, true, true, true}));
    ui->RefreshCurrentUI();
    const std::string indicatorAndRefresh = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(front.Requests().empty());
    // A skipped screen does not become the current one. That is why the refresh above took the
    // standby path.
    EXPECT_EQ(ui->GetState(), ApiUI::State::Standby);
    for (const char* line :
         {"Monitor is disabled. skip standby request", "Monitor is disabled. skip wait request",
          "Monitor is disabled. skip payment request", "Monitor is disabled. skip gate in request",
          "Monitor is disabled. skip gate out request", "Monitor is disabled. skip alert request",
          "Monitor is disabled. skip restart ui service request"})
        EXPECT_THAT(beforeIndicator, HasSubstr(line));
    // The indicator is skipped silently; the refresh of the standby screen logs its own skip.
    EXPECT_EQ(indicatorAndRefresh.find("indicator"), std::string::npos);
    EXPECT_THAT(indicatorAndRefresh, HasSubstr("Monitor is disabled. skip standby request"));
    // One line break means one log line, which belongs to the refresh.
    EXPECT_EQ(std::count(indicatorAndRefresh.begin(), indicatorAndRefresh.end(), '\n'), 1);
}

TEST_F(ApiUITest, ShowQRISOnlyWhileThePaymentScreenIsShown) {
    // Any screen but payment would do here; it makes the QRIS call come at the wrong time.
    ASSERT_TRUE(ui->Alert("a", "111", "icon"));
    ::testing::internal::CaptureStdout();
    auto refused = ui->ShowQRIS({"m", "B1", "", "", "", "", "", "QR", "Scan", ""});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "can not show QRIS now, QRIS will be shown the next payment ui");
    EXPECT_THAT(out, HasSubstr("[ERROR] "));
    EXPECT_THAT(out, HasSubstr("Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui"));
    // Still just the alert: the refusal happens before anything is sent, and the state below is
    // untouched.
    EXPECT_EQ(front.Requests().size(), 1u);
    EXPECT_EQ(ui->GetState(), ApiUI::State::Alert);

    ASSERT_TRUE(ui->Payment({"m", "B1", "", "", "", "", "", "loading", "QRIS dalam proses", ""}));
    ASSERT_TRUE(ui->ShowQRIS({"m", "B1", "", "", "", "", "", "QR", "Scan", ""}));
    auto requests = front.Requests();
    // The alert, the payment screen and the same screen again with the code in place of "loading".
    // There is no separate path for QRIS.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/payment");
    EXPECT_EQ(json::parse(requests[2].body)["qris"], "QR");
}

TEST_F(ApiUITest, RefreshReplaysThePaymentScreenWithTheSameTimesAndTheNewMode) {
    ASSERT_TRUE(ui->Payment({"Tap", "B 1", "2025-01-05 07:08:09.120", "2025-01-05 09:00:00", "2 jam", "Rp 4.000",
                             "Rp 1.000", "QR", "Scan", "Rp 5.000"}));
    // Set after the first send, so the first body says "light" and only the replay can say "dark".
    ui->SetModeGetter([] { return std::string("dark"); });
    ui->RefreshCurrentUI();
    auto requests = front.Requests();
    ASSERT_EQ(requests.size(), 2u);
    json first = json::parse(requests[0].body);
    json replay = json::parse(requests[1].body);
    EXPECT_EQ(requests[1].path, "/payment");
    EXPECT_EQ(first["mode"], "light");
    EXPECT_EQ(replay["mode"], "dark");
    // The replay has to start from the time as it was given. The displayed form is not one the
    // client reads, and formatting it again would lose the time.
    EXPECT_EQ(replay["time_in"], "05 Januari 2025 | 07:08:09");
    // With the mode made equal, the remaining fields must match exactly.
    first["mode"] = "dark";
    EXPECT_EQ(replay, first);
    EXPECT_EQ(ui->GetState(), ApiUI::State::Payment);
}

TEST_F(ApiUITest, RefreshReplaysEveryScreenFromItsRememberedValues) {
    // Each screen remembers the values it was given (before placeholders); the replay rebuilds the
    // same body.
    for (const ScreenCase& c : ScreenCases()) {
        // One client goes through all rows, so a second call of the same screen must replace the
        // values remembered from the first, as with the two gate_in rows.
        ASSERT_TRUE(c.send(*ui)) << c.name;
        ui->RefreshCurrentUI();
        auto requests = front.Requests();
        ASSERT_GE(requests.size(), 2u);
        // Requests pile up over the rows; the last two are this row's send and its replay.
        EXPECT_EQ(requests[requests.size() - 1].path, requests[requests.size() - 2].path) << c.name;
        EXPECT_EQ(requests[requests.size() - 1].body, requests[requests.size() - 2].body) << c.name;
    }
}

TEST_F(ApiUITest, WaitLogsItsMessageOnOneLine) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(ui->Wait("Baris satu\nBaris dua", ""));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Wait request"));
    // The line break turns into a bar in the log only; the body checked below keeps it.
    EXPECT_THAT(out, HasSubstr("Wait success with message: Baris satu|Baris dua"));
    EXPECT_EQ(LastBody()["message"], "Baris satu\nBaris dua");
}

TEST_F(ApiUITest, AdvertisingFollowsTheTimedWindow) {
    // The windows begin and end at least an hour away from now, so the running time of the test
    // cannot move a case across a limit.
    const auto now = std::chrono::system_clock::now();
    const std::vector<std::string> timed = {"http://cloud/ads-banner/a.png", "http://cloud/ads-banner/b.png"};
    const std::vector<std::string> fallback = {"http://cloud/ads-banner/default.png"};
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point start, end;
        std::vector<std::string> source;
        std::vector<std::string> want;
    };
    // The timed ads show only inside the window and only if there are some; otherwise the default
    // takes over. In the last row the end is the earliest time the clock type can hold, so the
    // window counts as over.
    const Case cases[] = {
        {"not started", now + 1h, now + 2h, timed, fallback},
        {"inside", now - 1h, now + 1h, timed, timed},
        {"ended", now - 2h, now - 1h, timed, fallback},
        {"inside but empty", now - 1h, now + 1h, {}, fallback},
        {"zero end", now - 1h, std::chrono::system_clock::time_point::min(), timed, fallback},
    };
    for (const Case& c : cases) {
        ui->SetAdsSource(c.source);
        ui->SetTimedAds(c.start, c.end);
        EXPECT_EQ(ui->GetCurrentAds(), c.want) << c.name;
        ASSERT_TRUE(ui->Standby());
        // Checks that the screen sends the same choice that the getter reports.
        EXPECT_EQ(LastBody()["ads_source"], json(c.want)) << c.name;
    }
}

TEST_F(ApiUITest, IndicatorIsFormEncodedAndLeavesTheState) {
    ASSERT_TRUE(ui->Alert("a", "", ""));
    ::testing::internal::CaptureStdout();
    // Alternating values make a swap of neighbouring fields visible in the body.
    ASSERT_TRUE(ui->Indicator({true, false, true, false, true, false, true, false, true, false}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto requests = front.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/indicator");
    EXPECT_EQ(requests[1].contentType, "application/x-www-form-urlencoded");
    // The keys are in alphabetical order, not in the order of the values above, and the version
    // set by the fixture is added.
    EXPECT_EQ(requests[1].body,
              "button_1=true&button_2=false&limit_bottom=false&limit_top=true&loop_1=true&loop_2=false&network=true&"
              "payment_reader=false&printer=false&qr_reader=true&version=1.31.0-orlo");
    // A successful indicator call logs nothing at all.
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(ui->GetState(), ApiUI::State::Alert);
}

TEST_F(ApiUITest, RestartServicePostsWithoutBody) {
    ASSERT_TRUE(ui->Wait("w", ""));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(ui->RestartUIService());
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto requests = front.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/restart-service");
    EXPECT_EQ(requests[1].contentType, "application/json");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_THAT(out, HasSubstr("Restart UI service success"));
    // A restart is no screen, so the client keeps the state it had.
    EXPECT_EQ(ui->GetState(), ApiUI::State::Wait);
}

TEST_F(ApiUITest, AnErrorStatusIsNoFailure) {
    // An answer with status 500 still means the request arrived; the client reports a failure only
    // when it could not send, as the last test shows.
    front.AnswerWith(500);
    EXPECT_TRUE(ui->Standby());
    EXPECT_TRUE(ui->Indicator({false, false, false, false, false, false, false, false, false, false}));
}

// A loopback port that was free a moment ago and has no listener now.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, which asks the system to choose one; getsockname
    // then reads the choice back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order and must be converted before it goes into an
    // address text.
    return ntohs(addr.sin_port);
}

TEST(ApiUIFailure, AnUnreachableFrontEndFailsAfterRememberingTheScreen) {
    const int port = ClosedPort();
    auto ui = NewApiUI("http://127.0.0.1:" + std::to_string(port));
    ::testing::internal::CaptureStdout();
    auto sent = ui->Alert("Line 1\nLine 2", "911", "icon");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(sent);
    // The screen is remembered although sending failed, which leaves a later refresh something to
    // replay.
    EXPECT_EQ(ui->GetState(), ApiUI::State::Alert);
    EXPECT_THAT(out, HasSubstr("Alert request body: {"));
    EXPECT_THAT(out, HasSubstr("Failed to send request: "));
    EXPECT_THAT(out, Not(HasSubstr("Alert success")));

    // This address fails earlier than the closed port: no request can be built from it, so the log
    // names creation and not sending.
    ui->SetBaseUrl("not a url");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ui->Wait("w", ""));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Failed to create request: "));
    // These two keep no screen but must report the unusable address as well.
    EXPECT_FALSE(ui->Indicator({false, false, false, false, false, false, false, false, false, false}));
    EXPECT_FALSE(ui->RestartUIService());
}

}  // namespace
}  // namespace virerud::display
