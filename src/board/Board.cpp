/*
 * Builds the lane's device settings by laying environment variables over the defaults in Board,
 * and prefixes fixed system paths with the configured root.
 */
#include "board/Board.hpp"

#include <cstdlib>
#include <optional>

namespace virerud::board {

namespace {

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void TakeIfSet(const char* name, std::string& field) {
    if (auto value = Variable(name); value && !value->empty()) field = std::move(*value);
}

}  // namespace

// No separator is added, so the argument must begin with a slash: root "/tmp/lane/" and
// "/proc/meminfo" give "/tmp/lane/proc/meminfo". An empty root or "/" leaves the path unchanged.
std::string Board::SystemPath(std::string_view absolute) const {
    std::string out = root;
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += absolute;
    return out;
}

Board BoardFromEnvironment() {
    Board b;
    TakeIfSet("VIRERUD_GPIO", b.gpio);
    TakeIfSet("VIRERUD_PRINTER", b.printer);
    TakeIfSet("VIRERUD_QR", b.qr);
    TakeIfSet("VIRERUD_ALSA_PCM", b.alsaPcm);
    TakeIfSet("VIRERUD_AUDIO", b.audio);
    TakeIfSet("VIRERUD_ROOT", b.root);
    TakeIfSet("VIRERUD_CONNECTIVITY_URL", b.connectivityUrl);
    // Bypasses TakeIfSet so that an empty value can replace the default.
    if (auto stun = Variable("VIRERUD_STUN_HOST")) b.stunHost = std::move(*stun);
    TakeIfSet("VIRERUD_ICE_ADDRESS", b.iceAddress);
    return b;
}

}  // namespace virerud::board
