#pragma once
// Thin ownership helpers over GStreamer and GLib: one initialisation for the process, unique
// owners for reference-counted objects and boxed values, and signal connections whose user data
// is a shared_ptr released by GLib when the handler goes.

#include "common/Result.hpp"
#include "platform/gstreamer/UserData.hpp"

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace virerud::gst {

// gst_init once; later calls return the first outcome.
Result<> Initialize();

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        if (p) Free(p);
    }
};

// A GstObject (element, pad, bus...) owned by one reference.
template <class T>
using Ref = std::unique_ptr<T, Deleter<gst_object_unref>>;
// gst_caps_unref and gst_promise_unref are inline functions: wrap them in named deleters.
struct CapsUnref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using CharPtr = std::unique_ptr<gchar, Deleter<g_free>>;

// Takes one more reference to an object that someone else owns.
template <class T>
Ref<T> AddRef(T* p) {
    if (p) gst_object_ref(p);
    return Ref<T>(p);
}

// An element from its factory, or an error naming the missing plugin.
Result<GstElement*> MakeElement(const char* factory, const char* name = nullptr);

// Connects `callback` with `data` as its last argument (a std::shared_ptr<D>*); GLib frees the
// copy of the shared_ptr when the handler is disconnected or the instance finalised.
template <class D, class Callback>
gulong Connect(gpointer instance, const char* signal, Callback callback, std::shared_ptr<D> data) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(callback), NewUserData<std::shared_ptr<D>>(std::move(data)),
        [](gpointer p, GClosure*) { DeleteUserData<std::shared_ptr<D>>(p); }, GConnectFlags{});
}

// The D behind a handler's user data made by Connect, for the length of the handler.
template <class D>
class Held {
public:
    explicit Held(gpointer userData) : use_(userData) {}
    D& operator*() const { return **use_; }
    D* operator->() const { return use_->get(); }

private:
    Borrowed<std::shared_ptr<D>> use_;
};

std::string ErrorMessage(const GError* error);

}  // namespace virerud::gst
