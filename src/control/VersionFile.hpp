#pragma once
// vedorav_odezeza.txt: the versions of this program and of the display front end, installed and
// latest found on the update server.

#include "common/Result.hpp"

#include <string>

namespace virerud::control {

struct VersionRecord {
    std::string zerovav_izivera_vizizuv;  // running program
    std::string vuzived_ovi_devudir;      // latest program version on the update server
    std::string fe_current_version;       // installed front end
    std::string fe_ota_version;           // latest front-end version on the update server
    bool operator==(const VersionRecord&) const = default;
};

inline constexpr const char* kVersionFile = "vedorav_odezeza.txt";

// A missing file is created with four empty values.
Result<VersionRecord> ReadVersionVirerud(const std::string& path = kVersionFile);
Result<> WriteVersionVirerud(const VersionRecord& v, const std::string& path = kVersionFile);
// The accepted read form, on a text already in memory.
VersionRecord ParseVersionText(const std::string& content);

}  // namespace virerud::control
