#include "platform/portaudio/QuietSoundLibraries.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <mutex>

namespace virerud::portaudio {
namespace {

void IgnoreAlsa(const char*, int, const char*, int, const char*, ...) {}
void IgnoreJack(const char*) {}

using JackMessageFunc = void (*)(const char*);
using JackSetter = void (*)(JackMessageFunc);

// libjack comes in through PortAudio when it was built with JACK; look it up rather than link it.
void SetJackHandlers(JackMessageFunc f) {
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<JackSetter>(dlsym(RTLD_DEFAULT, name))) set(f);
}

// Nesting (two streams opened at once) keeps the handlers swapped until the outermost ends.
std::mutex handlersMutex;
int depth = 0;

}  // namespace

QuietSoundLibraries::QuietSoundLibraries() {
    std::lock_guard lock(handlersMutex);
    if (depth++ > 0) return;
    snd_lib_error_set_handler(&IgnoreAlsa);
    SetJackHandlers(&IgnoreJack);
}

QuietSoundLibraries::~QuietSoundLibraries() {
    std::lock_guard lock(handlersMutex);
    if (--depth > 0) return;
    snd_lib_error_set_handler(nullptr);  // ALSA's own default
    // JACK has no way back to its default printer; its messages stay quiet, which is what a
    // board without a JACK server wants anyway.
}

}  // namespace virerud::portaudio
