#pragma once
// Route plumbing of the local API: path matching that ignores letter case and a final "/", the
// route helpers and the answer helpers with the framework texts the peers know.

#include "server/HttpMessage.hpp"
#include "server/HttpServer.hpp"
#include "server/JsonBody.hpp"
#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace virerud::server {

// True when the request path is the route's path in any letter case, with or without one
// final "/".
bool PathMatches(std::string_view requestPath, std::string_view routePath);

void Get(HttpServer& app, std::string_view path, HttpServer::Handler handler, RunOn where = RunOn::Worker);
void Post(HttpServer& app, std::string_view path, HttpServer::Handler handler, RunOn where = RunOn::Worker);

// The answer to a path or method no route serves.
void AnswerNotFound(Response& res);

// Writes a JSON answer with HTTP 200.
void AnswerJson(Response& res, const nlohmann::ordered_json& body);
nlohmann::ordered_json PlainAnswer(bool status, const std::string& message);
nlohmann::ordered_json CodedAnswer(bool status, int code, const std::string& message);

void AnswerBodyError(Response& res, const BodyError& error);

// Decodes the body into a record. On failure answers as the framework does (500 with the parse
// error as plain text, 422 for a content type it cannot decode) and returns nothing.
template <class T>
std::optional<T> DecodeOrAnswer(const Request& req, Response& res, Result<T> (*decode)(const nlohmann::json&)) {
    auto doc = ReadJsonBody(req);
    if (!doc) {
        AnswerBodyError(res, doc.error());
        return std::nullopt;
    }
    auto record = decode(*doc);
    if (!record) {
        AnswerBodyError(res, BodyError{false, record.error().text});
        return std::nullopt;
    }
    return std::move(*record);
}

// Decodes the body into a record; every failure, the content type's included, is a text.
template <class T>
Result<T> DecodeBody(const Request& req, Result<T> (*decode)(const nlohmann::json&)) {
    auto doc = ReadJsonBody(req);
    if (!doc) return Fail(doc.error().text);
    return decode(*doc);
}

}  // namespace virerud::server
