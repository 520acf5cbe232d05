/*
 * Ties the local API's routes to an httplib server and writes its standard answers. A request
 * first meets the admission step, then the rewrite that turns a GET with a body into a marked
 * POST, and only then the routes. Get and Post both register POST handlers that test the marker,
 * so they depend on PrepareServer having been called on the same server. Failures end in the error
 * and exception hooks, while JSON results and body errors go out through the answer helpers.
 */
#include "server/HttpRouting.hpp"

#include "server/GuardedServer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <exception>

namespace virerud::server {

namespace {

// httplib reads no body for GET requests, yet the journal route is a GET with a JSON body. Such a
// request is turned into a POST before routing so its body is read, and marked so that only the
// GET routes accept it. A marker sent by a peer is dropped first.
constexpr const char* kBodyGetMarker = "X-Virerud-Get-With-Body";

// A Content-Length made only of zeros counts as no body: "0" and "000" give false, "12" gives
// true. Transfer-Encoding decides first, because such a request need not state a length.
bool AnnouncesBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

void AnswerNotFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
}

}  // namespace

// Letters become two-character classes and digits stay as they are, so "/Log/v1/" gives
// "/[lL][oO][gG]/[vV]1/?".
std::string PathPattern(std::string_view path) {
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += fmt::format("[{}{}]", static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)));
        } else if (std::isalnum(u) || c == '/' || c == '_' || c == '-') {
            out += c;
        } else {
            // Other characters are escaped so that a "." in a path matches only a dot.
            out += '\\';
            out += c;
        }
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out + "/?";
}

// Strips any number of final slashes from both sides, so "/LOG//" equals "/log" and "/" equals an
// empty path. The size test keeps the loop's index inside both views.
bool PathIs(std::string_view requestPath, std::string_view path) {
    while (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (requestPath.size() != path.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(requestPath[i])) != std::tolower(static_cast<unsigned char>(path[i])))
            return false;
    return true;
}

void PrepareServer(httplib::Server& app, Admission admit) {
    app.set_pre_routing_handler([admit = std::move(admit)](const httplib::Request& req, httplib::Response& res) {
        // Handled stops httplib from routing, so an admission step that returns false must have
        // filled in the answer already.
        if (admit && !admit(req, res)) return httplib::Server::HandlerResponse::Handled;
        // The request object belongs to the connection's task and is not shared; httplib only
        // hands it out as const.
        auto& mutableReq = const_cast<httplib::Request&>(req);
        // Must come before the marker is set below; otherwise a plain POST carrying the header
        // would reach a GET route.
        mutableReq.headers.erase(kBodyGetMarker);
        if (mutableReq.method == "GET" && AnnouncesBody(mutableReq)) {
            mutableReq.method = "POST";
            mutableReq.set_header(kBodyGetMarker, "1");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    app.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Runs before the 404 test so that the test sees the status it leaves. A 404 that already
        // has a body keeps its own text.
        MarkBodyTooLarge(res);
        if (res.status == 404 && res.body.empty()) AnswerNotFound(res);
    });
    app.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        // Stays the answer when the pointer is null or the thrown object is not a std::exception.
        std::string text = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(text, "text/plain; charset=utf-8");
    });
}

// Registers the handler twice, for a plain GET and for the rewritten one. httplib runs the first
// route that matches, so a path given to both Get and Post would be answered by whichever was
// registered first.
void Get(httplib::Server& app, std::string_view path, httplib::Server::Handler handler) {
    const std::string pattern = PathPattern(path);
    app.Get(pattern, handler);
    app.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header(kBodyGetMarker)) return AnswerNotFound(res);
        handler(req, res);
    });
}

void Post(httplib::Server& app, std::string_view path, httplib::Server::Handler handler) {
    app.Post(PathPattern(path), [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header(kBodyGetMarker)) return AnswerNotFound(res);
        handler(req, res);
    });
}

void AnswerJson(httplib::Response& res, const nlohmann::ordered_json& body) {
    res.status = 200;
    // The replace handler substitutes invalid UTF-8, where the default one would throw. The -1
    // keeps the output on one line.
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

nlohmann::ordered_json PlainAnswer(bool status, const std::string& message) {
    nlohmann::ordered_json j;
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

// The 422 answer has a fixed text and drops error.text; the 500 answer sends it. DecodeOrAnswer
// also comes here for type mismatches, with the flag false.
void AnswerBodyError(httplib::Response& res, const BodyError& error) {
    if (error.unsupportedContentType) {
        res.status = 422;
        res.set_content("Unprocessable Entity", "text/plain; charset=utf-8");
        return;
    }
    res.status = 500;
    res.set_content(error.text, "text/plain; charset=utf-8");
}

}  // namespace virerud::server
