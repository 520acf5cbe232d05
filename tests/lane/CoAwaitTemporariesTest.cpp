// g++ 12 destroys twice what a co_await's full-expression aggregate-initialises: a braced struct
// (also designated, `{...}` for a struct parameter, or `Struct(...)` with parentheses), a
// lambda's copied captures, the members built so far of a braced initialiser that holds the
// co_await. These tests pin the forms the flows rely on instead, with strings long enough to
// live on the heap (an image address), so that ASan sees a second free; and show on g++ 12 that
// the forms the source check refuses (tests/lane/check_co_await.py) are really destroyed twice.

#include "lane/ManualCore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace virerud::lane {
namespace {

using namespace std::chrono_literals;

// Every Tracked alive, by address: a destructor that finds none has run twice.
struct Ledger {
    // Keyed by address, not by value: a moved-from Tracked keeps its own entry until its own
    // destructor runs.
    std::set<const void*> live;
    int destroyedTwice = 0;
};
// Every Tracked writes here, so the tests reset it before each form; otherwise one form's count
// would spill into the next.
Ledger ledger;

// Both the copy and the move constructor are spelled out because a defaulted one would not enter
// the new address, and the destructor would then count a second destruction that never happened.
// The assignments stay defaulted, since they neither begin nor end an object.
struct Tracked {
    std::string text;
    explicit Tracked(std::string t) : text(std::move(t)) { ledger.live.insert(this); }
    Tracked(const Tracked& o) : text(o.text) { ledger.live.insert(this); }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ledger.live.insert(this); }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() {
        // erase returns how many entries it removed, so 0 means this address was already taken out
        // by an earlier destructor call.
        if (ledger.live.erase(this) == 0) ++ledger.destroyedTwice;
    }
};

// Shaped like the back end's requests: an aggregate of strings.
struct Request {
    // Request has no constructors, so braces aggregate-initialise it. Giving it one would take the
    // forms below out of the case they are meant to cover.
    Tracked image;
    std::string plate;
};

const std::string kImage = "https://lpr.example.invalid/captures/2027/01/04/gate-1/" + std::string(120, 'x') + ".jpg";
const std::string kPlate = "B 1234 XYZ " + std::string(40, 'p');

// Returns by value, so a call inside a co_await expression leaves a string temporary there without
// any braces.
std::string Long() { return kPlate; }

// Each awaits the loop's clock, so the awaiting flow really suspends in its co_await.
Co<std::string> Take(Core& core, Request r) {
    co_await core.Sleep(1s);
    co_return r.image.text + r.plate;
}
// The frame keeps only a reference across the sleep, so the caller's request must live until this
// flow has finished; a named local in the awaiting flow does.
Co<std::string> TakeRef(Core& core, const Request& r) {
    co_await core.Sleep(1s);
    co_return r.image.text + r.plate;
}
Co<std::string> TakeText(Core& core, std::string text) {
    co_await core.Sleep(1s);
    co_return text;
}
Co<Request> Make(Core& core) {
    co_await core.Sleep(1s);
    co_return Request{Tracked(kImage), kPlate};
}
Co<std::optional<Request>> MakeMaybe(Core& core) {
    co_await core.Sleep(1s);
    co_return Request{Tracked(kImage), kPlate};
}
// A member coroutine reaches core through this object after it resumes, so the Flow must outlive
// the flow it starts.
struct Flow {
    Core& core;
    Co<std::string> Take(Request r) {
        co_await core.Sleep(1s);
        co_return r.image.text + r.plate;
    }
};

// flow is a plain function pointer, so only lambdas without captures fit. They take the Core as a
// parameter, which the coroutine frame keeps.
struct Form {
    const char* name;
    Co<std::string> (*flow)(Core&);
};

