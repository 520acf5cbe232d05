/*
 * Turns JSON text into values the endpoint code can use without handling exceptions. ParseJson
 * builds the tree, Record::Decode filters it through a table of allowed keys and types, and
 * DecodeApiResponse copies the resulting record into a plain struct with defaults for what is
 * absent. A failure at one step is passed on as an error Result and ends the chain. The lookups
 * near the end serve free-form objects such as the answer's data, where no table applies and a
 * wrong type reads as absent.
 */
#include "backend/JsonDecode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace virerud::backend {

namespace {

// The size test comes first because std::equal reads b for as many characters as a has. Only A to
// Z are folded, without a locale: "Code" equals "CODE", while bytes outside that range must match
// exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = static_cast<char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
               const auto ly = static_cast<char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
               return lx == ly;
           });
}

std::string_view KindName(JsonKind kind) {
    switch (kind) {
    case JsonKind::Integer: return "integer";
    case JsonKind::Text: return "string";
    case JsonKind::Boolean: return "bool";
    case JsonKind::Object: return "object";
    case JsonKind::List: return "array";
    }
    // Reached only by a number cast to JsonKind that names none of the cases, so the error text
    // still has a word to show.
    return "value";
}

std::string_view ValueName(const Json& v) {
    // Floats also answer true to is_number, so this test has to come first for 1.5 to be reported
    // as a fraction.
    if (v.is_number_float()) return "fraction";
    if (v.is_number()) return "number";
    return v.type_name();
}

bool Fits(const Json& v, JsonKind kind) {
    switch (kind) {
    case JsonKind::Integer:
        // The parser stores non-negative integers as unsigned 64-bit, so they are checked against
        // the signed maximum that Int() can return. 9223372036854775807 fits and
        // 9223372036854775808 is refused instead of wrapping to a negative number. 5.0 is a float
        // to the library and does not fit either.
        return v.is_number_integer() &&
               (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case JsonKind::Text: return v.is_string();
    case JsonKind::Boolean: return v.is_boolean();
    case JsonKind::Object: return v.is_object();
    case JsonKind::List: return v.is_array();
    }
    return false;
}

const Json& NullJson() {
    // Static so that Record::Value can hand out a reference that stays valid after the call when a
    // key is absent.
    static const Json null;
    return null;
}

// The order matters: FieldsOf cuts the shorter answer shapes from the front of this table. Moving
// "token" before "message", for example, would change what the three-field shape reads.
constexpr std::array<FieldSpec, 5> kFullFields = {{{"code", JsonKind::Integer},
                                                   {"status", JsonKind::Integer},
                                                   {"message", JsonKind::Text},
                                                   {"token", JsonKind::Text},
                                                   {"data", JsonKind::Object}}};

std::span<const FieldSpec> FieldsOf(AnswerShape shape) {
    switch (shape) {
    case AnswerShape::Full: return kFullFields;
    case AnswerShape::CodeStatusMessage: return std::span(kFullFields).first(3);
    case AnswerShape::CodeStatusMessageToken: return std::span(kFullFields).first(4);
    }
    return kFullFields;
}

}  // namespace

// The record keeps string views of the table's keys, so the storage behind the keys in fields must
// outlive the record. The JSON values are copied, so the source value may go away.
Result<Record> Record::Decode(const Json& value, std::span<const FieldSpec> fields) {
    Record record;
    if (value.is_null()) return record;
    if (!value.is_object()) return Fail(fmt::format("json: cannot read {} as an object", ValueName(value)));
    for (const auto& [key, v] : value.items()) {
        // A document key is compared with the table in table order, and the first entry that
        // matches without regard to case wins.
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return EqualFoldAscii(f.key, key); });
        if (field == fields.end()) continue;
        // The search uses the table's spelling, so {"Code": 1, "code": 2} finds the same slot
        // twice and ends with one entry holding 2.
        auto slot = std::find_if(record.values_.begin(), record.values_.end(), [&](const auto& p) { return p.first == field->key; });
        if (v.is_null()) {
            // null leaves a scalar as it was and empties an object or list
            if ((field->kind == JsonKind::Object || field->kind == JsonKind::List) && slot != record.values_.end())
                record.values_.erase(slot);
            continue;
        }
        // Returning here drops the fields gathered so far; the caller gets either a whole record
        // or an error.
        if (!Fits(v, field->kind))
            return Fail(fmt::format("json: cannot read {} into field \"{}\" of type {}", ValueName(v), field->key, KindName(field->kind)));
        if (slot != record.values_.end()) slot->second = v;
        else record.values_.emplace_back(field->key, v);
    }
    return record;
}

