/*
 * Holds process-wide settings: the gate ID, the two log directories relative to the working
 * directory, and the root put before system paths. References from GlobalGateID show a later
 * SetGlobalGateID.
 */
#include "config/global/Global.hpp"

#include <cstdlib>

namespace virerud::global {

namespace {
std::string& GateIdStorage() {
    static std::string id;
    return id;
}
}  // namespace

const std::string& GlobalGateID() { return GateIdStorage(); }

const std::string& GlobalLogPath() {
    static const std::string path = "./log_files";
    return path;
}

const std::string& GlobalSTILogPath() {
    static const std::string path = "./log_STI";
    return path;
}

void SetGlobalGateID(std::string gateId) { GateIdStorage() = std::move(gateId); }

std::string SystemPath(std::string_view absolute) {
    // With the root "/srv/lane/", "/tmp/x" becomes "/srv/lane/tmp/x"; unset or "/", it stays
    // "/tmp/x". Trailing slashes go to avoid a double one.
    const char* root = std::getenv("VIRERUD_ROOT");
    std::string out = root ? root : "";
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += absolute;
    return out;
}

}  // namespace virerud::global
