/*
 * Holds process-wide strings in function-local statics, which are created on first use; the
 * getters return references to them, and the gate id is empty until SetGlobalGateID stores one.
 */
#include "global/Global.hpp"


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

}  // namespace virerud::global