bool Record::Has(std::string_view key) const {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& p) { return p.first == key; });
}

// Compares exactly, since Decode stored the table's spelling. Callers ask for "code" even when the
// document said "CODE".
const Json& Record::Value(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    return NullJson();
}

// An absent key reads as null and so gives 0, the same as a stored 0; Has() tells them apart. For
// a field declared Integer, Decode has already checked the range.
std::int64_t Record::Int(std::string_view key) const {
    const Json& v = Value(key);
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::string Record::Text(std::string_view key) const {
    const Json& v = Value(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool Record::Bool(std::string_view key) const {
    const Json& v = Value(key);
    return v.is_boolean() && v.get<bool>();
}

Result<Json> ParseJson(std::string_view text) {
    // The library's own text quotes the last token read, which in a login answer or the gate
    // parameters can be a bearer token or the card reader's key: only the position and the
    // error's number go into the error.
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // This handler must stand before the general one, because parse_error derives from
        // Json::exception and would otherwise lose its byte position.
        return Fail(fmt::format("invalid JSON: parse error {} at byte {}", e.id, e.byte));
    } catch (const Json::exception& e) {
        return Fail(fmt::format("invalid JSON: error {}", e.id));
    }
}

Result<Record> DecodeBody(std::string_view body, std::span<const FieldSpec> fields) {
    auto parsed = ParseJson(body);
    if (!parsed) return std::unexpected(parsed.error());
    return Record::Decode(*parsed, fields);
}

// Keys outside the shape are skipped in decoding, so a token in a CodeStatusMessage answer leaves
// Token empty. With {"code": 200} alone, Status is 0, both texts are empty and Data is null.
Result<ApiClientResponse> DecodeApiResponse(std::string_view body, AnswerShape shape) {
    auto record = DecodeBody(body, FieldsOf(shape));
    if (!record) return std::unexpected(record.error());
    ApiClientResponse answer;
    answer.Code = record->Int("code");
    answer.Status = record->Int("status");
    answer.Message = record->Text("message");
    answer.Token = record->Text("token");
    answer.Data = record->Value("data");
    return answer;
}

std::string Describe(const ApiClientResponse& answer, AnswerShape shape) {
    Json line = Json::object();
    line["code"] = answer.Code;
    line["status"] = answer.Status;
    line["message"] = answer.Message;
    // An empty token stays empty, so the log still shows whether one was received.
    if (shape != AnswerShape::CodeStatusMessage) line["token"] = answer.Token.empty() ? "" : "[hidden]";
    if (shape == AnswerShape::Full) line["data"] = answer.Data;
    return DumpLine(line);
}

std::optional<std::string> TextAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> NumberAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    // Integers are converted too: 1 becomes 1.0. Beyond 2^53 a double no longer holds every
    // integer exactly.
    return it->get<double>();
}

// The pointer leads into the object passed in, so it is valid only while that object lives and is
// not changed.
const Json* ObjectAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return nullptr;
    return &*it;
}

bool PresentAt(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// The replace handler is needed because the library's default is to throw on invalid UTF-8, which
// would turn a log call into a failure.
std::string DumpLine(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace virerud::backend
