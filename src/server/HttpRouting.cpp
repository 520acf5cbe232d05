/*
 * Registers routes on the HttpServer and builds the answers that handlers and the body decoders
 * send.
 */
#include "server/HttpRouting.hpp"

#include <cctype>

namespace virerud::server {

bool PathMatches(std::string_view requestPath, std::string_view routePath) {
    // A final slash is dropped only as the sole extra character: "/gate/" matches "/gate", but
    // "/gate//" does not.
    if (requestPath.size() == routePath.size() + 1 && requestPath.back() == '/') requestPath.remove_suffix(1);
    return EqualNoCase(requestPath, routePath);
}

void Get(HttpServer& app, std::string_view path, HttpServer::Handler handler, RunOn where) {
    app.Route(Method::Get, path, std::move(handler), where);
}

void Post(HttpServer& app, std::string_view path, HttpServer::Handler handler, RunOn where) {
    app.Route(Method::Post, path, std::move(handler), where);
}

void AnswerNotFound(Response& res) {
    res.status = 404;
    res.SetContent("404 page not found", "text/plain");
}

void AnswerJson(Response& res, const nlohmann::ordered_json& body) {
    res.status = 200;
    // Invalid UTF-8 in a text is replaced; the default handler would throw and lose the answer.
    res.SetContent(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   "application/json; charset=utf-8");
}

nlohmann::ordered_json PlainAnswer(bool status, const std::string& message) {
    nlohmann::ordered_json j;
    // Insertion order is the order on the wire, so these assignments fix the answer's layout.
    j["status"] = status;
    j["message"] = message;
    return j;
}

nlohmann::ordered_json CodedAnswer(bool status, int code, const std::string& message) {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["code"] = code;
    j["message"] = message;
    return j;
}

void AnswerBodyError(Response& res, const BodyError& error) {
    // This case ignores error.text and sends a fixed one; other failures send their own.
    if (error.unsupportedContentType) {
        res.status = 422;
        res.SetContent("Unprocessable Entity", "text/plain; charset=utf-8");
        return;
    }
    res.status = 500;
    res.SetContent(error.text, "text/plain; charset=utf-8");
}

}  // namespace virerud::server
