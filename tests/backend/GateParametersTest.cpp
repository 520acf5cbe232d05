// The gate list: choosing this gate's entry, required properties and every conversion rule.

#include "backend/ClientFixture.hpp"
#include "backend/DefaultAddresses.hpp"
#include "backend/GateProperties.hpp"

using namespace virerud;
using namespace virerud::backend;
using namespace virerud::testing;

namespace {

// Checks how a gate list answer turns into the Gate and Pinout records, at two levels. The
// ClientFixture tests wrap properties with GateEntry and GateList, serve them from the fake back
// end and call GetParameters, which covers choosing the entry, refusals and logging. The
// GateProperties tests use no HTTP: they run ApplyGateProperties through Apply, or call
// MissingRequiredProperties directly. Both start from RequiredProperties, which numbers keys by
// their place in kRequiredProperties, so inserting or moving a key there shifts the numbers
// expected below.
Json RequiredProperties() {
    Json p = Json::object();
    // Counting starts at 1 because 0 is what unreadable pin text converts to ("x17" gives 0 in
    // ConversionRules); a pin numbered 0 here could not be told from a failed conversion.
    int pin = 1;
    for (const auto key : kRequiredProperties) p[std::string(key)] = std::to_string(pin++);
    // These assignments must follow the loop, which also writes numbers under listed keys such as
    // bridge_url and ip. Replacing a value afterwards leaves the numbers of the later keys
    // unchanged.
    p["payment_key"] = "KEY-SECRET";
    p["payment_port"] = "/dev/ttyUSB0";
    p["bridge_url"] = "http://127.0.0.1:9000";
    p["gate_lock_state"] = "unlock";
    p["ui_base_url"] = "http://127.0.0.1:3000";
    p["webserver_base_url"] = "http://127.0.0.1:8080";
    p["ip"] = "https://parking.example";
    return p;
}

// Gate id, name and properties vary between tests; the rest is fixed, and type "out", vehicle
// "car", location 12 and "Mall" are read back by the first test. Location 12 is also the one the
// tests ask for.
Json GateEntry(const std::string& gateId, const std::string& name, Json properties) {
    return Json{{"id", 7},           {"gate_id", gateId},      {"name", name},
                {"type", "out"},     {"vehicle_type", "car"},  {"has_gate_response", 1},
                {"location_id", 12}, {"location_name", "Mall"}, {"property_list", std::move(properties)}};
}

// The status is the number 1, not "1": the refusal cases show that a string there makes the whole
// answer undecodable.
std::string GateList(std::vector<Json> entries) {
    return Json{{"status", 1}, {"message", "ok"}, {"data", {{"gate_list", entries}}}}.dump();
}

// Holds both records that one ApplyGateProperties call fills, so a case in ConversionRules can
// check either through a single argument.
struct Applied {
    Gate gate;
    // Takes more than pin numbers: payment_key ends up here as STIKey.
    Pinout pinout;
};

// Starts from new records on each call, so a value set by one case cannot satisfy the check of the
// next. The cloud address passed here is the prefix expected in the advertisement URLs.
Applied Apply(const Json& props, logger::LoggerSync& log) {
    Applied a;
    ApplyGateProperties(props, "https://cloud.example", a.gate, a.pinout, log);
    return a;
}

}  // namespace

