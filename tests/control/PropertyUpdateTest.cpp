// Applying a remote property update to the gate parameters: the three field kinds, addresses,
// refused values and the effects handed to the running components.

#include "control/PropertyUpdate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace virerud::control {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The update is written into gate and pinout in place, while the returned value tells how many
// fields changed and which effects follow. Tests set the old values first and compare all three.
class PropertyUpdateTest : public ::testing::Test {
protected:
    // Applies the update with the console captured.
    AppliedProperties Apply(const server::GatePropertyUpdate& u) {
        ::testing::internal::CaptureStdout();
        // The logger writes to standard output, which is how its lines get into console. Each call
        // replaces the text, so checks see only the latest update.
        AppliedProperties applied = applyProperties(gate, pinout, u, log);
        console = ::testing::internal::GetCapturedStdout();
        return applied;
    }

    logger::LoggerSync log{"CONTROL", false};
    backend::Gate gate;
    backend::Pinout pinout;
    std::string console;
};

TEST_F(PropertyUpdateTest, IntegerTextsThatAreNoNumberLeaveTheFieldWithAWarning) {
    struct Case {
        const char* text;
        bool changes;
        std::int64_t want;
    };
    // The whole text must be a number: "12ms", " 7" and "1.5" are refused, while a leading plus is
    // accepted. The text of twenty nines exceeds the largest 64-bit signed value,
    // 9223372036854775807.
    const Case cases[] = {{"750", true, 750},
                          {"+800", true, 800},
                          {"500", false, 500},  // unchanged
                          {"", false, 500},
                          {"abc", false, 500},
                          {"12ms", false, 500},
                          {" 7", false, 500},
                          {"99999999999999999999", false, 500},
                          {"1.5", false, 500}};
    pinout.RelayOpenDuration = 500;
    for (const Case& c : cases) {
        // Reset for each row, because the log line checked below must say "from 500" even after
        // the row that stored 750.
        pinout.RelayOpenDuration = 500;
        const auto applied = Apply({.RelayOpenDuration = c.text});
        EXPECT_EQ(applied.changed, c.changes ? 1 : 0) << c.text;
        EXPECT_EQ(pinout.RelayOpenDuration, c.want) << c.text;
        EXPECT_EQ(applied.effects.relayOpenDuration.has_value(), c.changes) << c.text;
        if (c.changes) {
            EXPECT_THAT(console, HasSubstr("Pinout relay open duration updated from 500 to ")) << c.text;
        }
        // A row without a change is a refusal only if its text is neither empty nor the current
        // value. So "abc" must warn, while "" and "500" must stay silent.
        const bool refused = !c.changes && std::string_view(c.text) != "" && std::string_view(c.text) != "500";
        EXPECT_EQ(console.find("[WARN ]") != std::string::npos, refused) << c.text << console;
    }
}

TEST_F(PropertyUpdateTest, AddressesMustBeAWebBaseWithoutPath) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // The scheme may be in capitals and an IPv6 host stands in brackets. Even a lone trailing
    // slash counts as a path, and a port must lie between 1 and 65535, which rules out 0 and
    // 70000.
    const Case cases[] = {{"http://10.0.0.5:8080", true},
                          {"https://park.example", true},
                          {"HTTPS://Park.Example:443", true},
                          {"http://[::1]:9000", true},
                          {"http://10.0.0.5:8080/", false},
                          {"https://park.example/api", false},
                          {"ftp://park.example", false},
                          {"file:///etc/passwd", false},
                          {"http://park.example:0", false},
                          {"http://park.example:70000", false},
                          {"http://park.example?x=1", false},
                          {"http://user@park.example", false},
                          {"park.example", false},
                          {"http://park example", false},
                          {"http://-bad.example", false}};
    for (const Case& c : cases) EXPECT_EQ(IsBaseAddress(c.text), c.accepted) << c.text;

    gate.BaseUrl = "http://old:1";
    gate.BridgeBaseUrl = "http://bridge:2";
    gate.UiBaseUrl = "http://ui:3";
    // The bridge address differs from the stored one only by its slash and is refused, yet the
    // other two still go through: a bad field does not hold back the rest.
    auto applied = Apply({.BridgeBaseUrl = "http://bridge:2/", .UiBaseUrl = "http://ui:4", .BaseUrl = "http://new:5"});
    EXPECT_EQ(applied.changed, 2);
    EXPECT_EQ(gate.BridgeBaseUrl, "http://bridge:2");
    EXPECT_THAT(console, HasSubstr("Gate bridge base url not updated: http://bridge:2/ is not an http(s)://host[:port]"));
    EXPECT_THAT(console, HasSubstr("Gate base url updated from http://old:1 to http://new:5"));
    EXPECT_EQ(applied.effects.backendBaseUrl, "http://new:5");
    EXPECT_EQ(applied.effects.uiBaseUrl, "http://ui:4");
    // A refused value must not reach the running components either.
    EXPECT_FALSE(applied.effects.bridgeBaseUrl);
}

