#pragma once
// PortAudio's library state: initialised once by the first Acquire, terminated when the last
// handle goes. Streams hold a handle, so the library outlives every stream.

#include "common/Result.hpp"

#include <memory>

namespace virerud::portaudio {

class Library {
public:
    using Handle = std::shared_ptr<const Library>;

    // Initialises PortAudio with the sound libraries' diagnostics kept quiet.
    static Result<Handle> Acquire();

    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    Library() = default;
};

// "PortAudio error -9996: Invalid device" style text for an error code.
std::string ErrorText(int paError);

}  // namespace virerud::portaudio
