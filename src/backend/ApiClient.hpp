#pragma once
// The single client of the cloud parking back end. It logs in when built and again every
// RenewRate seconds (a timer on the service it is given), and carries every back-end operation: one shared instance serves all tasks.
// A refusal comes back as a BackendError of kind Refused with the result code, whose text is
// that code in decimal.

#include "backend/ApiRecords.hpp"
#include "backend/BackendError.hpp"
#include "backend/GateParameters.hpp"
#include "backend/JsonDecode.hpp"
#include "backend/LaneBackend.hpp"
#include "common/Result.hpp"
#include "common/DutyThread.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/http/HttpClient.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace virerud::backend {

struct ApiClientOptions {
    logger::LoggerSync* log = nullptr;  // the CLIENT logger when null
    // Renews the token every renew rate on a thread of the client's own; off, it is not renewed.
    bool renewToken = false;
};

class ApiClient : public LaneBackend {
public:
    // Logs in once (a failure is logged and the client starts without a token) and starts the
    // token renewal.
    explicit ApiClient(ApiClientConfig config, ApiClientOptions options = {});
    ~ApiClient() override;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    BackendResult<> Login();

    void SetBaseUrl(std::string url);
    void SetBridgeBaseUrl(std::string url);
    void SetTrackingCode(std::string code);
    std::string BaseUrl() const;
    std::string BridgeBaseUrl() const;
    std::string TrackingCode() const;

    // Gate list of the location; fills the records from this gate's entry. Missing required
    // properties are an error (the lane cannot run without them).
    BackendResult<> GetParameters(std::int64_t locationId, const std::string& gateId, Gate& gate, Pinout& pinout);
    BackendResult<> GetParameters(std::int64_t locationId, const std::string& gateId, GateParameters& parameters);

    WithError<CheckLprResult> CheckLPR(const CheckLprRequest& req) override;
    WithError<GateInResult> GateIn(const GateInRequest& req) override;
    WithError<ParkingRate> CheckParkingRates(const ParkingRateRequest& req) override;
    WithError<std::string> GateOut(const GateOutRequest& req) override;  // the transaction ID
    BackendResult<std::string> GenerateQRIS(const std::string& trxId, const std::string& gateId, const std::string& date);
    WithError<std::int64_t> CheckXenditStatus(const std::string& trxId);  // the body's code
    BackendResult<> CancelGateIn(const CancelGateInRequest& req) override;

    BackendResult<> AskHelp(const HelpRequest& req) override;
    BackendResult<> MemberLock(const std::string& trxId, const std::string& date);
    BackendResult<> GateResponse(const std::string& gateType, const std::string& transactionId);
    BackendResult<> LifeCycleTracking(const std::string& trackingId, const std::string& gateId, const std::string& trackingCode,
                               const std::string& order, const std::string& description);
    // Indicator and resource records to the local bridge.
    BackendResult<> SendLog(const std::string& gateId, const Json& data);

    // Shared by the operations' files.
    enum class Stage { Build, Send, Decode };
    struct Failure {
        Stage stage;
        BackendError error;
    };
    struct Exchange {
        long httpStatus = 0;
        ApiClientResponse answer;
    };
    struct Clock {
        std::int64_t startMs = 0;
        std::string startText;
    };
    // One failure log line: its text, followed by the error text unless withError is false.
    struct Line {
        std::string_view text;
        bool withError = true;
        logger::Level level = logger::Level::Error;
    };
    struct FailLines {
        Line build, send, decode;
    };
    struct AnswerLines {
        std::string_view status, code, response;  // response is a format with one %v
    };
    struct TimingLines {
        std::string_view start, finish, latency;  // latency is a format with one %d
    };

private:
    std::expected<http::HttpResponse, Failure> SendRaw(const char* method, const std::string& url, std::string body,
                                                        bool withToken);
    std::expected<Exchange, Failure> Send(const char* method, const std::string& url, std::string body, AnswerShape shape);
    void LogFailure(const Failure& failure, const FailLines& lines);
    void LogAnswer(const Exchange& ex, AnswerShape shape, const AnswerLines& lines);
    void LogTiming(const Clock& clock, const TimingLines& lines);
    static Clock StartClock();
    static BackendError CodeError(std::int64_t code);
    // The password never reaches a log line, even when a server echoes it back.
    std::string Redact(std::string text) const;
    void RenewToken();
    std::string LoginBaseUrl() const;

    const ApiClientConfig settingsAtStart_;  // Timeout, Username, Password, RenewRate never change
    logger::LoggerSync& log_;
    http::HttpClient http_;

    mutable std::shared_mutex mutex_;  // guards the four below
    std::string baseUrl_;
    std::string token_;
    std::string trackingCode_;
    std::string bridgeBaseUrl_;

    DutyThread renewal_;  // last: stopped, a renewal in progress waited for, before anything else goes
};

std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config, ApiClientOptions options = {});

}  // namespace virerud::backend
