#include "backend/ApiClient.hpp"

#include "backend/ApiLoggers.hpp"
#include "backend/FormEncoding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace virerud::backend {

namespace {

constexpr const char* kSource = "VIRERUD";

// The search resumes behind the inserted text. Otherwise a one-letter password "d" would be found
// again inside "[hidden]" and the loop would never end. An empty search text matches at every
// position, hence the early return.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
    if (what.empty()) return text;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

}  // namespace

ApiClient::ApiClient(ApiClientConfig config, ApiClientOptions options)
    : settingsAtStart_(config),
      log_(options.log != nullptr ? *options.log : ClientLogger()),
      baseUrl_(config.BaseUrl) {
    RenewToken();
    if (settingsAtStart_.RenewRate > 0 && options.renewToken) {
        // Counted in seconds and capped, so no renew_rate can overflow the clock's count.
        constexpr std::int64_t kLongestSeconds = 365LL * 24 * 60 * 60;
        const std::chrono::seconds period(std::min(settingsAtStart_.RenewRate, kLongestSeconds));
        renewal_.Start("token-renewal", period, [this, period](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
            RenewToken();
            return period;
        });
    }
    log_.Info("API created");
}

ApiClient::~ApiClient() = default;

std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config, ApiClientOptions options) {
    return std::make_unique<ApiClient>(std::move(config), std::move(options));
}

void ApiClient::RenewToken() {
    if (auto ok = Login(); !ok) log_.Error("Renew token error: ", Redact(ok.error().text));
}

BackendResult<> ApiClient::Login() {
    Form form;
    form.Add("source", kSource).Add("username", settingsAtStart_.Username).Add("password", settingsAtStart_.Password);
    auto sent = SendRaw("POST", LoginBaseUrl() + "/api/v1/login", form.Encode(), false);
    if (!sent) {
        log_.Error("Login failed");
        BackendError e = sent.error().error;
        e.text = Redact(std::move(e.text));
        return Unexpected(std::move(e));
    }
    // Only the body decides; the HTTP status of a login answer is not looked at.
    auto answer = DecodeApiResponse(sent->body, AnswerShape::Full);
    if (!answer) {
        const std::string text = Redact(answer.error().text);
        log_.Error("Login failed: ", text);
        return Unexpected(BackendError::Unreadable(text));
    }
    if (answer->Status == 0) {
        const std::string text = Redact(answer->Message);
        log_.Error("Login failed: ", text);
        return Unexpected(BackendError{BackendErrorKind::Refused, answer->Code, false, text});
    }
    {
        std::unique_lock lock(mutex_);
        token_ = answer->Token;
    }
    log_.Info("Cloud API login success");
    return {};
}

std::string ApiClient::LoginBaseUrl() const {
    // The password goes only to the back end of config.yaml: a base address moved elsewhere
    // later (by a property update) is sent the token, never the password.
    std::string current = BaseUrl();
    if (http::UrlOrigin(current) == http::UrlOrigin(settingsAtStart_.BaseUrl)) return current;
    return settingsAtStart_.BaseUrl;
}

// Hides the password both as typed and in its query-escaped form, since an error text or a
// server's message may quote either one. Texts from a login have to pass through here before they
// are logged or returned.
std::string ApiClient::Redact(std::string text) const {
    const std::string& password = settingsAtStart_.Password;
    if (password.empty()) return text;
    text = ReplaceAll(std::move(text), password, "[hidden]");
    return ReplaceAll(std::move(text), QueryEscape(password), "[hidden]");
}

void ApiClient::SetBaseUrl(std::string url) {
    std::unique_lock lock(mutex_);
    baseUrl_ = std::move(url);
}

void ApiClient::SetBridgeBaseUrl(std::string url) {
    std::unique_lock lock(mutex_);
    bridgeBaseUrl_ = std::move(url);
}

void ApiClient::SetTrackingCode(std::string code) {
    std::unique_lock lock(mutex_);
    trackingCode_ = std::move(code);
}

// Returns a copy made under the lock, so the caller can go on using it while a setter replaces the
// original.
std::string ApiClient::BaseUrl() const {
    std::shared_lock lock(mutex_);
    return baseUrl_;
}

std::string ApiClient::BridgeBaseUrl() const {
    std::shared_lock lock(mutex_);
    return bridgeBaseUrl_;
}

std::string ApiClient::TrackingCode() const {
    std::shared_lock lock(mutex_);
    return trackingCode_;
}

std::expected<http::HttpResponse, ApiClient::Failure> ApiClient::SendRaw(const char* method, const std::string& url,
                                                                           std::string body, bool withToken) {
    http::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(settingsAtStart_.Timeout);
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    if (withToken) {
        // The lock ends with this block, before the request is performed; held longer, it would
        // make a token renewal wait for a slow server.
        std::shared_lock lock(mutex_);
        request.headers.push_back({"Authorization", "Bearer " + token_});
    }
    auto response = http_.Perform(request);
    if (!response) {
        const http::HttpError& e = response.error();
        // A request that could not be formed is kept apart from one that got no answer, because
        // only the second may have reached the server. The timeout flag is passed on with the
        // latter.
        if (e.kind == http::HttpErrorKind::InvalidRequest) return std::unexpected(Failure{Stage::Build, BackendError::Unsent(e.text)});
        return std::unexpected(Failure{Stage::Send, BackendError::NoAnswer(e.text, e.kind == http::HttpErrorKind::TimedOut)});
    }
    return std::move(*response);
}

std::expected<ApiClient::Exchange, ApiClient::Failure> ApiClient::Send(const char* method, const std::string& url,
                                                                         std::string body, AnswerShape shape) {
    auto response = SendRaw(method, url, std::move(body), true);
    if (!response) return std::unexpected(response.error());
    // The body is decoded whatever the HTTP status was; the status only travels along in the
    // Exchange for the caller.
    auto answer = DecodeApiResponse(response->body, shape);
    if (!answer) return std::unexpected(Failure{Stage::Decode, BackendError::Unreadable(answer.error().text)});
    return Exchange{response->status, std::move(*answer)};
}

void ApiClient::LogFailure(const Failure& failure, const FailLines& lines) {
    const Line& line = failure.stage == Stage::Build ? lines.build : failure.stage == Stage::Send ? lines.send : lines.decode;
    std::string text(line.text);
    if (line.withError) text += failure.error.text;
    log_.Log(line.level, text);
}

void ApiClient::LogAnswer(const Exchange& ex, AnswerShape shape, const AnswerLines& lines) {
    log_.Info(lines.status, ex.httpStatus);
    log_.Info(lines.code, ex.answer.Code);
    log_.Infof(lines.response, Describe(ex.answer, shape));
}

void ApiClient::LogTiming(const Clock& clock, const TimingLines& lines) {
    // Read before the log lines below so that writing them does not add to the latency: started at
    // 1000 and finished at 1250 gives 250.
    const std::int64_t finishMs = GetTimestamp();
    log_.Info(lines.start, clock.startText);
    log_.Info(lines.finish, GetTimeStr());
    log_.Infof(lines.latency, finishMs - clock.startMs);
}

ApiClient::Clock ApiClient::StartClock() { return Clock{GetTimestamp(), GetTimeStr()}; }

BackendError ApiClient::CodeError(std::int64_t code) { return BackendError::Refusal(code); }

}  // namespace virerud::backend
