/*
 * Asks the main-engine service for a gate's package and turns the JSON answer into a PackageCheck.
 * The request is sent once, the body is decoded in nested steps, and the answer is logged with its
 * timing before the result is returned. Each failure is logged here and also returned as an error
 * that tells an unsent request, a missing answer and an unreadable body apart.
 */
#include "backend/ApiMainEngine.hpp"

#include "backend/ApiLoggers.hpp"
#include "backend/ApiTime.hpp"
#include "backend/JsonDecode.hpp"

#include <array>

namespace virerud::backend {

namespace {

constexpr std::array<FieldSpec, 4> kAnswerFields = {{{"status", JsonKind::Integer},
                                                     {"code", JsonKind::Integer},
                                                     {"message", JsonKind::Text},
                                                     {"data", JsonKind::Object}}};
constexpr std::array<FieldSpec, 5> kDataFields = {{{"location_id", JsonKind::Integer},
                                                   {"location_name", JsonKind::Text},
                                                   {"gate_id", JsonKind::Text},
                                                   {"package", JsonKind::Text},
                                                   {"features", JsonKind::List}}};
constexpr std::array<FieldSpec, 4> kFeatureFields = {{{"code", JsonKind::Text},
                                                      {"name", JsonKind::Text},
                                                      {"enabled", JsonKind::Boolean},
                                                      {"feature_active", JsonKind::Boolean}}};

// Keeps the whole answer beside the extracted result, because the caller still logs its code,
// message and data.
struct Decoded {
    Record answer;
    PackageCheck result;
};

// Works inwards from the answer to its data and then to each feature. The first error ends it, so
// one unreadable feature fails the whole check and no shortened list is returned.
Result<Decoded> Decode(std::string_view body) {
    auto answer = DecodeBody(body, kAnswerFields);
    if (!answer) return std::unexpected(answer.error());
    auto data = Record::Decode(answer->Value("data"), kDataFields);
    if (!data) return std::unexpected(data.error());
    PackageCheck result{data->Text("gate_id"), data->Text("package"), std::nullopt};
    if (data->Has("features")) {
        // Creates the list before filling it, so an answer with "features": [] gives an empty
        // list, while one without features stays nullopt.
        result.features.emplace();
        for (const Json& item : data->Value("features")) {
            auto f = Record::Decode(item, kFeatureFields);
            if (!f) return std::unexpected(f.error());
            // Both flags are kept as received. A feature with enabled true and feature_active
            // false is stored, but its IsEnabled is false.
            result.features->push_back(Feature{f->Text("code"), f->Text("name"), f->Bool("enabled"), f->Bool("feature_active")});
        }
    }
    return Decoded{std::move(*answer), std::move(result)};
}

}  // namespace

ApiMainEngine::ApiMainEngine(std::string base, logger::LoggerSync* log)
    : baseUrl(std::move(base)), log_(log != nullptr ? *log : ClientLogger()) {}

// The object is built directly in the caller's storage, so returning it by value needs no copy or
// move.
ApiMainEngine NewApiMainEngine(std::string baseUrl) { return ApiMainEngine(std::move(baseUrl)); }

BackendResult<PackageCheck> ApiMainEngine::MainEnginePackageCheck(const std::string& gateId) {
    const std::int64_t startMs = GetTimestamp();
    const std::string startText = GetTimeStr();
    http::HttpRequest request;
    request.method = "GET";
    // The gate ID is escaped because it becomes part of the path, where a reserved character could
    // otherwise change which address is called.
    request.url = baseUrl + "/api/v1/main-engine/location-package/" + http::PathEscape(gateId) + "/virerud";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeout = kTimeout;

    auto response = http_.Perform(request);
    if (!response) {
        if (response.error().kind == http::HttpErrorKind::InvalidRequest)
            log_.Errorf("main engine package check request failed: %s", response.error().text);
        else
            log_.Errorf("main engine package check failed: %s", response.error().text);
        if (response.error().kind == http::HttpErrorKind::InvalidRequest)
            return Unexpected(BackendError::Unsent(response.error().text));
        return Unexpected(BackendError::NoAnswer(response.error().text, response.error().kind == http::HttpErrorKind::TimedOut));
    }
    // The HTTP status is logged but decides nothing: an error status with a readable body still
    // gives a result.
    auto decoded = Decode(response->body);
    if (!decoded) {
        log_.Errorf("main engine package check failed: %s", decoded.error().text);
        return Unexpected(BackendError::Unreadable(decoded.error().text));
    }
    const Record& answer = decoded->answer;
    log_.Info("main engine package check status status code: ", response->status);
    log_.Info("main engine package check status err code ", answer.Int("code"));
    Json line = Json::object();
    line["status"] = answer.Int("status");
    line["code"] = answer.Int("code");
    line["message"] = answer.Text("message");
    line["data"] = answer.Value("data");
    log_.Infof("main engine package check status response: %v", DumpLine(line));
    log_.Info("main engine package check status start: ", startText);
    log_.Info("main engine package check status finish: ", GetTimeStr());
    // Counted from before the request was built, so it covers the exchange, the decoding and the
    // log lines above.
    log_.Infof("main engine package check status latency: %d ms", GetTimestamp() - startMs);
    log_.Infof("main engine package check status: %s", answer.Text("message"));
    // The result is a member of a local object, so without the explicit move the feature list
    // would be copied. The answer logged above is a separate member and is not affected.
    return std::move(decoded->result);
}

}  // namespace virerud::backend