// Runs one form to its end on a core of its own and gives back its string, or an empty optional if
// it has not finished within the passes allowed.
std::optional<std::string> RunForm(const Form& form) {
    ManualCore m;
    std::optional<std::string> out;
    // The lambda captures nothing and takes what it needs as parameters: the closure dies with
    // this statement, while the flow goes on later and finds its parameters in its own frame.
    EXPECT_TRUE(m.core.Spawn([](Core& core, Co<std::string> (*flow)(Core&), std::optional<std::string>& got) -> Co<> {
        got = co_await flow(core);
    }(m.core, form.flow, out)));
    // Each pass starts what is ready and then ends one 1s sleep. A form that awaits Make and then
    // Take sleeps twice and so needs two passes; the limit of 4 turns a stuck flow into an empty
    // result instead of an endless loop.
    for (int i = 0; i < 4 && !out; ++i) {
        m.Settle();
        m.loop.Advance(1s);
    }
    m.Settle();
    return out;
}

// Each form must yield the image followed by the plate, so a lost or damaged string shows as well.
// The ledger is checked both ways: nothing destroyed twice, and nothing left alive once the core
// is gone.
TEST(CoAwaitTemporariesTest, TheFormsTheFlowsUseDestroyEachValueOnce) {
    const std::string whole = kImage + kPlate;
    const Form forms[] = {
        {"named request passed by value",
         [](Core& core) -> Co<std::string> {
             const Request req{Tracked(kImage), kPlate};
             co_return co_await Take(core, req);
         }},
        {"named request moved",
         [](Core& core) -> Co<std::string> {
             // The moved-from req still has its own ledger entry and must be destroyed once, apart
             // from the parameter it was moved into.
             Request req{Tracked(kImage), kPlate};
             co_return co_await Take(core, std::move(req));
         }},
        {"named request by reference",
         [](Core& core) -> Co<std::string> {
             const Request req{Tracked(kImage), kPlate};
             co_return co_await TakeRef(core, req);
         }},
        {"named request to a member flow",
         [](Core& core) -> Co<std::string> {
             Flow flow{core};
             const Request req{Tracked(kImage), kPlate};
             co_return co_await flow.Take(req);
         }},
        {"flow named first from a braced request",
         [](Core& core) -> Co<std::string> {
             // The braced temporary dies at the end of this declaration, which holds no co_await;
             // by then Take's frame has its own request. The await then works on the named flow
             // alone.
             auto taking = Take(core, Request{Tracked(kImage), kPlate});
             co_return co_await std::move(taking);
         }},
        {"string constructed in the call",
         [](Core& core) -> Co<std::string> { co_return co_await TakeText(core, std::string(kImage) + kPlate); }},
        {"a function's string result in the call",
         [](Core& core) -> Co<std::string> { co_return kImage + co_await TakeText(core, Long()); }},
        {"a braced struct the flow co_returns",
         [](Core& core) -> Co<std::string> {
             const Request got = co_await Make(core);
             co_return got.image.text + got.plate;
         }},
        {"an awaited struct used in the expression",
         [](Core& core) -> Co<std::string> { co_return(co_await Make(core)).image.text + (co_await Make(core)).plate; }},
        {"an awaited struct passed on to the next flow",
         [](Core& core) -> Co<std::string> { co_return co_await Take(core, co_await Make(core)); }},
        {"an awaited optional struct",
         [](Core& core) -> Co<std::string> {
             // This temporary optional is destroyed with its statement; the next line awaits a
             // second, separate one and keeps it.
             const bool has = (co_await MakeMaybe(core)).has_value();
             auto got = co_await MakeMaybe(core);
             co_return has ? got->image.text + got->plate : "";
         }},
        {"a struct built in the I/O work",
         [](Core& core) -> Co<std::string> {
             const std::string plate = kPlate;
             // The lambda captures plate by reference because a copied capture is one of the
             // refused forms. The reference holds, as plate sits in this frame, which waits for
             // the work. The result is an optional around the Request.
             auto got = co_await core.Io([&plate] { return Request{Tracked(kImage), plate}; });
             co_return got ? got->image.text + got->plate : "";
         }},
        {"an I/O result passed on to the next flow",
         [](Core& core) -> Co<std::string> {
             const std::string plate = kPlate;
             co_return co_await Take(core, *co_await core.Io([&plate] { return Request{Tracked(kImage), plate}; }));
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ledger = {};
        EXPECT_EQ(RunForm(form), whole);
        EXPECT_EQ(ledger.destroyedTwice, 0);
        EXPECT_TRUE(ledger.live.empty());
    }
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
// What the source check refuses. What it destroys twice here owns nothing (a string destroyed
// twice would abort the test), so only the ledger sees it.
struct Mark {
    // A pointer to a literal, so destroying a Mark again frees nothing. With the copy constructor
    // declared there is no implicit move, so moving a Mark copies it and enters the new address
    // too.
    const char* text;
    explicit Mark(const char* t) : text(t) { ledger.live.insert(this); }
    Mark(const Mark& o) : text(o.text) { ledger.live.insert(this); }
    ~Mark() {
        if (ledger.live.erase(this) == 0) ++ledger.destroyedTwice;
    }
};
struct Marked {
    Mark image;
    const char* plate;
};

Co<std::string> TakeMarked(Core& core, Marked r) {
    co_await core.Sleep(1s);
    co_return std::string(r.image.text) + r.plate;
}
// Supplies the plate from a flow, so that one form can put its co_await between the braces of a
// Marked after the image is already built.
Co<const char*> Plate(Core& core) {
    co_await core.Sleep(1s);
    co_return "p";
}

// Each form must still produce "u" + "p" = "up", which shows that the flow ran through. Only more
// than zero double destructions are asked for, not an exact number. Clang also defines __GNUC__,
// hence its separate exclusion in the condition above.
TEST(CoAwaitTemporariesTest, Gcc12DestroysTwiceWhatACoAwaitExpressionAggregateInitialises) {
    const Form forms[] = {
        {"braced request in the call",
         [](Core& core) -> Co<std::string> { co_return co_await TakeMarked(core, Marked{Mark("u"), "p"}); }},
        {"designated request in the call",
         [](Core& core) -> Co<std::string> {
             co_return co_await TakeMarked(core, Marked{.image = Mark("u"), .plate = "p"});
         }},
        {"request built with parentheses in the call",
         [](Core& core) -> Co<std::string> { co_return co_await TakeMarked(core, Marked(Mark("u"), "p")); }},
        {"braced list for the request parameter",
         [](Core& core) -> Co<std::string> { co_return co_await TakeMarked(core, {Mark("u"), "p"}); }},
        {"braced request elsewhere in the expression",
         [](Core& core) -> Co<std::string> {
             // req is named and plays no part in the double destruction; the braced temporary on
             // the next line is what shares an expression with the co_await.
             const Marked req{Mark("u"), "p"};
             co_return Marked{Mark(""), ""}.image.text + co_await TakeMarked(core, req);
         }},
        {"co_await inside a braced initialiser",
         [](Core& core) -> Co<std::string> {
             // Braced members are initialised left to right, so image already exists when the flow
             // suspends for the plate.
             const Marked req{Mark("u"), co_await Plate(core)};
             co_return std::string(req.image.text) + req.plate;
         }},
        {"lambda copying a value into a flow's argument",
         [](Core& core) -> Co<std::string> {
             const Mark image("u");
             // take captures nothing, and its parameters live in its frame. The value at stake is
             // the Mark copied into the closure passed for read.
             auto take = [](Core& c, auto read) -> Co<std::string> {
                 co_await c.Sleep(1s);
                 co_return read();
             };
             co_return co_await take(core, [image] { return std::string(image.text) + "p"; });
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ledger = {};
        EXPECT_EQ(RunForm(form), "up");
        EXPECT_GT(ledger.destroyedTwice, 0);
    }
}
#endif

}  // namespace
}  // namespace virerud::lane
