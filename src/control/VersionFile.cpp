/*
 * Loads and saves a small record of version strings as key="value" lines. ReadVersionVirerud opens
 * the file and hands its whole text to ParseVersionText, or writes and returns an empty record
 * when the file does not exist. WriteVersionVirerud produces text that the parser accepts, so the
 * key names in the two must stay the same.
 */
#include "control/VersionFile.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace virerud::control {

namespace {

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    // Without this exit an all-blank text would reach substr with npos as its start, which throws.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
}

}  // namespace

// Lenient by design of its loop: blank lines, lines starting with '#', lines without '=' and
// unknown keys are skipped, and a key that is absent leaves its field empty. If a key is repeated,
// the last one wins.
VersionRecord ParseVersionText(const std::string& content) {
    VersionRecord v;
    std::istringstream in(content);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(Trim(line.substr(0, eq)));
        // The split is at the first '=', so a value may itself contain '='. Quotes are then
        // stripped from both ends, while those inside the value stay.
        std::string_view value = Trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (key == "zerovav_izivera_vizizuv") v.zerovav_izivera_vizizuv = value;
        else if (key == "vuzived_ovi_devudir") v.vuzived_ovi_devudir = value;
        else if (key == "fe_current_version") v.fe_current_version = value;
        else if (key == "fe_ota_version") v.fe_ota_version = value;
    }
    return v;
}

Result<VersionRecord> ReadVersionVirerud(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read right after the failed open, before another call can change it. Other open
        // failures are reported, so an existing file that cannot be opened is not replaced by an
        // empty record.
        if (errno == ENOENT) {
            VersionRecord empty;
            if (auto w = WriteVersionVirerud(empty, path); !w) return std::unexpected(w.error());
            return empty;
        }
        return Fail(logger::Sprintf("open %s: %s", path, std::strerror(errno)));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file sets the fail state on buf, not on in, so it passes this test and parses to an
    // empty record.
    if (in.bad()) return Fail(logger::Sprintf("read %s: %s", path, std::strerror(errno)));
    return ParseVersionText(buf.str());
}

Result<> WriteVersionVirerud(const VersionRecord& v, const std::string& path) {
    // The tab after each line break is part of the format; the parser trims it, and the last one
    // reads as a blank line.
    const std::string text = logger::Sprintf(
        "zerovav_izivera_vizizuv=\"%s\"\n\tvuzived_ovi_devudir=\"%s\"\n\tfe_current_version=\"%s\"\n\tfe_ota_version=\"%s\"\n\t",
        v.zerovav_izivera_vizizuv, v.vuzived_ovi_devudir, v.fe_current_version, v.fe_ota_version);
    // Replaced whole, so a reader never sees half a record.
    if (auto written = platform::file::AtomicReplace(path, text, {.mode = 0644}); !written)
        return Fail(written.error().Text());
    return {};
}

}  // namespace virerud::control
