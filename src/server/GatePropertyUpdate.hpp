#pragma once
// Decoding and showing the property update that the back end posts to the lane (its record and
// keys are those of the gate settings).

#include "backend/GateSettings.hpp"
#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace virerud::server {

using GatePropertyUpdate = backend::GatePropertyUpdate;

// Wire key of each field, in the record's order.
struct GatePropertyKey {
    const char* key;
    GatePropertyUpdate::Value GatePropertyUpdate::*field;
};
std::span<const GatePropertyKey> GatePropertyKeys();

// Decodes the "data" object; a value that is not a text (or null) fails the whole record.
Result<GatePropertyUpdate> DecodeGatePropertyUpdate(const nlohmann::json& data);
// The fields that are present, in the record's order.
nlohmann::ordered_json ToJson(const GatePropertyUpdate& update);

}  // namespace virerud::server