TEST_F(ClientFixture, GetParametersFillsTheRecordsFromTheFirstMatchingEntry) {
    // G1 is neither first nor unique: the entry before it has another id, and the one after it has
    // no properties at all, so picking that one would be refused for missing parameters. The name
    // "Gate 1" below tells which was taken.
    backend.Reply("GET", "/api/v2/gate/list", 200,
                  GateList({GateEntry("G0", "Other", RequiredProperties()), GateEntry("G1", "Gate 1", RequiredProperties()),
                            GateEntry("G1", "Second", Json::object())}));
    auto client = Make();
    GateParameters params;
    // This overload fills a GateParameters object, read back through gate() and pinout(); the
    // refusal tests use the one that writes straight into a Gate and a Pinout.
    ASSERT_TRUE(client->GetParameters(12, "G1", params));
    const auto seen = backend.Requests("/api/v2/gate/list").at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.query, "location_id=12");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer tok-1");
    const Gate g = params.gate();
    const Pinout p = params.pinout();
    EXPECT_EQ(g.GateID, "G1");
    EXPECT_EQ(g.Name, "Gate 1");
    EXPECT_EQ(g.Type, "out");
    EXPECT_EQ(g.VehicleType, "car");
    EXPECT_EQ(g.LocationID, 12);
    EXPECT_EQ(g.LocationName, "Mall");
    // The numbers are places in kRequiredProperties: Loop1 comes from the 1st key, Ticket from the
    // 11th, CheckLprDelay from the 24th and RelayCloseDuration from the 28th.
    EXPECT_EQ(p.Loop1, 1);
    EXPECT_EQ(p.Ticket, 11);
    EXPECT_EQ(p.RelayCloseDuration, 28);
    EXPECT_EQ(p.STIKey, "KEY-SECRET");
    EXPECT_EQ(g.CheckLprDelay, 24);
    EXPECT_EQ(g.BaseUrl, "https://parking.example");
    // The banner address is built on the address of the back end the client talks to, while
    // BaseUrl above comes from the "ip" property.
    EXPECT_EQ(g.DefaultAdsUrl, backend.url() + "/ads-banner/default_ads.jpg");
    EXPECT_TRUE(log.Contains("Get parameter success"));
    // The payment key is applied to the pinout but must stay out of the log, even on success.
    EXPECT_FALSE(log.Contains("KEY-SECRET"));
}

TEST_F(ClientFixture, GetParametersRefusals) {
    auto client = Make();
    struct Case {
        std::string body;
        std::string error;  // empty: a decoding error
    };
    // The first three bodies decode but are refused with a text; "g1" shows that ids are compared
    // with regard to case. The last three fail to decode: a status given as a string, a
    // location_id given as a string, and a body that is not JSON.
    for (const auto& c : std::vector<Case>{
             {R"({"status":0,"message":"location unknown"})", "location unknown"},
             {GateList({GateEntry("G2", "Two", RequiredProperties())}), "Gate with gate_id G1 not found"},
             {GateList({GateEntry("g1", "Case", RequiredProperties())}), "Gate with gate_id G1 not found"},
             {R"({"status":"1","data":{"gate_list":[]}})", ""},
             {R"({"status":1,"data":{"gate_list":[{"gate_id":"G1","location_id":"12"}]}})", ""},
             {"<html>", ""}}) {
        backend.Reply("GET", "/api/v2/gate/list", 200, c.body);
        Gate gate;
        Pinout pinout;
        auto result = client->GetParameters(12, "G1", gate, pinout);
        ASSERT_FALSE(result) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(result.error().text, c.error);
        }
    }
    // The log is shared by all six cases, so this is a total: three of the six calls leave a line
    // with this prefix.
    EXPECT_EQ(log.CountOf("Get parameter failed: "), 3u);
}

TEST_F(ClientFixture, MissingRequiredPropertiesAreAllLoggedAndRefuseTheGate) {
    Json props = RequiredProperties();
    props.erase("pinout_relay3");
    props["bridge_url"] = nullptr;  // null counts as missing
    backend.Reply("GET", "/api/v2/gate/list", 200, GateList({GateEntry("G1", "Gate 1", props)}));
    auto client = Make();
    Gate gate;
    Pinout pinout;
    auto got = client->GetParameters(12, "G1", gate, pinout);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, BackendErrorKind::Malformed);
    // Two keys are missing but the error names just one, the earlier in the required list; the log
    // is where both can be found.
    EXPECT_EQ(got.error().text, "missing required parameter: pinout_relay3");
    EXPECT_TRUE(got.error().logged);
    // Exactly two lines, one for each missing key: the returned error is marked as logged, and its
    // text must not show up a third time.
    EXPECT_EQ(log.CountOf("missing required parameter: "), 2u);
    EXPECT_TRUE(log.Contains("missing required parameter: pinout_relay3"));
    EXPECT_TRUE(log.Contains("missing required parameter: bridge_url"));
    EXPECT_FALSE(log.Contains("Get parameter success"));
}

