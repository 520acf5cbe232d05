/*
 * Starts GStreamer once, makes elements from their factory names, and turns GLib errors into text
 * for the Result type.
 */
#include "platform/gstreamer/Gst.hpp"

#include <fmt/format.h>

#include <mutex>

namespace virerud::gst {

Result<> Initialize() {
    static std::once_flag once;
    static Result<> outcome;
    // Concurrent first callers wait here until the outcome is written, so a failure is reported to
    // later callers without another attempt.
    std::call_once(once, [] {
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            ErrorPtr error(raw);
            outcome = Fail(fmt::format("gstreamer init: {}", ErrorMessage(error.get())));
        }
    });
    return outcome;
}

Result<GstElement*> MakeElement(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) return Fail(fmt::format("gstreamer element {} is not installed", factory));
    return element;
}

// Accepts null, which covers a failing call that set no error.
std::string ErrorMessage(const GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace virerud::gst
