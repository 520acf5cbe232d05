/*
 * Logs the request, then hands the caller's runner a four-word argument vector and returns that
 * runner's result unchanged.
 */
#include "control/ServiceControl.hpp"

namespace virerud::control {

Result<> ManageSystemService(logger::LoggerSync& log, const CommandRunner& run, const std::string& service, bool enable) {
    const char* action = enable ? "start" : "stop";
    log.Infof("Managing system service %s: %s", service, action);
    return run({"sudo", "systemctl", action, service});
}

}  // namespace virerud::control
