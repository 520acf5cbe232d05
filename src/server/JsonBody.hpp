#pragma once
// Reading the JSON bodies of the local API. A request record is decoded leniently about what is
// missing (an absent key or null keeps the field's zero value) and strictly about types (a text
// where a number is expected fails the whole body), so a peer's mistake is reported, never guessed.

#include "server/HttpMessage.hpp"
#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virerud::server {

struct BodyError {
    // true: the content type is not one we decode (answered 422); false: the body did not parse.
    bool unsupportedContentType = false;
    std::string text;
};

// Parses the request body by its content type; only JSON is accepted.
std::expected<nlohmann::json, BodyError> ReadJsonBody(const Request& req);

// Reads the members of one JSON object into a record; the first type mismatch is kept and every
// later read is skipped.
class JsonFields {
public:
    // A null document reads as an empty object; anything else but an object is an error. The
    // document must outlive the reader.
    explicit JsonFields(const nlohmann::json& doc, std::string path = {});

    JsonFields& Text(std::string_view key, std::string& out);
    JsonFields& Integer(std::string_view key, std::int64_t& out);
    JsonFields& Number(std::string_view key, double& out);
    JsonFields& Boolean(std::string_view key, bool& out);
    // Absent or null stays empty; a text is taken; any other type is an error.
    JsonFields& OptionalText(std::string_view key, std::optional<std::string>& out);
    // Reads a nested object with its own reader; its error becomes this reader's error.
    template <class F>
    JsonFields& Object(std::string_view key, F&& read) {
        if (error_) return *this;
        static const nlohmann::json kAbsent;
        const nlohmann::json* v = Find(key);
        JsonFields nested(v ? *v : kAbsent, Path(key));
        if (!nested.error_) read(nested);
        if (nested.error_) error_ = nested.error_;
        return *this;
    }

    Result<> Done() const;

private:
    const nlohmann::json* Find(std::string_view key) const;
    std::string Path(std::string_view key) const;
    void Mismatch(std::string_view key, const nlohmann::json& v, std::string_view expected);

    const nlohmann::json* obj_ = nullptr;
    std::string path_;
    std::optional<std::string> error_;
};

}  // namespace virerud::server
