#include "gpio/GpioHandler.hpp"

#include "common/EndProcess.hpp"
#include "common/TaskGroup.hpp"
#include "global/Global.hpp"
#include "platform/gpio/OpenGpio.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

namespace virerud::gpio {

using namespace std::chrono_literals;
using logger::Level;

namespace {
// Within compares with a strict "less than": after a start at 0 ms, an edge at 900 ms is refused
// and one at 1000 ms is accepted.
constexpr auto kRepeatWindow = 1000ms;
// Measured from the last accepted start of the opposite edge, not from its last appearance on the
// pin.
constexpr auto kBounceWindow = 500ms;
}  // namespace

// What an edge must pass before its handler runs, checked in this order: a handler is set, loop 1
// is present (buttons only), the opposite edge of the same switch is not still bouncing (limit
// switches only), the same handler did not start within the repeat window.
struct GpioHandler::Rule {
    // Index into lastStart_, used both for the repeat check and for stamping an accepted start.
    Kind kind;
    // A pointer to member lets one static table serve every instance; the callback itself is
    // looked up at each edge, after the controller has assigned it.
    Handler GpioHandler::*handler;
    std::string_view missing;
    Level missingLevel;
    std::string_view noLoop1;  // empty: loop 1 need not be present
    Kind opposite;             // kKindCount: no bounce window
    std::string_view bouncing;
    std::string_view tooMany;
    Level tooManyLevel;
    // True runs the handler inside Sample, false on a task of its own.
    bool onSamplerTask;
};


GpioHandler::GpioHandler(const backend::Pinout& pinout, std::unique_ptr<platform::gpio::GpioBackend> backend)
    : log("GPIO", false), backend_(std::move(backend)) {
    // The log is set up first because PinNumber below may already report a bad pin.
    log.SetDefaultStyle();
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());

    pin.loop1Pin = PinNumber(pinout.Loop1, "loop 1");
    pin.loop2Pin = PinNumber(pinout.Loop2, "loop 2");
    pin.limitUp = PinNumber(pinout.LimitUp, "limit up");
    pin.limitDown = PinNumber(pinout.LimitDown, "limit down");
    pin.relay1Pin = PinNumber(pinout.Relay1, "relay 1");
    pin.relay2Pin = PinNumber(pinout.Relay2, "relay 2");
    pin.relay3Pin = PinNumber(pinout.Relay3, "relay 3");
    pin.relay4Pin = PinNumber(pinout.Relay4, "relay 4");
    pin.relay5Pin = PinNumber(pinout.Relay5, "relay 5");
    pin.emergencyPin = PinNumber(pinout.Emergency, "emergency");
    pin.ticketPin = PinNumber(pinout.Ticket, "ticket");

    // Inputs stay inputs as they come out of reset; they only need their pull-ups.
    for (std::uint8_t p : {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown, pin.limitUp})
        backend_->SetPullUp(p);
    const std::array<std::uint8_t, 5> relays{pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin};
    for (std::uint8_t p : relays) backend_->SetOutput(p);
    // Relay 4 low also means that the LED starts out red.
    for (std::uint8_t p : relays) backend_->Write(p, false);

    // Atomics, because the setters may change these while the sampler and the pulse tasks read
    // them.
    loop2DebouncingTime.store(pinout.Loop2DebouncingTime);
    relayOpenDuration.store(pinout.RelayOpenDuration);
    relayCloseDuration.store(pinout.RelayCloseDuration);
    log.Info("RPI pin begun");
}

GpioHandler::~GpioHandler() {
    tasks_.StopAndJoin();
    // A pulse whose end the loop no longer runs must not stay energised.
    if (loop_) {
        backend_->Write(pin.relay1Pin, false);
        backend_->Write(pin.relay2Pin, false);
    }
}