TEST(GateProperties, DefaultsOfEveryOptionalProperty) {
    TestLog log;
    const auto a = Apply(RequiredProperties(), log.log());
    const Gate& g = a.gate;
    EXPECT_EQ(g.VirerudDelayCheckXendit, 30);
    EXPECT_FALSE(g.HO);
    EXPECT_FALSE(g.STIDisable);
    // The three version addresses are compared through the constant, so changing the update server
    // needs no change here; the paths after it are fixed.
    EXPECT_EQ(g.VersionUpdateUrl, std::string(kUpdateServerBaseUrl) + "/ota-update/qor-virerud/version.txt");
    EXPECT_EQ(g.VersionService2UpdateUrl, std::string(kUpdateServerBaseUrl) + "/ota-update/qor-virerud/version_service2.txt");
    EXPECT_EQ(g.VersionFEUpdateURL, std::string(kUpdateServerBaseUrl) + "/ota-update/qor-frontend/version.txt");
    EXPECT_EQ(g.OTAFEDownload, 60);
    EXPECT_EQ(g.OTAFESchedule, "");
    EXPECT_EQ(g.DarkModeTime, "18:00:00 - 04:59:59");
    EXPECT_EQ(g.MainEngineCheckDelay, 60);
    EXPECT_TRUE(g.ShowAds);
    EXPECT_EQ(g.AdsWidth, 1237);
    EXPECT_EQ(g.AdsHeight, 103);
    EXPECT_EQ(g.AdsStartDate, "01-01-2025 01:00:00");
    EXPECT_EQ(g.AdsStopDate, "31-12-2025 23:59:59");
    EXPECT_EQ(g.MainEngineBaseUrl, kMainEngineBaseUrl);
    EXPECT_EQ(g.DefaultAdsUrl, "https://cloud.example/ads-banner/default_ads.jpg");
    EXPECT_TRUE(g.TimedAdsUrl.empty());
    EXPECT_EQ(g.RestartFeDelay, 3);
    EXPECT_FALSE(g.IsOrlo);
    EXPECT_EQ(g.SampleRate, 48000);
    EXPECT_EQ(g.FrameSize, 480);
    EXPECT_EQ(g.ChannelsIntercom, 1);
    EXPECT_EQ(g.OpusWriteDuration, 10);
    EXPECT_FLOAT_EQ(g.InputGain, 20.0f);
    EXPECT_FLOAT_EQ(g.OutputGain, 1.0f);
    // Falling back to a default is silent, so a gate with just the required properties adds
    // nothing to the log.
    EXPECT_TRUE(log.Lines().empty());
}

