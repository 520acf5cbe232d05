#pragma once
// Route plumbing of the local API on top of cpp-httplib: path matching that ignores letter case
// and a trailing "/", GET routes that carry a JSON body, and the answer helpers.

#include "server/JsonBody.hpp"
#include "common/Result.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace virerud::server {

// A regular expression that matches the path in any letter case, with or without a final "/".
std::string PathPattern(std::string_view path);

// True when the path is `path` in any letter case, with or without a final "/".
bool PathIs(std::string_view requestPath, std::string_view path);

// Decides before routing whether a request may go on; one that may not has its answer written.
using Admission = std::function<bool(const httplib::Request&, httplib::Response&)>;

// Installs the pre-routing step (admission first), the 404 text and the exception answer.
void PrepareServer(httplib::Server& app, Admission admit);

void Get(httplib::Server& app, std::string_view path, httplib::Server::Handler handler);
void Post(httplib::Server& app, std::string_view path, httplib::Server::Handler handler);

// Writes a JSON answer with HTTP 200.
void AnswerJson(httplib::Response& res, const nlohmann::ordered_json& body);
nlohmann::ordered_json PlainAnswer(bool status, const std::string& message);
nlohmann::ordered_json CodedAnswer(bool status, int code, const std::string& message);

// Decodes the body into a record. On failure answers as the framework does (500 with the parse
// error as plain text, 422 for a content type it cannot decode) and returns nothing.
template <class T>
std::optional<T> DecodeOrAnswer(const httplib::Request& req, httplib::Response& res,
                                Result<T> (*decode)(const nlohmann::json&));
// Decodes the body into a record; every failure, the content type's included, is a text.
template <class T>
Result<T> DecodeBody(const httplib::Request& req, Result<T> (*decode)(const nlohmann::json&)) {
    auto doc = ReadJsonBody(req);
    if (!doc) return Fail(doc.error().text);
    return decode(*doc);
}

void AnswerBodyError(httplib::Response& res, const BodyError& error);

template <class T>
std::optional<T> DecodeOrAnswer(const httplib::Request& req, httplib::Response& res,
                                Result<T> (*decode)(const nlohmann::json&)) {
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

}  // namespace virerud::server