TEST_F(PropertyUpdateTest, TextsWithControlCharactersOrOfGreatLengthAreRefused) {
    gate.DarkModeTime = "18:00:00 - 04:59:59";
    // A line break in a logged value would start a log line of its own, and the long text would
    // flood the log. The checks below therefore also demand that the refused value is not repeated
    // in the warning.
    for (const std::string& bad : {std::string("18:00\n[INFO ] forged line"), std::string(64 * 1024, 'x')}) {
        const auto applied = Apply({.DarkModeTime = bad});
        EXPECT_EQ(applied.changed, 0);
        EXPECT_EQ(gate.DarkModeTime, "18:00:00 - 04:59:59");
        EXPECT_THAT(console, HasSubstr("Gate dark mode time not updated"));
        EXPECT_THAT(console, Not(HasSubstr("forged")));
        EXPECT_LT(console.size(), 1000u);
    }
    // A path or shell metacharacters are plain data.
    const auto applied = Apply({.OTAFESchedule = "$(reboot); ../../etc"});
    // The text is stored as it came, character for character.
    EXPECT_EQ(applied.changed, 1);
    EXPECT_EQ(gate.OTAFESchedule, "$(reboot); ../../etc");
}

TEST_F(PropertyUpdateTest, BooleansAreTrueOnlyForTrueOrOne) {
    struct Case {
        const char* text;
        bool want;
    };
    for (const Case c : {Case{"1", true}, Case{"true", true}, Case{"yes", false}, Case{"TRUE", false},
                         Case{"", false}}) {
        // Starting from the opposite value makes each row a change. The empty text counts as false
        // here, whereas an empty integer text leaves its field alone.
        gate.ShowAds = !c.want;
        const auto applied = Apply({.ShowAds = c.text});
        EXPECT_EQ(gate.ShowAds, c.want) << c.text;
        EXPECT_EQ(applied.changed, 1) << c.text;
        EXPECT_THAT(console, HasSubstr(c.want ? "Gate show ads updated from false to true"
                                              : "Gate show ads updated from true to false"));
    }
}

TEST_F(PropertyUpdateTest, EffectsFollowChangesAndTheAdsSettingsFollowAnyMention) {
    gate.AdsWidth = 1237;
    gate.AdsHeight = 103;
    gate.ShowAds = true;
    gate.GateLockState = "unlock";
    // An unchanged width still resends the screen; nothing is counted.
    auto applied = Apply({.AdsWidth = "1237"});
    // The width is the same as before, so the count stays 0, but naming it is enough to hand out
    // all three ads settings again.
    EXPECT_EQ(applied.changed, 0);
    EXPECT_EQ(applied.effects, (PropertyEffects{.ads = AdsConfig{true, 1237, 103}}));

    applied = Apply({.MaxLifeCycleDuration = "90", .GateLockState = "lock", .LightModeTime = "06:00",
                     .Loop2DebouncingTime = "150", .RelayCloseDuration = "700"});
    EXPECT_EQ(applied.changed, 4);
    // Comparing the whole struct also proves that no other effect is set; ads stays empty because
    // no ads setting was named.
    EXPECT_EQ(applied.effects, (PropertyEffects{.maxLifeCycleDuration = 90,
                                                .gateLockState = "lock",
                                                .loop2DebouncingTime = 150,
                                                .relayCloseDuration = 700}));
    EXPECT_THAT(console, HasSubstr("Gate lock state updated from unlock to lock"));

    // The same again changes nothing and asks nothing of the components.
    applied = Apply({.MaxLifeCycleDuration = "90", .GateLockState = "lock"});
    EXPECT_EQ(applied.changed, 0);
    // A default-constructed value means no effect at all.
    EXPECT_EQ(applied.effects, PropertyEffects{});
    EXPECT_EQ(Apply({.MaxOpenedGateDuration = ""}).changed, 0);
}

}  // namespace
}  // namespace virerud::control