// Each case replaces one property in an otherwise complete set and checks the one field it feeds.
TEST(GateProperties, ConversionRules) {
    TestLog log;
    struct Case {
        const char* key;
        Json value;
        std::function<void(const Applied&)> check;
    };
    // The fallback depends on the property. show_ads is read from a string, so "yes" is false
    // while the number 0 keeps the default true. Unreadable text gives the default for ads_width
    // ("abc" gives 1237) but 0 for virerud_delay_check_xendit, whose default is 30. Pins accept
    // numbers as well as text, and so do the audio settings: sample_rate 16000 and frame_size
    // "960" both count.
    const std::vector<Case> cases = {
        {"show_ads", "0", [](const Applied& a) { EXPECT_FALSE(a.gate.ShowAds); }},
        {"show_ads", "1", [](const Applied& a) { EXPECT_TRUE(a.gate.ShowAds); }},
        {"show_ads", "yes", [](const Applied& a) { EXPECT_FALSE(a.gate.ShowAds); }},
        {"show_ads", 0, [](const Applied& a) { EXPECT_TRUE(a.gate.ShowAds); }},
        {"ads_width", "abc", [](const Applied& a) { EXPECT_EQ(a.gate.AdsWidth, 1237); }},
        {"ads_width", "800", [](const Applied& a) { EXPECT_EQ(a.gate.AdsWidth, 800); }},
        {"ads_height", 90, [](const Applied& a) { EXPECT_EQ(a.gate.AdsHeight, 103); }},
        {"ota_fe_download", "x", [](const Applied& a) { EXPECT_EQ(a.gate.OTAFEDownload, 60); }},
        {"ota_fe_download", "15", [](const Applied& a) { EXPECT_EQ(a.gate.OTAFEDownload, 15); }},
        {"ho_gate", "true", [](const Applied& a) { EXPECT_TRUE(a.gate.HO); }},
        {"ho_gate", "TRUE", [](const Applied& a) { EXPECT_FALSE(a.gate.HO); }},
        {"sti_disable", true, [](const Applied& a) { EXPECT_FALSE(a.gate.STIDisable); }},
        {"is_orlo", "true", [](const Applied& a) { EXPECT_TRUE(a.gate.IsOrlo); }},
        {"virerud_delay_check_xendit", "abc", [](const Applied& a) { EXPECT_EQ(a.gate.VirerudDelayCheckXendit, 0); }},
        {"restart_fe_delay", "7", [](const Applied& a) { EXPECT_EQ(a.gate.RestartFeDelay, 7); }},
        {"pinout_loop1", "x17", [](const Applied& a) { EXPECT_EQ(a.pinout.Loop1, 0); }},
        {"pinout_loop1", 17, [](const Applied& a) { EXPECT_EQ(a.pinout.Loop1, 17); }},
        {"pinout_loop2", Json::array(), [](const Applied& a) { EXPECT_EQ(a.pinout.Loop2, 0); }},
        {"payment_key", 1234, [](const Applied& a) { EXPECT_EQ(a.pinout.STIKey, ""); }},
        {"ip", false, [](const Applied& a) { EXPECT_EQ(a.gate.BaseUrl, ""); }},
        {"bridge_url", 5, [](const Applied& a) { EXPECT_EQ(a.gate.BridgeBaseUrl, ""); }},
        {"dark_mode", Json::object(), [](const Applied& a) { EXPECT_EQ(a.gate.DarkModeTime, "18:00:00 - 04:59:59"); }},
        {"timed_ads_url", R"(["a.jpg","","b c.jpg"])",
         [](const Applied& a) {
             // The property is a string that itself holds a JSON list. The empty name is dropped,
             // so three entries give two addresses, and the space in "b c.jpg" is kept as it is.
             // One element that is not a string, as in the last timed_ads_url case, empties the
             // whole list.
             EXPECT_EQ(a.gate.TimedAdsUrl, (std::vector<std::string>{"https://cloud.example/ads-banner/a.jpg",
                                                                     "https://cloud.example/ads-banner/b c.jpg"}));
         }},
        {"timed_ads_url", "not a list", [](const Applied& a) { EXPECT_TRUE(a.gate.TimedAdsUrl.empty()); }},
        {"timed_ads_url", R"(["a.jpg", 3])", [](const Applied& a) { EXPECT_TRUE(a.gate.TimedAdsUrl.empty()); }},
        {"sample_rate", 16000, [](const Applied& a) { EXPECT_EQ(a.gate.SampleRate, 16000); }},
        {"frame_size", "960", [](const Applied& a) { EXPECT_EQ(a.gate.FrameSize, 960); }},
        {"channels_intercom", 1.5, [](const Applied& a) { EXPECT_EQ(a.gate.ChannelsIntercom, 1); }},
        {"opus_write_duration", "ten", [](const Applied& a) { EXPECT_EQ(a.gate.OpusWriteDuration, 10); }},
        {"input_gain", 7.5, [](const Applied& a) { EXPECT_FLOAT_EQ(a.gate.InputGain, 7.5f); }},
        {"output_gain", "0.25", [](const Applied& a) { EXPECT_FLOAT_EQ(a.gate.OutputGain, 0.25f); }},
        {"output_gain", Json::object(), [](const Applied& a) { EXPECT_FLOAT_EQ(a.gate.OutputGain, 1.0f); }},
    };
    for (const auto& c : cases) {
        // Names the key and value in a failure message, since the checks are lambdas whose own
        // lines do not show which input was in use.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        Json props = RequiredProperties();
        props[c.key] = c.value;
        c.check(Apply(props, log.log()));
    }
    // Looked up after the loop because the log collects lines from all cases; the malformed
    // timed_ads_url values are what this message is about.
    EXPECT_TRUE(log.Contains("timed_ads_url invalid: "));
}

TEST(GateProperties, RequiredLookupOrderAndNull) {
    Json props = RequiredProperties();
    props.erase("ip");
    props["pinout_loop2"] = nullptr;
    props.erase("qr_vid");
    // The result follows the order of the required list, not the order of removal: ip was erased
    // first but comes last. A null value counts the same as an absent key.
    EXPECT_EQ(MissingRequiredProperties(props), (std::vector<std::string>{"pinout_loop2", "qr_vid", "ip"}));
    // A null document instead of an object is accepted and reports the full list as missing; 29
    // must change together with kRequiredProperties.
    EXPECT_EQ(MissingRequiredProperties(Json()).size(), 29u);
}
