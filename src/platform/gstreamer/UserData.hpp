#pragma once
// User data for GStreamer's and GLib's callbacks, which run on the library's threads. The pointer
// reaches them through GLib's own locks (futexes and inline atomics in a library built without
// ThreadSanitizer), so under that sanitizer the hand-over is marked here: what the creating thread
// wrote before is seen as written before the callback reads it. Elsewhere the marks compile to
// nothing. Our own shared state behind the pointer still needs our own locks or atomics.

#include <gst/gst.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VIRERUD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIRERUD_TSAN 1
#endif
#endif

#ifdef VIRERUD_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace virerud::gst {

inline void HandOver([[maybe_unused]] void* data) {
#ifdef VIRERUD_TSAN
    __tsan_release(data);
#endif
}

inline void TakeOver([[maybe_unused]] void* data) {
#ifdef VIRERUD_TSAN
    __tsan_acquire(data);
#endif
}

// A new T to pass as a callback's user data.
template <class T, class... Args>
gpointer NewUserData(Args&&... args) {
    auto* data = new T(std::forward<Args>(args)...);
    HandOver(data);
    return data;
}

// The T behind a callback's user data, as its creator left it.
template <class T>
T& UserDataOf(gpointer data) {
    TakeOver(data);
    return *static_cast<T*>(data);
}

// The T behind a callback's user data for the length of the callback: what the callback did with
// it is marked as done before whoever frees the data next. (GLib holds a reference to the
// handler while it runs, so the data is freed only after it returns, but that reference count
// is one of the atomics the sanitizer cannot see.)
template <class T>
class Borrowed {
public:
    explicit Borrowed(gpointer data) : data_(data), value_(UserDataOf<T>(data)) {}
    ~Borrowed() { HandOver(data_); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

private:
    gpointer data_;
    T& value_;
};

// The destroy notify for user data made by NewUserData<T>.
template <class T>
void DeleteUserData(gpointer data) {
    TakeOver(data);
    delete static_cast<T*>(data);
}

}  // namespace virerud::gst
