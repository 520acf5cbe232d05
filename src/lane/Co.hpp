#pragma once
// A flow's steps written in order, as one coroutine: `Co<T>`. It runs on the lane's loop and
// suspends where it waits (a back-end answer, a print, a pause); the loop goes on meanwhile and
// resumes it when the wait is over (lane/Core.hpp). A Co is lazy: it starts when awaited or
// spawned. Awaiting another Co runs it to its end and gives its result.
//
// Write flows as member functions or free functions taking their parameters by value: a
// coroutine lambda's captures, and references to the caller's values, end before it resumes.
//
// g++ 12 destroys twice what a statement with a co_await aggregate-initialises: a braced struct
// (`co_await flow(GateInRequest{...})`, `flow({...})`, `flow(GateInRequest(...))`), a lambda's
// copied captures, the members of a braced initialiser around the co_await. Name the value in a
// statement of its own and pass the name (`const GateInRequest req{...}; co_await flow(req);`);
// capture by reference. Named values (copied, moved, by reference), constructor calls such as
// `std::string(...)`, function results and awaited results are destroyed once
// (tests/lane/CoAwaitTemporariesTest.cpp); tests/lane/check_co_await.py refuses the other forms
// in src/, core.Io a copying work lambda.

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace virerud::lane {

namespace detail {

// What every frame of a chain of awaiting coroutines knows of its place in the chain.
struct CoPromiseBase {
    std::coroutine_handle<> self;          // this frame
    std::coroutine_handle<> continuation;  // the frame awaiting this one; none for a root
    CoPromiseBase* parent = nullptr;       // its promise
    bool detached = false;                 // a root that ends its own frame when done

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            CoPromiseBase& p = h.promise();
            if (p.continuation) return p.continuation;
            if (p.detached) h.destroy();
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    // A flow reports its faults as values; an exception escaping one is a fault in the code.
    void unhandled_exception() noexcept { std::terminate(); }
};

// Ends a chain that will never be resumed (its loop stopped, its worker went): the root frame
// goes, and with it every frame it awaits, innermost last.
inline void DropChain(CoPromiseBase* innermost) {
    CoPromiseBase* root = innermost;
    while (root->parent) root = root->parent;
    root->self.destroy();
}

template <class T>
struct CoPromise : CoPromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct CoPromise<void> : CoPromiseBase {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Co {
public:
    struct promise_type : detail::CoPromise<T> {
        Co get_return_object() {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            this->self = h;
            return Co(h);
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Co(Co&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Co& operator=(Co&& other) noexcept {
        if (this != &other) {
            if (h_) h_.destroy();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Co(const Co&) = delete;
    Co& operator=(const Co&) = delete;
    ~Co() {
        if (h_) h_.destroy();
    }

    // Awaited from another coroutine of the lane: runs to its end, then resumes the awaiting one.
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
        h_.promise().continuation = awaiting;
        h_.promise().parent = &awaiting.promise();
        return h_;
    }
    T await_resume() { return h_.promise().take(); }

    // Lets go of the frame as a detached root: it starts when resumed and ends itself.
    Handle release() noexcept {
        if (h_) h_.promise().detached = true;
        return std::exchange(h_, {});
    }

private:
    explicit Co(Handle h) : h_(h) {}
    Handle h_;
};

}  // namespace virerud::lane
