#include "server/JsonBody.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace virerud::server {

namespace {

// Drops parameters, outer white space and letter case: " Application/JSON ; charset=utf-8" gives
// "application/json". Without a ";" the whole text is used, and a blank header gives an empty
// text.
std::string MediaType(const std::string& contentType) {
    std::string media = contentType.substr(0, contentType.find(';'));
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    media.erase(media.begin(), std::find_if(media.begin(), media.end(), notSpace));
    media.erase(std::find_if(media.rbegin(), media.rend(), notSpace).base(), media.end());
    std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
    return media;
}

}  // namespace

std::expected<nlohmann::json, BodyError> ReadJsonBody(const Request& req) {
    const std::string media = MediaType(req.Header("Content-Type"));
    if (media != "application/json") {
        return std::unexpected(BodyError{true, fmt::format("unsupported content type \"{}\"", media)});
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(BodyError{false, e.what()});
    }
    return doc;
}

JsonFields::JsonFields(const nlohmann::json& doc, std::string path) : path_(std::move(path)) {
    // A null document sets neither obj_ nor error_, so later reads find nothing and Done succeeds.
    if (doc.is_object()) {
        obj_ = &doc;
    } else if (!doc.is_null()) {
        error_ = fmt::format("cannot decode {} into {}", doc.type_name(), path_.empty() ? "the request object" : path_);
    }
}

// Gives nullptr for an absent key and for null alike, which is why the readers leave the target
// untouched in both cases.
const nlohmann::json* JsonFields::Find(std::string_view key) const {
    if (!obj_) return nullptr;
    const auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
}

// Key "face" in a reader with path "image" gives "image.face", so errors in nested objects name
// the full position.
std::string JsonFields::Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

// Overwrites error_, so a reader must return early when one is set; that keeps the first mismatch.
void JsonFields::Mismatch(std::string_view key, const nlohmann::json& v, std::string_view expected) {
    error_ = fmt::format("cannot decode {} into field \"{}\" of type {}", v.type_name(), Path(key), expected);
}

JsonFields& JsonFields::Text(std::string_view key, std::string& out) {
    if (error_) return *this;
    if (const nlohmann::json* v = Find(key)) {
        if (v->is_string()) out = v->get<std::string>();
        else Mismatch(key, *v, "string");
    }
    return *this;
}

// An empty string in the body still sets the optional, which keeps it distinct from an absent key.
JsonFields& JsonFields::OptionalText(std::string_view key, std::optional<std::string>& out) {
    if (error_) return *this;
    if (const nlohmann::json* v = Find(key)) {
        if (v->is_string()) out = v->get<std::string>();
        else Mismatch(key, *v, "string");
    }
    return *this;
}

JsonFields& JsonFields::Integer(std::string_view key, std::int64_t& out) {
    if (error_) return *this;
    if (const nlohmann::json* v = Find(key)) {
        // The parser stores 5 as unsigned and -5 as signed, so both kinds are needed. Values above
        // INT64_MAX fail instead of wrapping to a negative number, and 2.0 fails because it is
        // stored as floating point.
        if (v->is_number_integer() && !v->is_number_unsigned()) {
            out = v->get<std::int64_t>();
        } else if (v->is_number_unsigned() &&
                   v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(v->get<std::uint64_t>());
        } else {
            Mismatch(key, *v, "integer");
        }
    }
    return *this;
}

JsonFields& JsonFields::Number(std::string_view key, double& out) {
    if (error_) return *this;
    if (const nlohmann::json* v = Find(key)) {
        // Whole numbers are accepted too; beyond 2^53 they may be rounded to the nearest double.
        if (v->is_number()) out = v->get<double>();
        else Mismatch(key, *v, "number");
    }
    return *this;
}

JsonFields& JsonFields::Boolean(std::string_view key, bool& out) {
    if (error_) return *this;
    if (const nlohmann::json* v = Find(key)) {
        // Only true and false pass; 0, 1 and "true" are mismatches.
        if (v->is_boolean()) out = v->get<bool>();
        else Mismatch(key, *v, "boolean");
    }
    return *this;
}

Result<> JsonFields::Done() const {
    if (error_) return Fail(*error_);
    return {};
}

}  // namespace virerud::server
