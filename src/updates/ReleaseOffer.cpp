/*
 * Cuts a fetched version file into its three fields, and separately decides whether a version text
 * may become part of a file name; neither function keeps any state.
 */
#include "updates/ReleaseOffer.hpp"

#include <vector>

namespace virerud::updates {

namespace {

std::string_view Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<ReleaseOffer> ParseReleaseOffer(std::string_view body, LineForm form) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Stops at three lines: "1.2\nurl\nabc\n" gives three and its last break adds nothing, while
    // "1.2\nurl\n" gives two and so nullopt.
    while (lines.size() < 3 && start < body.size()) {
        const auto end = body.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 3) return std::nullopt;
    // Trimming follows the count, so a line of blanks still counts and becomes an empty field.
    if (form == LineForm::Trimmed)
        for (auto& l : lines) l = Trim(l);
    return ReleaseOffer{std::string(lines[0]), std::string(lines[1]), std::string(lines[2])};
}

bool IsSafeVersionToken(std::string_view version) {
    constexpr std::size_t kMaxLength = 100;
    // ".." is refused anywhere: "1..2" fails, "1.2" passes.
    return !version.empty() && version.size() <= kMaxLength && version.find('/') == std::string_view::npos &&
           version.find('\0') == std::string_view::npos && version.find("..") == std::string_view::npos;
}

}  // namespace virerud::updates
