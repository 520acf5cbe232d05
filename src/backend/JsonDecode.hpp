#pragma once
// Reading the back end's JSON answers into records. Record keys are matched without regard to
// letter case (the last matching key wins), keys the record lacks are ignored, JSON null leaves
// a field absent, and a value of another JSON type than the field's fails the whole record.
// Keys inside free-form objects ("data", property lists) are matched exactly.

#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virerud::backend {

using Json = nlohmann::ordered_json;  // keeps the document's key order

enum class JsonKind { Integer, Text, Boolean, Object, List };

struct FieldSpec {
    std::string_view key;
    JsonKind kind;
};

class Record {
public:
    // value must be an object (or null, giving an empty record).
    static Result<Record> Decode(const Json& value, std::span<const FieldSpec> fields);

    bool Has(std::string_view key) const;
    std::int64_t Int(std::string_view key) const;  // 0 when absent
    std::string Text(std::string_view key) const;  // empty when absent
    bool Bool(std::string_view key) const;         // false when absent
    const Json& Value(std::string_view key) const; // null when absent

private:
    std::vector<std::pair<std::string_view, Json>> values_;
};

// The whole text must be one JSON value.
Result<Json> ParseJson(std::string_view text);

// A body holding one record.
Result<Record> DecodeBody(std::string_view body, std::span<const FieldSpec> fields);

// The common answer of the back end.
struct ApiClientResponse {
    std::int64_t Code = 0;
    std::int64_t Status = 0;
    std::string Message;
    std::string Token;
    Json Data;  // null when absent
};

// Which keys an endpoint's answer record has.
enum class AnswerShape {
    Full,                    // code, status, message, token, data
    CodeStatusMessage,       // code, status, message
    CodeStatusMessageToken,  // code, status, message, token
};

Result<ApiClientResponse> DecodeApiResponse(std::string_view body, AnswerShape shape);

// The decoded answer on one line, for the log. A token is never shown.
std::string Describe(const ApiClientResponse& answer, AnswerShape shape);

// Exact-key lookups in a free-form object; a value of another type counts as absent.
std::optional<std::string> TextAt(const Json& object, std::string_view key);
std::optional<double> NumberAt(const Json& object, std::string_view key);
const Json* ObjectAt(const Json& object, std::string_view key);
// Present and not null.
bool PresentAt(const Json& object, std::string_view key);

// One line of JSON; text that is not valid UTF-8 is replaced, never an error.
std::string DumpLine(const Json& value);

}  // namespace virerud::backend
