/*
 * Shares one PortAudio initialisation among all current handles: Acquire returns the live Library
 * or initialises a new one under a mutex.
 */
#include "platform/portaudio/Library.hpp"

#include "platform/portaudio/QuietSoundLibraries.hpp"

#include <fmt/format.h>
#include <portaudio.h>

#include <mutex>

namespace virerud::portaudio {
namespace {

std::mutex libraryMutex;
// Weak, so it does not keep PortAudio running; once the last handle is gone, the next Acquire
// initialises again.
std::weak_ptr<const Library> current;

}  // namespace

std::string ErrorText(int paError) { return Pa_GetErrorText(paError); }

Result<Library::Handle> Library::Acquire() {
    std::lock_guard lock(libraryMutex);
    if (auto held = current.lock()) return held;
    PaError rc;
    {
        QuietSoundLibraries quiet;
        rc = Pa_Initialize();
    }
    if (rc != paNoError) return Fail(ErrorText(rc));
    Handle handle(new Library());
    current = handle;
    return handle;
}

Library::~Library() { Pa_Terminate(); }

}  // namespace virerud::portaudio
