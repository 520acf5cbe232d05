/*
 * Builds the requests to the customer display and keeps the settings and state they depend on. A
 * screen goes through SendScreen, which checks that the monitor is on, records the new state and
 * builds the body under mutex_, then encodes and posts it unlocked. Indicator and RestartUIService
 * share the monitor check and Post but leave the screen state alone. The setters change values for
 * later requests and send nothing themselves.
 */
#include "display/ApiUI.hpp"

#include "backend/ApiLoggers.hpp"
#include "backend/FormEncoding.hpp"
#include "platform/http/HttpClient.hpp"

namespace virerud::display {

using backend::Form;
using backend::UiLogger;

namespace {

// The search resumes after the matched text, so inserted text is not searched again. from must not
// be empty: an empty match would never move pos forward.
std::string Replaced(const std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos);
    return out;
}

}  // namespace

http::HttpResult ApiUI::Post(const std::string& url, const char* contentType, std::string body) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", contentType}};
    request.body = std::move(body);
    request.timeout = kRequestTimeout;
    // The answer is not read: any status counts as delivered.
    return client_->Perform(request);
}

// The "\r\n" pair has to go first so that it becomes one mark: "a\r\nb" gives "a|b", whereas
// replacing "\n" before it would give "a||b".
std::string OneLine(const std::string& message) {
    return Replaced(Replaced(Replaced(message, "\r\n", "|"), "\n", "|"), "\r", "|");
}

// The monitor counts as on until SetMonitorStateGetter says otherwise.
ApiUI::ApiUI(std::string url)
    : client_(std::make_unique<http::HttpClient>()), baseUrl(std::move(url)), MonitorStateGetter([] { return true; }) {}

ApiUI::~ApiUI() = default;

std::unique_ptr<ApiUI> NewApiUI(std::string baseUrl) { return std::make_unique<ApiUI>(std::move(baseUrl)); }

bool ApiUI::MonitorOn() {
    std::function<bool()> getter;
    {
        std::lock_guard lock(mutex_);
        getter = MonitorStateGetter;
    }
    // Called without our lock: the getter reads the lane flags under their own.
    return !getter || getter();
}

// The window starts out with both ends at the clock's epoch, so the default is used until
// SetTimedAds is called. The result has at least one entry, which is an empty string while no
// default is set.
std::vector<std::string> ApiUI::CurrentAdsLocked(Instant now) const {
    if (now >= startTimeAds && now <= endTimeAds && !adsSource.empty()) return adsSource;
    return {defaultAds};
}

std::vector<std::string> ApiUI::GetCurrentAds() {
    std::lock_guard lock(mutex_);
    return CurrentAdsLocked(std::chrono::system_clock::now());
}

// Runs after the screen's own fields are written, so these keys win over equal ones. modeGetter is
// called with mutex_ held and therefore must not call back into a method that locks it; without a
// getter the mode is "light".
void ApiUI::AddCommonFields(nlohmann::json& body) {
    body["ads_source"] = CurrentAdsLocked(std::chrono::system_clock::now());
    body["ads_status"] = adsStatus;
    body["ads_width"] = adsWidth;
    body["ads_height"] = adsHeight;
    body["mode"] = modeGetter ? modeGetter() : std::string("light");
}

// A disabled monitor counts as success but changes nothing: neither the state nor the remembered
// values move to the new screen.
Result<> ApiUI::SendScreen(const Screen& screen, State newState, const std::function<void(nlohmann::json&)>& fill) {
    auto& log = UiLogger();
    if (!MonitorOn()) {
        log.Info(screen.skipLine);
        return {};
    }
    log.Info(screen.requestLine);

    nlohmann::json body = nlohmann::json::object();
    std::string url;
    {
        std::lock_guard lock(mutex_);
        // State and values are stored before the POST, so a screen that fails to send is still the
        // one RefreshCurrentUI sends next. fill runs under this lock and must not take it again.
        state = newState;
        fill(body);
        AddCommonFields(body);
        url = baseUrl + screen.path;
    }

    std::string encoded;
    try {
        // Invalid UTF-8 in a text is replaced rather than failing the whole screen.
        encoded = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        log.Error(screen.bodyLabel, "<unencodable>");
        log.Error(screen.marshalLabel, e.what());
        return Fail(e.what());
    }

    // The text is passed as a copy because the failure branch below still logs it.
    auto answer = Post(url, "application/json", encoded);
    if (!answer) {
        log.Error(screen.bodyLabel, encoded);
        const char* what = answer.error().kind == http::HttpErrorKind::InvalidRequest ? "Failed to create request: "
                                                                                      : "Failed to send request: ";
        log.Error(what, answer.error().text);
        return Fail(answer.error().text);
    }
    log.Info(screen.successLine);
    return {};
}

