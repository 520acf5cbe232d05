// QRIS payment code and status, and the withdrawal of an entry whose ticket did not print.

#include "backend/ApiClient.hpp"
#include "backend/FormEncoding.hpp"

namespace virerud::backend {

// The text under qris_value is returned only when three checks pass in turn: Send got an answer,
// its code is 200, and its data holds that text. Every earlier exit hands the caller a
// BackendError instead.
BackendResult<std::string> ApiClient::GenerateQRIS(const std::string& trxId, const std::string& gateId, const std::string& date) {
    const Clock clock = StartClock();
    Form form;
    form.Add("source", "VIRERUD").Add("transaction_id", trxId).Add("gate_id", gateId).Add("date", date);
    const std::string body = form.Encode();

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/generate-qris", body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{"Generate QRIS failed, "}, {"Generate QRIS failed 2, "}, {"Generate QRIS failed 2, "}});
        // LogFailure takes the whole failure; the caller gets only the BackendError inside it.
        return std::unexpected(ex.error().error);
    }
    log_.Info("generate QRIS body: ", body);
    LogAnswer(*ex, AnswerShape::Full, {"generate QRIS Status Code: ", "generate QRIS err code ", "generate QRIS response: %v"});
    LogTiming(clock, {"generate QRIS rate start: ", "generate QRIS finish: ", "generate QRIS latency: %d ms"});
    const ApiClientResponse& answer = ex->answer;
    // The code is judged before the data, so a 424 with null data comes back as CodeError(424),
    // not as an unreadable answer.
    if (answer.Code != 200) return std::unexpected(CodeError(answer.Code));
    if (answer.Data.is_null()) {
        log_.Error("Data is nill");
        return Unexpected(BackendError::Unreadable("200"));
    }
    if (auto qris = TextAt(answer.Data, "qris_value")) {
        log_.Info("Generate QRIS success");
        return *qris;
    }
    log_.Error("qris value is null");
    return Unexpected(BackendError::Unreadable("qris value is nill"));
}

// Value and error travel side by side here, so a caller can read the code even when the error is
// set. When Send fails, only the error is filled in and the value stays as constructed.
WithError<std::int64_t> ApiClient::CheckXenditStatus(const std::string& trxId) {
    const Clock clock = StartClock();
    WithError<std::int64_t> out;
    Form form;
    form.Add("source", "VIRERUD").Add("transaction_id", trxId);
    const std::string body = form.Encode();
    log_.Info("check xendit status body: ", body);

    // Only Code and Message are read below, so this asks for CodeStatusMessage, while the two
    // calls that check Data ask for Full.
    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/check-xendit-status", body, AnswerShape::CodeStatusMessage);
    if (!ex) {
        const Line line{"Check xendit status failed: "};
        LogFailure(ex.error(), {line, line, line});
        out.error = ex.error().error;
        return out;
    }
    LogAnswer(*ex, AnswerShape::CodeStatusMessage,
              {"check xendit status Status Code: ", "check xendit status err code ", "check xendit status response: %v"});
    LogTiming(clock, {"check xendit status start: ", "check xendit status finish: ", "check xendit status latency: %d ms"});
    // Stored before the code is judged, so it survives a refusal: 200 gives value 200 with no
    // error set, 500 gives value 500 together with CodeError(500).
    out.value = ex->answer.Code;
    // 404: the back end already settled the payment through its own notification.
    if (out.value == 200 || out.value == 404) {
        log_.Infof("Check xendit status: %s", ex->answer.Message);
    } else {
        log_.Errorf("Check xendit status: %s", ex->answer.Message);
        out.error = CodeError(out.value);
    }
    return out;
}

// Success carries no value: the caller learns only that the withdrawal went through, or which
// BackendError stopped it.
BackendResult<> ApiClient::CancelGateIn(const CancelGateInRequest& req) {
    const Clock clock = StartClock();
    Form form;
    form.Add("source", "VIRERUD").Add("transaction_id", req.trxId).Add("gate_id", req.gateId);
    const std::string body = form.Encode();

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/delete-transaction", body, AnswerShape::Full);
    if (!ex) {
        LogFailure(ex.error(), {{"cancel gate in failed, "}, {"cancel gate in failed 2, "}, {"cancel gate in failed 2, "}});
        return std::unexpected(ex.error().error);
    }
    log_.Info("cancel gate in body: ", body);
    LogAnswer(*ex, AnswerShape::Full, {"cancel gate in Status Code: ", "cancel gate in err code ", "cancel gate in response: %v"});
    LogTiming(clock, {"cancel gate in rate start: ", "cancel gate in finish: ", "cancel gate in latency: %d ms"});
    if (ex->answer.Code != 200) return std::unexpected(CodeError(ex->answer.Code));
    // Nothing in the data is used, yet it must be present: code 200 with null data is reported as
    // a failed cancel.
    if (ex->answer.Data.is_null()) {
        log_.Error("Data is nil");
        return Unexpected(BackendError::Unreadable("data is nil"));
    }
    log_.Info("cancel gate in success");
    return {};
}

}  // namespace virerud::backend
