#pragma once
// The board the lane runs on: which backend each field device uses (the real device or its
// simulated form) and where the board's fixed system paths live. Read once at start, then
// passed down; nothing else looks at the environment.

#include <string>
#include <string_view>

namespace virerud::board {

struct Board {
    // "bcm:PATH" (the register block, /dev/gpiomem on a Pi) or "sim:PATH" (the virtual board's file).
    std::string gpio = "bcm:/dev/gpiomem";
    // "usb" (ids from the gate parameters) or "dir:PATH" (one file per print job).
    std::string printer = "usb";
    // "usb" (interrupt reads) or "fifo:PATH" (8-byte HID keyboard reports).
    std::string qr = "usb";
    // The ALSA device of the voice prompts.
    std::string alsaPcm = "default";
    // Intercom audio: empty for the PortAudio default devices, or "sim:DIR" (DIR/mic.raw in,
    // DIR/speaker.raw out, paced to the clock).
    std::string audio;
    // Put in front of the fixed absolute paths, so a simulated lane keeps them in a folder of its own.
    std::string root;
    // Answers 204 while the internet is reachable.
    std::string connectivityUrl = "http://connectivitycheck.gstatic.com/generate_204";
    // The intercom's STUN host (port 19302); empty: no ICE server.
    std::string stunHost = "stun.l.google.com";
    // The address ICE host candidates are taken from; empty: every interface.
    std::string iceAddress;

    // A fixed absolute path of the board (/home/qor/..., /etc/systemd/system, /tmp/virerud_uds,
    // /sys/class/thermal/..., /proc/meminfo) with the root in front.
    std::string SystemPath(std::string_view absolute) const;
};

// The board as the environment describes it (VIRERUD_GPIO, VIRERUD_PRINTER, VIRERUD_QR,
// VIRERUD_ALSA_PCM, VIRERUD_AUDIO, VIRERUD_ROOT, VIRERUD_CONNECTIVITY_URL,
// VIRERUD_STUN_HOST, VIRERUD_ICE_ADDRESS). An unset or empty variable keeps the real device; only the STUN host
// tells unset (the public host) from empty (none).
Board BoardFromEnvironment();

}  // namespace virerud::board
