#pragma once
// While one of these lives, ALSA and JACK keep their diagnostics to themselves: device probing
// prints pages of noise about cards and servers that are not there. Their error handlers are
// swapped, not stderr, so the messages of everything else (commands we run, other threads) stay.

namespace virerud::portaudio {

class QuietSoundLibraries {
public:
    QuietSoundLibraries();
    ~QuietSoundLibraries();
    QuietSoundLibraries(const QuietSoundLibraries&) = delete;
    QuietSoundLibraries& operator=(const QuietSoundLibraries&) = delete;
};

}  // namespace virerud::portaudio