// Sends the lights as the words "true" and "false" in a form. Unlike the screens it logs nothing
// itself: a disabled monitor is skipped silently and a failure is just returned.
Result<> ApiUI::Indicator(const lane::IndicatorLights& lights) {
    if (!MonitorOn()) return {};
    const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
    Form form;
    form.Add("loop_1", text(lights.loop1))
        .Add("loop_2", text(lights.loop2))
        .Add("limit_top", text(lights.limitTop))
        .Add("limit_bottom", text(lights.limitBottom))
        .Add("network", text(lights.network))
        .Add("payment_reader", text(lights.paymentReader))
        .Add("qr_reader", text(lights.qrReader))
        .Add("printer", text(lights.printer))
        .Add("button_1", text(lights.button1))
        .Add("button_2", text(lights.button2));
    std::string url;
    {
        std::lock_guard lock(mutex_);
        form.Add("version", version);
        url = baseUrl + "/indicator";
    }
    auto answer = Post(url, "application/x-www-form-urlencoded", form.Encode());
    if (!answer) return Fail(answer.error().text);
    return {};
}

Result<> ApiUI::RestartUIService() {
    auto& log = UiLogger();
    if (!MonitorOn()) {
        log.Info("Monitor is disabled. skip restart ui service request");
        return {};
    }
    log.Info("Restart UI service");
    std::string url;
    {
        std::lock_guard lock(mutex_);
        url = baseUrl + "/restart-service";
    }
    // The body is empty. Success below means that an answer arrived, whatever its status.
    auto answer = Post(url, "application/json", "");
    if (!answer) {
        log.Error("Restart UI service failed: ", answer.error().text);
        return Fail(answer.error().text);
    }
    log.Info("Restart UI service success");
    return {};
}

// Takes effect with the next request, since the address is put together per call. Paths are
// appended as they are and begin with a slash, so the value should end without one.
void ApiUI::SetBaseUrl(std::string url) {
    std::lock_guard lock(mutex_);
    baseUrl = std::move(url);
}

void ApiUI::SetVersion(std::string v) {
    std::lock_guard lock(mutex_);
    version = std::move(v);
}

void ApiUI::SetAdsConfig(bool status, std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex_);
    adsStatus = status;
    adsWidth = width;
    adsHeight = height;
}

void ApiUI::SetModeGetter(std::function<std::string()> getter) {
    std::lock_guard lock(mutex_);
    modeGetter = std::move(getter);
}

// An empty getter is accepted and makes MonitorOn return true.
void ApiUI::SetMonitorStateGetter(std::function<bool()> getter) {
    std::lock_guard lock(mutex_);
    MonitorStateGetter = std::move(getter);
}

// The window matters only while the list from SetAdsSource is not empty, and a start later than
// the end never matches.
void ApiUI::SetTimedAds(Instant start, Instant end) {
    std::lock_guard lock(mutex_);
    startTimeAds = start;
    endTimeAds = end;
}

void ApiUI::SetDefaultAds(std::string url) {
    std::lock_guard lock(mutex_);
    defaultAds = std::move(url);
}

void ApiUI::SetAdsSource(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    adsSource = std::move(urls);
}

// Changes which screen RefreshCurrentUI replays and whether ShowQRIS is accepted, without
// contacting the display.
void ApiUI::SetState(State s) {
    std::lock_guard lock(mutex_);
    state = s;
}

ApiUI::State ApiUI::GetState() {
    std::lock_guard lock(mutex_);
    return state;
}

}  // namespace virerud::display
