// Help requests, member notification, passage acknowledgement, life-cycle milestones and the
// bridge's log records.

#include "backend/ApiClient.hpp"
#include "backend/FormEncoding.hpp"

namespace virerud::backend {

// Title and message are left out of the form when empty. The other fields are added even when
// empty, so the back end still receives their keys.
BackendResult<> ApiClient::AskHelp(const HelpRequest& req) {
    const Clock clock = StartClock();
    Form form;
    form.Add("source", "VIRERUD").Add("gate_id", req.gateId).Add("type", req.type);
    if (!req.title.empty()) form.Add("title", req.title);
    if (!req.message.empty()) form.Add("message", req.message);
    form.Add("lpr_data", req.lpr).Add("ticket_id", req.ticketId).Add("transaction_id", req.trxId).Add("date", req.date);
    const std::string body = form.Encode();
    // Logged before sending, so a request that gets no answer still leaves its content in the log.
    log_.Info("ask help body: ", body);

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/ask-help", body, AnswerShape::CodeStatusMessageToken);
    if (!ex) {
        LogFailure(ex.error(), {{"Ask help failed 1, "}, {"Ask help failed 2, "}, {"Ask help failed 3, "}});
        return std::unexpected(ex.error().error);
    }
    LogAnswer(*ex, AnswerShape::CodeStatusMessageToken, {"Ask Help Status Code: ", "Ask Help err code ", "Ask Help response: %v"});
    LogTiming(clock, {"ask help start: ", "ask help finish: ", "ask help latency: %d ms"});
    // A decoded answer is not yet a success: a code other than 200, including the 0 that stands
    // for an absent code, becomes an error.
    if (ex->answer.Code != 200) return std::unexpected(CodeError(ex->answer.Code));
    log_.Info("Ask help success");
    return {};
}

// The caller supplies the date, so it can be the time of the event and not that of this call. The
// form is encoded straight into the call because nothing else needs the text.
BackendResult<> ApiClient::MemberLock(const std::string& trxId, const std::string& date) {
    const Clock clock = StartClock();
    Form form;
    form.Add("source", "VIRERUD").Add("transaction_id", trxId).Add("date", date);

    auto ex = Send("POST", BaseUrl() + "/api/v2/trigger-member-notification", form.Encode(), AnswerShape::CodeStatusMessage);
    if (!ex) {
        LogFailure(ex.error(), {{""}, {"Member lock failed 2, "}, {"Member lock failed 2, "}});
        return std::unexpected(ex.error().error);
    }
    LogAnswer(*ex, AnswerShape::CodeStatusMessage,
              {"Member Lock Status Code: ", "Member Lock err code ", "Member Lock response: %v"});
    LogTiming(clock, {"member lock trigger start: ", "member lock trigger finish: ", "member lock trigger latency: %d ms"});
    if (ex->answer.Code != 200) return std::unexpected(CodeError(ex->answer.Code));
    log_.Info("Member lock trigger success");
    return {};
}

// Unlike MemberLock, this stamps the date itself at the moment of the call. It takes no timing, so
// only the answer is logged.
BackendResult<> ApiClient::GateResponse(const std::string& gateType, const std::string& transactionId) {
    Form form;
    form.Add("source", "VIRERUD").Add("id", transactionId).Add("date", GetTimeStr());
    // The gate type is one path segment, whatever it holds.
    const std::string url = BaseUrl() + "/api/v2/gate/" + http::PathEscape(gateType) + "/response";

    auto ex = Send("POST", url, form.Encode(), AnswerShape::CodeStatusMessage);
    if (!ex) {
        LogFailure(ex.error(), {{"Gate Response failed, "}, {"Gate Response failed 2, "}, {"Gate In Response failed 2, "}});
        return std::unexpected(ex.error().error);
    }
    LogAnswer(*ex, AnswerShape::CodeStatusMessage,
              {"Gate Response Status Code: ", "Gate Response err code ", "Gate Response response: %v"});
    if (ex->answer.Code != 200) return std::unexpected(CodeError(ex->answer.Code));
    log_.Info("Gate Response success");
    return {};
}

// The tracking code is a parameter because a milestone can belong to a cycle other than the one
// the client is in now. The date is taken when the form is built, so a late call carries a late
// time.
BackendResult<> ApiClient::LifeCycleTracking(const std::string& trackingId, const std::string& gateId, const std::string& trackingCode,
                                      const std::string& order, const std::string& description) {
    Form form;
    form.Add("source", "VIRERUD")
        .Add("tracking_id", trackingId)
        .Add("gate_id", gateId)
        .Add("tracking_code", trackingCode)  // the cycle's own code, not the client's current one
        .Add("order", order)
        .Add("description", description)
        .Add("date", GetTimeStr());

    auto ex = Send("POST", BaseUrl() + "/api/v2/gate/log/tracking", form.Encode(), AnswerShape::CodeStatusMessage);
    if (!ex) {
        LogFailure(ex.error(),
                   {{"Life Cycle Tracking failed, "}, {"Life Cycle Trackingfailed 2, "}, {"Life Cycle Tracking failed 2, "}});
        return std::unexpected(ex.error().error);
    }
    LogAnswer(*ex, AnswerShape::CodeStatusMessage,
              {"Life Cycle Tracking Status Code: ", "Life Cycle Tracking err code ", "Life Cycle Tracking response: %v"});
    if (ex->answer.Code != 200) return std::unexpected(CodeError(ex->answer.Code));
    log_.Info("Life Cycle Tracking success");
    return {};
}

// Works without Send: it posts JSON to the bridge's own base URL, sets its own headers and sorts
// the failures itself. Unsent means nothing went out, NoAnswer that no response came back, and
// Unreadable that the response could not be decoded.
BackendResult<> ApiClient::SendLog(const std::string& gateId, const Json& data) {
    std::string body;
    try {
        // A brace list of pairs whose first items are strings becomes an object, here {"gate":
        // ..., "data": ...}. Unlike DumpLine, this dump is strict: invalid UTF-8 in either part
        // throws, and the catch reports it before a request is made.
        body = Json{{"gate", gateId}, {"data", data}}.dump();
    } catch (const Json::exception& e) {
        return Unexpected(BackendError::Unsent(logger::Sprintf("error marshaling data: %v", e.what())));
    }
    http::HttpRequest request;
    request.method = "POST";
    request.url = BridgeBaseUrl() + "/api/gate_log";
    request.body = std::move(body);
    // Uses the timeout from the settings held since start, so it needs no lock here.
    request.timeout = std::chrono::seconds(settingsAtStart_.Timeout);
    {
        // The shared lock covers the read of token_. Its block ends before Perform, so a slow
        // network call does not hold up a thread that wants to replace the token.
        std::shared_lock lock(mutex_);
        request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    }
    auto response = http_.Perform(request);
    if (!response) {
        // An invalid request was refused before sending, so it counts as unsent. Other kinds count
        // as no answer, with a flag that marks a timeout.
        const bool notBuilt = response.error().kind == http::HttpErrorKind::InvalidRequest;
        const std::string text =
            logger::Sprintf(notBuilt ? "error creating request: %v" : "error sending request: %v", response.error().text);
        if (notBuilt) return Unexpected(BackendError::Unsent(text));
        return Unexpected(BackendError::NoAnswer(text, response.error().kind == http::HttpErrorKind::TimedOut));
    }
    static constexpr FieldSpec kFields[] = {{"status", JsonKind::Boolean}, {"message", JsonKind::Text}};
    // The record is decoded as a check and then dropped. An empty body fails to parse, and
    // {"status": "ok"} fails because status must be a Boolean.
    if (auto record = DecodeBody(response->body, kFields); !record)
        return Unexpected(BackendError::Unreadable(logger::Sprintf("error decoding response JSON: %v", record.error().text)));
    return {};
}

}  // namespace virerud::backend
