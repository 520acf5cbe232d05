#pragma once
// The three lines a version file on the update server publishes: version, executable URL and
// digest.

#include <optional>
#include <string>
#include <string_view>

namespace virerud::updates {

struct ReleaseOffer {
    std::string version;
    std::string url;
    std::string checksum;
    bool operator==(const ReleaseOffer&) const = default;
};

enum class LineForm {
    AsTheyStand,  // the controller's and the companion's files: a "\r" stays part of the line
    Trimmed,      // the front end's file: surrounding white space removed
};

// Lines after the third are ignored; a final line break ends the last line rather than starting
// an empty one. Fewer than three lines: nullopt.
std::optional<ReleaseOffer> ParseReleaseOffer(std::string_view body, LineForm form);

// The version becomes part of a file name ("virerud_" + version): it must not be empty, too long,
// or able to leave the directory.
bool IsSafeVersionToken(std::string_view version);

}  // namespace virerud::updates
