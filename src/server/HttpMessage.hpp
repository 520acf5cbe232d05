#pragma once
// One request of the local API as a route sees it, complete with its body, and the answer the
// route writes. Header names compare without regard to letter case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virerud::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;  // decoded, without the query
    Headers headers;   // as received, in order
    std::string body;

    // The first value of the header, empty when it is absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType;
    Headers headers;

    void SetContent(std::string content, std::string type) {
        body = std::move(content);
        contentType = std::move(type);
    }
    void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// True when the two texts differ at most in the letter case of ASCII letters.
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace virerud::server
