// The sampler's edge rules, driven one sample at a time against a hand-set clock.

#include "gpio/GpioFixture.hpp"

#include <atomic>

namespace gpiotest {
namespace {

class Dispatch : public GpioFixture {
protected:
    // Registers a counting callback in every slot, counts from zero.
    void CountAll() {
        for (auto* n : {&loop1Fall, &loop1Rise, &loop2Fall, &loop2Rise, &ticket, &emergency, &limitDownFall,
                        &limitDownRise, &limitTopFall, &limitTopRise})
            n->store(0);
        handler->onLoop1FallHandler = [this] { ++loop1Fall; };
        handler->onLoop1RiseHandler = [this] { ++loop1Rise; };
        handler->onLoop2FallHandler = [this] { ++loop2Fall; };
        handler->onLoop2RiseHandler = [this] { ++loop2Rise; };
        handler->onTicketButtonHandler = [this] { ++ticket; };
        handler->onEmergencyButtonHandler = [this] { ++emergency; };
        handler->onLimitDownFallHandler = [this] { ++limitDownFall; };
        handler->onLimitDownRiseHandler = [this] { ++limitDownRise; };
        handler->onLimitTopFallHandler = [this] { ++limitTopFall; };
        handler->onLimitTopRiseHandler = [this] { ++limitTopRise; };
    }
    // One sample at the given clock time; returns the log lines it wrote once its tasks are done.
    std::string SampleAt(std::int64_t ms) {
        At(ms);
        handler->Sample();
        Drain();
        return TakeLog();
    }

public:
    std::atomic<int> loop1Fall{0}, loop1Rise{0}, loop2Fall{0}, loop2Rise{0}, ticket{0}, emergency{0};
    std::atomic<int> limitDownFall{0}, limitDownRise{0}, limitTopFall{0}, limitTopRise{0};
};

// Each handler starts at most once a second, counted from its last start; a refusal's level is
// the one the operators filter on.
TEST_F(Dispatch, SecondStartWithinOneSecondIsRefused) {
    struct Case {
        unsigned pin;
        std::atomic<int> Dispatch::*count;
        std::string_view detected, tooMany, level;
    };
    const Case cases[] = {
        {kLoop1, &Dispatch::loop1Fall, "loop 1 detected", "too many loop 1 fall detection", kError},
        {kLoop2, &Dispatch::loop2Fall, "loop 2 detected", "too many loop 2 fall detection", kInfo},
        {kTicket, &Dispatch::ticket, "ticket button detected", "too many ticket button detection", kError},
        {kEmergency, &Dispatch::emergency, "emergency button detected", "too many emergency button detection", kError},
        {kLimitDown, &Dispatch::limitDownFall, "limit down fall", "too many limit down fall detection", kError},
        {kLimitUp, &Dispatch::limitTopFall, "limit top fall", "too many limit top fall detection", kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detected);
        Build();
        CountAll();
        // Releases start nothing here, so no opposite-edge window gets in the way.
        handler->onLoop1RiseHandler = handler->onLoop2RiseHandler = nullptr;
        handler->onLimitDownRiseHandler = handler->onLimitTopRiseHandler = nullptr;
        handler->SetLoop1CvState(true);  // buttons need a vehicle on loop 1
        handler->StartSampling();

        Drive(c.pin, true);
        EXPECT_TRUE(Has(SampleAt(1500), kInfo, c.detected));
        EXPECT_EQ((this->*c.count).load(), 1);
        Drive(c.pin, false);
        SampleAt(1800);

        Drive(c.pin, true);
        const std::string refused = SampleAt(2400);
        EXPECT_TRUE(Has(refused, kInfo, c.detected)) << refused;
        EXPECT_TRUE(Has(refused, c.level, c.tooMany)) << refused;
        EXPECT_EQ((this->*c.count).load(), 1);
        Drive(c.pin, false);
        SampleAt(2450);

        Drive(c.pin, true);
        EXPECT_FALSE(Has(SampleAt(2500), c.level, c.tooMany));
        EXPECT_EQ((this->*c.count).load(), 2);
        Drive(c.pin, false);
        handler.reset();
    }
}

// An input already active when sampling starts makes a fall at the first sample, which the
// windows refuse: a vehicle standing on loop 1 is not dispatched, a closed barrier only bounces.
TEST_F(Dispatch, InputsActiveAtStartAreRefusedButTheLightFollows) {
    Build();
    CountAll();
    Drive(kLimitDown, true);
    PutByte(64 + kRelay4, 1);
    handler->StartSampling();
    const std::string log = SampleAt(100);
    EXPECT_TRUE(Has(log, kInfo, "LED RED"));
    EXPECT_TRUE(Has(log, kError, "limit down bouncing"));
    EXPECT_EQ(Output(kRelay4), 0);
    EXPECT_EQ(limitDownFall.load(), 0);

    Drive(kLoop1, true);
    EXPECT_TRUE(Has(SampleAt(200), kError, "too many loop 1 fall detection"));
    EXPECT_EQ(loop1Fall.load(), 0);
    EXPECT_TRUE(handler->GetLoop1State());
}

// A refused edge gives up the rest of its sample; those edges are never seen again.
TEST_F(Dispatch, RefusalDropsTheRestOfTheSample) {
    struct Case { std::string_view name; bool loop1Handler; std::string_view level, refusal; };
    for (const Case c : {Case{"too soon", true, kError, "too many loop 1 fall detection"},
                         Case{"no handler", false, kWarn, "onLoop1Fallhandler not implemented yet"}}) {
        SCOPED_TRACE(c.name);
        Build();
        CountAll();
        if (!c.loop1Handler) handler->onLoop1FallHandler = nullptr;
        handler->SetLoop1CvState(true);
        handler->StartSampling();

        // Loop 1 arrives, leaves and returns within a second, with everything else at once.
        Drive(kLoop1, true);
        SampleAt(1500);
        Drive(kLoop1, false);
        SampleAt(1600);
        for (unsigned p : {kLoop1, kLoop2, kEmergency, kLimitDown}) Drive(p, true);
        const std::string log = SampleAt(1700);
        EXPECT_TRUE(Has(log, c.level, c.refusal)) << log;
        for (std::string_view later : {"loop 2 detected", "emergency button detected", "LED RED", "limit down fall"})
            EXPECT_FALSE(Has(log, kInfo, later)) << later;

        const std::string next = SampleAt(5000);
        EXPECT_EQ(next, "");
        EXPECT_EQ(loop1Fall.load(), c.loop1Handler ? 1 : 0);
        EXPECT_EQ(loop2Fall.load() + emergency.load() + limitDownFall.load(), 0);
        EXPECT_TRUE(handler->GetLoop2State());  // the level is still known, only the edge is gone
        for (unsigned p : {kLoop1, kLoop2, kEmergency, kLimitDown}) Drive(p, false);
        handler.reset();
    }
}

// An edge of a limit switch is refused for 500 ms after the opposite edge's handler started; the
// light changes anyway.
TEST_F(Dispatch, LimitSwitchBounceWindow) {
    struct Case {
        unsigned pin;
        std::atomic<int> Dispatch::*fall;
        std::atomic<int> Dispatch::*rise;
        std::string_view bouncing, tooManyRise;
        unsigned char light;
    };
    const Case cases[] = {
        {kLimitDown, &Dispatch::limitDownFall, &Dispatch::limitDownRise, "limit down bouncing",
         "too many limit down rise detection", 0},
        {kLimitUp, &Dispatch::limitTopFall, &Dispatch::limitTopRise, "limit top bouncing",
         "too many limit top rise detection", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bouncing);
        Build();
        CountAll();
        handler->StartSampling();

        Drive(c.pin, true);
        SampleAt(1500);
        Drive(c.pin, false);
        SampleAt(3000);
        EXPECT_EQ((this->*c.fall).load(), 1);
        EXPECT_EQ((this->*c.rise).load(), 1);

        PutByte(64 + kRelay4, c.light ? 0 : 1);
        Drive(c.pin, true);
        EXPECT_TRUE(Has(SampleAt(3300), kError, c.bouncing));
        EXPECT_EQ(Output(kRelay4), c.light);
        EXPECT_EQ((this->*c.fall).load(), 1);

        Drive(c.pin, false);  // the fall at 1500 is long past, the rise at 3000 is not
        EXPECT_TRUE(Has(SampleAt(3900), kError, c.tooManyRise));

        Drive(c.pin, true);
        SampleAt(4600);
        EXPECT_EQ((this->*c.fall).load(), 2);
        Drive(c.pin, false);
        handler.reset();
    }
}

// Leaving loop 2 sooner than the debouncing time after its arrival handler started is an anomaly:
// no release, and the arrival window restarts.
TEST_F(Dispatch, LoopTwoReleasedTooFastIsAnAnomaly) {
    Build();
    CountAll();
    handler->SetLoop2DebouncingTime(3000);
    handler->StartSampling();

    Drive(kLoop2, true);
    SampleAt(1500);
    Drive(kLoop2, false);
    std::string log = SampleAt(2000);
    EXPECT_TRUE(Has(log, kError, "loop 2 anomaly. too fast to release")) << log;
    EXPECT_FALSE(Has(log, kInfo, "loop 2 released"));
    EXPECT_EQ(loop2Rise.load(), 0);

    Drive(kLoop2, true);
    EXPECT_TRUE(Has(SampleAt(2500), kInfo, "too many loop 2 fall detection"));
    EXPECT_EQ(loop2Fall.load(), 1);
    Drive(kLoop2, false);
    SampleAt(2600);

    Drive(kLoop2, true);
    SampleAt(6000);
    EXPECT_EQ(loop2Fall.load(), 2);
    Drive(kLoop2, false);
    EXPECT_TRUE(Has(SampleAt(9100), kInfo, "loop 2 released"));
    EXPECT_EQ(loop2Rise.load(), 1);
}

// Buttons count only with a vehicle on loop 1, by its detector or its override.
TEST_F(Dispatch, ButtonsNeedLoopOne) {
    struct Case { unsigned button; bool loop1, loop1CV; bool accepted; std::string_view refusal; };
    const Case cases[] = {
        {kTicket, false, false, false, "ticket button detected, but loop 1 not detected"},
        {kTicket, false, true, true, ""},
        {kTicket, true, false, true, ""},
        {kEmergency, false, false, false, "emergency button detected, but loop 1 not detected"},
        {kEmergency, false, true, true, ""},
        {kEmergency, true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.button << " loop1=" << c.loop1 << " cv=" << c.loop1CV);
        Build();
        CountAll();
        handler->SetLoop1CvState(c.loop1CV);
        handler->StartSampling();
        Drive(kLoop1, c.loop1);
        SampleAt(1500);
        Drive(c.button, true);
        const std::string log = SampleAt(3000);
        const int calls = c.button == kTicket ? ticket.load() : emergency.load();
        EXPECT_EQ(calls, c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_TRUE(Has(log, kError, c.refusal)) << log;
        }
        // Releasing a button is no event.
        Drive(c.button, false);
        EXPECT_EQ(SampleAt(5000).find("button"), std::string::npos);
        Drive(kLoop1, false);
        handler.reset();
    }
}

// Missing handlers are logged at the level each edge has, and the light still follows the barrier.
TEST_F(Dispatch, MissingHandlersAreLoggedNotCalled) {
    struct Case { unsigned pin; bool active; std::string_view level, text; };
    const Case cases[] = {
        {kLimitDown, true, kError, "onLimitDownFallHandler not implemented yet"},
        {kLimitDown, false, kWarn, "onLimitDownRiseHandler not implemented yet"},
        {kLimitUp, true, kWarn, "onLimitTopFallHanlder not implemented yet"},
        {kLimitUp, false, kWarn, "onLimitTopRiseHanlder not implemented yet"},
        {kLoop1, true, kWarn, "onLoop1Fallhandler not implemented yet"},
        {kLoop1, false, kWarn, "onLoop1Risehandler not implemented yet"},
        {kLoop2, true, kWarn, "onLoop2Fallhandler not implemented yet"},
        {kLoop2, false, kWarn, "onLoop2Risehandler not implemented yet"},
        {kTicket, true, kWarn, "onTicketButtonHandler not implemented yet"},
        {kEmergency, true, kWarn, "onEmergencyButtonHandler not implemented yet"},
    };
    Build();
    handler->StartSampling();
    std::int64_t t = 0;
    for (const Case& c : cases) {
        Drive(c.pin, c.active);
        const std::string log = SampleAt(t += 2000);
        EXPECT_TRUE(Has(log, c.level, c.text)) << log;
        EXPECT_TRUE(Has(log, kWarn, "onIndicatorHandler not implemented yet"));
    }
    EXPECT_EQ(Output(kRelay4), 1);  // the limit top went last: green
}

}  // namespace
}  // namespace gpiotest
