// Every gate setting that an update can change goes the whole way: read from the gate list at
// start, decoded from an update under its key, applied to the same field with its label logged
// and its component told, and shown again under the same key.

#include "backend/GateProperties.hpp"
#include "backend/GateSettings.hpp"
#include "control/PropertyUpdate.hpp"
#include "server/GatePropertyUpdate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace virerud::control {
namespace {

using backend::GateSetting;
using backend::StartRead;
using backend::UpdateKind;
using ::testing::HasSubstr;

// A value the start reading takes, and a different one for the update, as the log shows them.
struct Values {
    std::string start, update;
    std::string shownStart, shownUpdate;
};

Values ValuesFor(const GateSetting& s) {
    switch (s.updateKind) {
    case UpdateKind::Int: return {"41", "42", "41", "42"};
    case UpdateKind::Address: return {"http://start.example", "https://update.example:8443", "http://start.example",
                                      "https://update.example:8443"};
    case UpdateKind::Bool: return {s.read == StartRead::DecimalIsOne ? "1" : "true", "false", "true", "false"};
    default: return {"start text", "update text", "start text", "update text"};
    }
}

// The field the setting fills, as text, whatever its type.
std::string FieldText(const GateSetting& s, backend::Gate& g, backend::Pinout& p) {
    if (auto* n = s.field.number.in(g, p)) return std::to_string(*n);
    if (auto* t = s.field.text.in(g, p)) return *t;
    if (auto* b = s.field.flag.in(g, p)) return *b ? "true" : "false";
    return "<no field>";
}

nlohmann::json RequiredProperties() {
    nlohmann::json props = nlohmann::json::object();
    for (const auto key : backend::kRequiredProperties) props[std::string(key)] = "1";
    return props;
}

bool HasEffect(const PropertyEffects& fx) { return !(fx == PropertyEffects{}); }

TEST(GateSettings, EveryUpdatableSettingRoundTripsThroughStartReadingAndUpdate) {
    logger::LoggerSync log{"CONTROL", false};
    int updatable = 0;
    for (const GateSetting& s : backend::kGateSettings) {
        const bool applies = s.updateKind == UpdateKind::Text || s.updateKind == UpdateKind::Address ||
                             s.updateKind == UpdateKind::Int || s.updateKind == UpdateKind::Bool;
        if (!applies) continue;
        ++updatable;
        SCOPED_TRACE(std::string(s.key));
        const Values v = ValuesFor(s);
        ASSERT_NE(s.label, nullptr);
        ASSERT_NE(s.update, nullptr);

        backend::Gate gate;
        backend::Pinout pinout;
        nlohmann::json props = RequiredProperties();
        props[std::string(s.key)] = v.start;
        ::testing::internal::CaptureStdout();
        backend::ApplyGateProperties(props, "http://cloud.example", gate, pinout, log);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(FieldText(s, gate, pinout), v.shownStart);

        const std::string updateKey(s.UpdateKey());
        const auto update = server::DecodeGatePropertyUpdate({{updateKey, v.update}});
        ASSERT_TRUE(update);
        EXPECT_EQ((*update).*s.update, v.update);
        EXPECT_EQ(server::ToJson(*update).dump(), nlohmann::json({{updateKey, v.update}}).dump());

        ::testing::internal::CaptureStdout();
        const AppliedProperties applied = applyProperties(gate, pinout, *update, log);
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(applied.changed, 1);
        EXPECT_EQ(FieldText(s, gate, pinout), v.shownUpdate);
        EXPECT_THAT(console, HasSubstr(std::string(s.label) + " updated from " + v.shownStart + " to " + v.shownUpdate));
        EXPECT_EQ(HasEffect(applied.effects), s.effect != backend::SettingEffect::None);

        // The same update again changes nothing.
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(applyProperties(gate, pinout, *update, log).changed, 0);
        (void)::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(updatable, 42);
}

TEST(GateSettings, KeysLabelsAndFieldsAreEachDeclaredOnce) {
    std::set<std::string_view> startKeys, updateKeys, labels;
    std::set<const void*> updateFields, recordFields;
    for (const GateSetting& s : backend::kGateSettings) {
        SCOPED_TRACE(std::string(s.key));
        if (s.read != StartRead::None) {
            EXPECT_TRUE(startKeys.insert(s.key).second);
        }
        if (s.update != nullptr) {
            EXPECT_TRUE(updateKeys.insert(s.UpdateKey()).second);
            static backend::GatePropertyUpdate probe;
            EXPECT_TRUE(updateFields.insert(&(probe.*s.update)).second);
        }
        if (s.label != nullptr) {
            EXPECT_TRUE(labels.insert(s.label).second);
        }
        // No two settings fill the same field.
        static backend::Gate gate;
        static backend::Pinout pinout;
        const void* field = s.field.number.in(gate, pinout);
        if (field == nullptr) field = s.field.text.in(gate, pinout);
        if (field == nullptr) field = s.field.flag.in(gate, pinout);
        if (field == nullptr) field = s.field.real.in(gate, pinout);
        if (field == nullptr) field = s.field.list.in(gate, pinout);
        if (field != nullptr) {
            EXPECT_TRUE(recordFields.insert(field).second);
        }
        // A setting with an update kind that applies has a field to apply it to.
        const bool applies = s.updateKind == UpdateKind::Text || s.updateKind == UpdateKind::Address ||
                             s.updateKind == UpdateKind::Int || s.updateKind == UpdateKind::Bool;
        if (applies) {
            const bool hasField = s.field.number.set() || s.field.text.set() || s.field.flag.set();
            EXPECT_TRUE(hasField);
        }
    }
    // Every member of the update record has its key.
    EXPECT_EQ(updateKeys.size(), sizeof(backend::GatePropertyUpdate) / sizeof(backend::GatePropertyUpdate::Value));
    EXPECT_EQ(server::GatePropertyKeys().size(), updateKeys.size());
}

}  // namespace
}  // namespace virerud::control
