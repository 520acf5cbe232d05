/*
 * Builds the JSON text sent to the companion and turns its replies back into structs. Encoding
 * writes each request field, empty or not, in a fixed order. Decoding parses without exceptions
 * and picks the reply apart key by key through Take, so one bad field does not cost the others.
 */
#include "companion/UdsPayload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace virerud::companion {

namespace {

// A missing key or a value of another type leaves the target as it was, so the caller sets the
// default first. A type other than bool takes the string branch.
template <class T>
void Take(const nlohmann::json& object, const char* key, T& into) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) into = it->template get<bool>();
    } else {
        if (it->is_string()) into = it->template get<std::string>();
    }
}

}  // namespace

std::string EncodeRequest(const UdsRequestPayload& request) {
    // The ordered variant keeps insertion order; plain nlohmann::json sorts its keys and would put
    // "csv_state" first.
    nlohmann::ordered_json data;
    data["gate_type"] = request.Data.GateType;
    data["hour"] = request.Data.Hours;
    data["minutes"] = request.Data.Minutes;
    data["csv_state"] = request.Data.CsvState;
    nlohmann::ordered_json object;
    object["command"] = request.Command;
    object["data"] = std::move(data);
    return object.dump();
}

bool DecodeResponse(std::string_view text, UdsResponsePayload& out) {
    // Cleared before parsing, so a reused struct carries nothing over from an earlier reply.
    out = {};
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return false;
    Take(json, "status", out.Success);
    Take(json, "message", out.Message);
    const auto data = json.find("data");
    if (data != json.end() && data->is_object()) {
        Take(*data, "version", out.Data.Version);
        Take(*data, "state", out.Data.State);
        Take(*data, "csv_state", out.Data.CsvState);
        Take(*data, "gate_type", out.Data.GateType);
    }
    // True means only that an object was decoded: {"status":"ok"} also returns true, with Success
    // left false because the value is not a boolean.
    return true;
}

std::string Describe(const UdsResponsePayload& r) {
    // Doubled braces are fmt's escape for a single literal brace.
    return fmt::format("{{Success:{} Message:{} Data:{{Version:{} State:{} CsvState:{} GateType:{}}}}}", r.Success,
                       r.Message, r.Data.Version, r.Data.State, r.Data.CsvState, r.Data.GateType);
}

}  // namespace virerud::companion
