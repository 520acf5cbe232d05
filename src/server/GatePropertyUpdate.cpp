/*
 * Turns the back end's gate settings table into a compile-time list of wire keys and record
 * members, which decoding, showing and GatePropertyKeys() share, so a setting added there with an
 * update member is handled everywhere here.
 */
#include "server/GatePropertyUpdate.hpp"

#include "server/JsonBody.hpp"

#include <array>

namespace virerud::server {

namespace {

constexpr std::size_t kUpdateKeyCount = [] {
    std::size_t n = 0;
    for (const auto& s : backend::kGateSettings) n += s.update != nullptr ? 1 : 0;
    return n;
}();

// Must keep the same filter as the count above: a looser one would write past the array and fail
// to compile.
constexpr std::array<GatePropertyKey, kUpdateKeyCount> kKeys = [] {
    std::array<GatePropertyKey, kUpdateKeyCount> keys{};
    std::size_t n = 0;
    for (const auto& s : backend::kGateSettings)
        if (s.update != nullptr) keys[n++] = {s.UpdateKey().data(), s.update};
    return keys;
}();

}  // namespace

std::span<const GatePropertyKey> GatePropertyKeys() { return kKeys; }

Result<GatePropertyUpdate> DecodeGatePropertyUpdate(const nlohmann::json& data) {
    GatePropertyUpdate update;
    JsonFields fields(data, "data");
    for (const auto& k : kKeys) fields.OptionalText(k.key, update.*k.field);
    if (auto done = fields.Done(); !done) return std::unexpected(done.error());
    return update;
}

nlohmann::ordered_json ToJson(const GatePropertyUpdate& update) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& k : kKeys)
        if (const auto& v = update.*k.field) out[k.key] = *v;
    return out;
}

}  // namespace virerud::server