void GpioHandler::AllRelaysLow() {
    std::scoped_lock lock(relayMu_);
    relaysHeldLow_ = true;
    for (CommandRelay& r : commandRelays_) r.high = false;
    for (std::uint8_t p : {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) backend_->Write(p, false);
}

bool GpioHandler::RaiseRelay(std::uint8_t relay) {
    std::scoped_lock lock(relayMu_);
    if (relaysHeldLow_) return false;
    backend_->Write(relay, true);
    return true;
}

std::optional<std::uint64_t> GpioHandler::RaiseCommandRelay(int command) {
    std::scoped_lock lock(relayMu_);
    if (relaysHeldLow_) return std::nullopt;
    CommandRelay& other = commandRelays_[1 - command];
    if (other.high) {
        backend_->Write(CommandPin(1 - command), false);
        other.high = false;
        ++other.cuts;
    }
    backend_->Write(CommandPin(command), true);
    commandRelays_[command].high = true;
    return commandRelays_[command].cuts;
}

void GpioHandler::DropCommandRelay(int command, std::uint64_t cutsAtRaise) {
    std::scoped_lock lock(relayMu_);
    CommandRelay& r = commandRelays_[command];
    // A pulse cut short is over already; the relay may carry a later pulse by now.
    if (r.cuts != cutsAtRaise) return;
    backend_->Write(CommandPin(command), false);
    r.high = false;
}

// Narrows a configured number to a pin. Cut to eight bits, 273 would become 17 (273 - 256), so
// out-of-range numbers are logged and replaced instead.
std::uint8_t GpioHandler::PinNumber(std::int64_t number, std::string_view name) {
    // A number that does not fit would wrap onto some other, real pin; 255 is no pin at all and
    // the backends leave it alone.
    if (number < 0 || number > 255) {
        log.Errorf("invalid pin number %d for %s, pin not used", number, name);
        return 255;
    }
    return static_cast<std::uint8_t>(number);
}

// Only the repeat, bounce and loop 2 windows follow this clock; the indicator period in Run keeps
// using Clock::now().
void GpioHandler::SetClock(std::function<TimePoint()> now) { now_ = std::move(now); }

// Asks the pin itself, so the answer can be newer than limitDownLevel_, which dates from the last
// sample.
bool GpioHandler::GetLimitDownState() { return Active(pin.limitDown); }

bool GpioHandler::GetLimitUpState() { return Active(pin.limitUp); }

void GpioHandler::setLedGreen() {
    if (!RaiseRelay(pin.relay4Pin)) return;
    log.Info("LED GREEN");
}

void GpioHandler::setLedRed() {
    backend_->Write(pin.relay4Pin, false);
    log.Info("LED RED");
}

void GpioHandler::OpenGate() { Pulse(0, "Open gate.", relayOpenDuration); }

void GpioHandler::CloseGate() { Pulse(1, "Close gate.", relayCloseDuration); }

void GpioHandler::Pulse(int command, std::string_view text, const std::atomic<std::int64_t>& duration) {
    if (loop_) {
        // Energised now, released by the loop's timer: no worker to wait for at either end.
        log.Info(text);
        const std::optional<std::uint64_t> cuts = RaiseCommandRelay(command);
        if (!cuts) return;
        loop_->PostAfter(std::chrono::milliseconds(duration.load()),
                         [this, command, cuts = *cuts] { DropCommandRelay(command, cuts); });
        return;
    }
    // On a task, never on the lane's timers: a timer's run may wait behind a slow duty, and the
    // barrier motor must not stay energised for that long.
    taskGroup_->Start([this, command, text, &duration](std::stop_token stop) {
        log.Info(text);
        const std::optional<std::uint64_t> cuts = RaiseCommandRelay(command);
        if (!cuts) return;
        SleepFor(stop, std::chrono::milliseconds(duration.load()));
        // Even when stopped early the relay must not be left energised.
        DropCommandRelay(command, *cuts);
    });
}

void GpioHandler::Run(std::stop_token stop) {
    if (!onIndicatorHandler) log.Warn("onIndicatorHandler not implemented yet");
    StartSampling();
    // On a loop the periodic report is the owner's duty (ReportLatestIndicator); without one it
    // rides on the sampler's wake-ups.
    const bool onWakeUps = onIndicatorHandler && !loop_;
    auto nextIndicator = Clock::now() + timing_.indicatorPeriod;
    while (SleepFor(stop, timing_.samplePause)) {
        Sample();
        lastSample_.store(Clock::now().time_since_epoch().count());
        if (onWakeUps && Clock::now() >= nextIndicator) {
            nextIndicator = NextIndicatorTurn(nextIndicator);
            ReportIndicator(LatestLevels());
        }
    }
}

GpioHandler::Levels GpioHandler::LatestLevels() const {
    return Levels{value.loop1.load(), value.loop2.load(), emergencyLevel_.load(), ticketLevel_.load(),
                  limitDownLevel_.load(), limitTopLevel_.load()};
}

GpioHandler::TimePoint GpioHandler::NextIndicatorTurn(TimePoint due) const {
    // One period after the turn that was due; a sampler that fell a whole period behind starts afresh.
    const auto now = Clock::now();
    // With a 5000 ms period, a turn due at 5000 and taken at 5060 is followed by 10000, so small
    // delays do not add up. Taken at 10200, the next would already be past, so it becomes 15200.
    due += timing_.indicatorPeriod;
    return due <= now ? now + timing_.indicatorPeriod : due;
}

void GpioHandler::ReportIndicator(const Levels& l) {
    {
        std::lock_guard lock(indicatorMu_);
        indicatorNext_ = l;  // the latest levels replace any still waiting
        if (indicatorBusy_) return;
        indicatorBusy_ = true;
    }
    const bool taken = io_ ? io_([this] { RunIndicatorReports(); })
                           : (taskGroup_->Start([this] { RunIndicatorReports(); }), true);
    if (!taken) {
        std::lock_guard lock(indicatorMu_);
        indicatorBusy_ = false;
    }
}

void GpioHandler::RunIndicatorReports() {
    for (;;) {
        Levels l;
        {
            std::lock_guard lock(indicatorMu_);
            if (!indicatorNext_) {
                indicatorBusy_ = false;
                return;
            }
            l = *indicatorNext_;
            indicatorNext_.reset();
        }
        onIndicatorHandler(l.loop1, l.loop2, l.emergency, l.ticket, l.limitTop, l.limitDown);
    }
}

void GpioHandler::StartSampling() {
    // Counting every kind as just started keeps its repeat window closed for the first 1000 ms. An
    // input already active at start looks like a fall in the first sample, because the remembered
    // levels are all inactive, and this stops it from starting a handler.
    lastStart_.fill(now_());
    previous_ = Levels{};
}

void GpioHandler::Sample() {
    for (auto* edge : {&value.loop1Fall, &value.loop1Rise, &value.loop2Fall, &value.loop2Rise, &value.limitDownFall,
                       &value.limitDownRise, &value.limitTopFall, &value.limitTopRise, &value.ticket, &value.emergency})
        edge->store(false);

    Levels now;
    now.loop1 = Active(pin.loop1Pin);
    now.loop2 = Active(pin.loop2Pin);
    value.loop1.store(now.loop1);
    value.loop2.store(now.loop2);
    now.emergency = Active(pin.emergencyPin);
    now.ticket = Active(pin.ticketPin);
    now.limitDown = Active(pin.limitDown);
    now.limitTop = Active(pin.limitUp);
    emergencyLevel_.store(now.emergency);
    ticketLevel_.store(now.ticket);
    limitDownLevel_.store(now.limitDown);
    limitTopLevel_.store(now.limitTop);

    const Levels& was = previous_;
    Edges e;
    e.loop1Fall = !was.loop1 && now.loop1;
    e.loop1Rise = was.loop1 && !now.loop1;
    e.loop2Fall = !was.loop2 && now.loop2;
    e.loop2Rise = was.loop2 && !now.loop2;
    e.limitDownFall = !was.limitDown && now.limitDown;
    e.limitDownRise = was.limitDown && !now.limitDown;
    e.limitTopFall = !was.limitTop && now.limitTop;
    e.limitTopRise = was.limitTop && !now.limitTop;
    // A button counts when pressed; its release is no event.
    e.ticket = !was.ticket && now.ticket;
    e.emergency = !was.emergency && now.emergency;
    value.loop1Fall.store(e.loop1Fall);
    value.loop1Rise.store(e.loop1Rise);
    value.loop2Fall.store(e.loop2Fall);
    value.loop2Rise.store(e.loop2Rise);
    value.limitDownFall.store(e.limitDownFall);
    value.limitDownRise.store(e.limitDownRise);
    value.limitTopFall.store(e.limitTopFall);
    value.limitTopRise.store(e.limitTopRise);
    value.ticket.store(e.ticket);
    value.emergency.store(e.emergency);

    if (now != previous_) {
        if (onIndicatorHandler) ReportIndicator(now);
        else log.Warn("onIndicatorHandler not implemented yet");
        if (onLevelsChanged) {
            if (loop_) (void)loop_->Post(onLevelsChanged);
            else onLevelsChanged();
        }
    }
    previous_ = now;

    Dispatch(e);
}

bool GpioHandler::TryStart(const Rule& rule) {
    const Handler& handler = this->*rule.handler;
    const bool ticketFlow = rule.onSamplerTask && loop_ && onTicketButtonFlow;
    if (!handler && !ticketFlow) {
        log.Log(rule.missingLevel, rule.missing);
        return false;
    }
    if (!rule.noLoop1.empty() && !GetLoop1State()) {
        log.Error(rule.noLoop1);
        return false;
    }
    if (rule.opposite != kKindCount && Within(rule.opposite, kBounceWindow)) {
        log.Error(rule.bouncing);
        return false;
    }
    if (rule.kind == kTicket && now_() - TimePoint(Clock::duration(ticketEnded_.load())) < kRepeatWindow) {
        log.Log(rule.tooManyLevel, rule.tooMany);
        return false;
    }
    if (Within(rule.kind, kRepeatWindow)) {
        log.Log(rule.tooManyLevel, rule.tooMany);
        return false;
    }
    if (rule.onSamplerTask && (ticketFlow || io_)) {
        // Off the sampler, so sampling (and the barrier's watch of loop 2) goes on while the
        // entry is registered and printed; as on the sampler, a press while it runs is refused
        // and the window counts from its end.
        if (ticketRunning_.exchange(true)) {
            log.Log(rule.tooManyLevel, rule.tooMany);
            return false;
        }
        lastStart_[rule.kind] = now_();
        Handler ended = [this] {
            ticketEnded_.store(now_().time_since_epoch().count());
            ticketRunning_.store(false);
        };
        const bool started = ticketFlow ? onTicketButtonFlow(std::move(ended)) : io_([handler, ended] {
            handler();
            ended();
        });
        if (!started) ticketRunning_.store(false);
        return true;
    }
    if (rule.onSamplerTask) {
        // Sampling pauses until it returns; the window counts from its end.
        handler();
        lastStart_[rule.kind] = now_();
        return true;
    }
    lastStart_[rule.kind] = now_();
    if (loop_) (void)loop_->Post(handler);
    else taskGroup_->Start(Handler(handler));
    return true;
}

// Takes the edges in a fixed order: loops, buttons, limit switches. A handler left unset counts as
// a refusal as well, so it also ends the sample for the groups after it.
void GpioHandler::Dispatch(const Edges& e) {
    const Rule* rules = Rules();
    // Every refusal but the limit-top ones gives up the rest of this sample's edges.
    if (e.loop1Fall) {
        log.Info("loop 1 detected");
        if (!TryStart(rules[kLoop1Fall])) return;
    } else if (e.loop1Rise) {
        log.Info("loop 1 released");
        if (!TryStart(rules[kLoop1Rise])) return;
    }

    if (e.loop2Fall) {
        log.Info("loop 2 detected");
        if (!TryStart(rules[kLoop2Fall])) return;
    } else if (e.loop2Rise) {
        // Measured from the last accepted arrival. With a debouncing time of 300 ms, an arrival at
        // 0 and a release at 200 is an anomaly; the stamp moves to 200 and the next arrival is
        // accepted from 1200 on. A time of 0 turns the check off.
        if (Within(kLoop2Fall, std::chrono::milliseconds(loop2DebouncingTime.load()))) {
            // Too short a stay to be a vehicle passing: hold off the next arrival as well.
            log.Error("loop 2 anomaly. too fast to release");
            lastStart_[kLoop2Fall] = now_();
            return;
        }
        log.Info("loop 2 released");
        if (!TryStart(rules[kLoop2Rise])) return;
    }

    if (e.ticket) {
        log.Info("ticket button detected");
        if (!TryStart(rules[kTicket])) return;
    }
    if (e.emergency) {
        log.Info("emergency button detected");
        if (!TryStart(rules[kEmergency])) return;
    }

    if (e.limitDownFall) {
        // Set before the checks, so a bounce or a repeat refused by TryStart does not keep the LED
        // from changing.
        setLedRed();
        log.Info("limit down fall");
        log.Info("barier closed");
        if (!TryStart(rules[kLimitDownFall])) return;
    } else if (e.limitDownRise) {
        setLedRed();
        log.Info("limit down rise");
        log.Info("barier opening");
        if (!TryStart(rules[kLimitDownRise])) return;
    }

    if (e.limitTopFall) {
        setLedGreen();
        log.Info("limit top fall");
        log.Info("barier opened");
        TryStart(rules[kLimitTopFall]);
    } else if (e.limitTopRise) {
        setLedGreen();
        log.Info("limit top rise");
        log.Info("barier closing");
        TryStart(rules[kLimitTopRise]);
    }
}

// Indexed by Kind.
const GpioHandler::Rule* GpioHandler::Rules() {
    using H = GpioHandler;
    // Dispatch picks a row by position while TryStart uses the row's own kind for the windows, so
    // each row has to stand at the index of its Kind; kTicket, for example, is row 4. The limit
    // switch rows name each other as opposites, so bouncing is caught in both directions.
    static const Rule rules[] = {
        {H::kLoop1Fall, &H::onLoop1FallHandler, "onLoop1Fallhandler not implemented yet", Level::Warn, {},
         H::kKindCount, {}, "too many loop 1 fall detection", Level::Error, false},
        {H::kLoop1Rise, &H::onLoop1RiseHandler, "onLoop1Risehandler not implemented yet", Level::Warn, {},
         H::kKindCount, {}, "too many loop 1 rise detection", Level::Error, false},
        {H::kLoop2Fall, &H::onLoop2FallHandler, "onLoop2Fallhandler not implemented yet", Level::Warn, {},
         H::kKindCount, {}, "too many loop 2 fall detection", Level::Info, false},
        {H::kLoop2Rise, &H::onLoop2RiseHandler, "onLoop2Risehandler not implemented yet", Level::Warn, {},
         H::kKindCount, {}, "too many loop 2 rise detection", Level::Error, false},
        {H::kTicket, &H::onTicketButtonHandler, "onTicketButtonHandler not implemented yet", Level::Warn,
         "ticket button detected, but loop 1 not detected", H::kKindCount, {}, "too many ticket button detection",
         Level::Error, true},
        {H::kEmergency, &H::onEmergencyButtonHandler, "onEmergencyButtonHandler not implemented yet", Level::Warn,
         "emergency button detected, but loop 1 not detected", H::kKindCount, {},
         "too many emergency button detection", Level::Error, false},
        {H::kLimitDownFall, &H::onLimitDownFallHandler, "onLimitDownFallHandler not implemented yet", Level::Error, {},
         H::kLimitDownRise, "limit down bouncing", "too many limit down fall detection", Level::Error, false},
        {H::kLimitDownRise, &H::onLimitDownRiseHandler, "onLimitDownRiseHandler not implemented yet", Level::Warn, {},
         H::kLimitDownFall, "limit down bouncing", "too many limit down rise detection", Level::Error, false},
        {H::kLimitTopFall, &H::onLimitTopFallHandler, "onLimitTopFallHanlder not implemented yet", Level::Warn, {},
         H::kLimitTopRise, "limit top bouncing", "too many limit top fall detection", Level::Error, false},
        {H::kLimitTopRise, &H::onLimitTopRiseHandler, "onLimitTopRiseHanlder not implemented yet", Level::Warn, {},
         H::kLimitTopFall, "limit top bouncing", "too many limit top rise detection", Level::Error, false},
    };
    // Checks the number of rows only; their order has to be kept by hand.
    static_assert(std::size(rules) == H::kKindCount);
    return rules;
}

void EndWithoutGpio(const Error& error) {
    logger::LoggerSync log("GPIO", false);
    log.SetDefaultStyle();
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    log.Errorf("%v", error);
    EndProcess(1);
}

std::unique_ptr<GpioHandler> NewGpioHandler(backend::Pinout pinout, std::string_view gpioSelection) {
    auto backend = platform::gpio::OpenGpio(gpioSelection);
    if (!backend) EndWithoutGpio(backend.error());
    return NewGpioHandler(std::move(pinout), std::move(*backend));
}

std::unique_ptr<GpioHandler> NewGpioHandler(backend::Pinout pinout, std::unique_ptr<platform::gpio::GpioBackend> backend) {
    return std::make_unique<GpioHandler>(pinout, std::move(backend));
}

}  // namespace virerud::gpio
