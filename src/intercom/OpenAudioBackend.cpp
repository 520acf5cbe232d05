/*
 * Turns the audio selection string into a backend, or an error that quotes it.
 */
#include "intercom/OpenAudioBackend.hpp"

#include "intercom/DeviceBackend.hpp"
#include "intercom/SimBackend.hpp"

#include <fmt/format.h>

namespace virerud::intercom {

Result<std::unique_ptr<AudioBackend>> OpenAudioBackend(std::string_view selection) {
    if (selection.empty()) return std::make_unique<DeviceBackend>();
    // "sim:" alone is refused, so the directory is not empty; "sim:/tmp/a" gives "/tmp/a".
    if (selection.starts_with("sim:") && selection.size() > 4)
        return std::make_unique<SimBackend>(std::string(selection.substr(4)));
    return Fail(fmt::format("unknown audio selection \"{}\" (expected empty or sim:DIR)", selection));
}

}  // namespace virerud::intercom
