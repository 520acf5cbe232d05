#include "updates/ServiceInstaller.hpp"

#include <array>

namespace virerud::updates {

namespace {

// The break goes before a line, so the text ends without one; an empty string between others still
// gives a blank line.
std::string Join(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& l : lines) {
        if (!text.empty()) text += "\n";
        text += l;
    }
    return text;
}

}  // namespace

ServiceFiles FrontEndFiles(const std::string& root) {
    ServiceFiles f;
    f.binFileName = "qor-frontend";
    f.binFilePath = root + "/home/qor/Programs/qor-frontend/";
    f.serviceName = "frontend.service";
    f.serviceExecPath = f.binFilePath + "start.sh";
    f.serviceWorkingDir = root + "/home/qor/Programs/qor-frontend/";
    f.servicePath = root + "/etc/systemd/system" + "/" + f.serviceName;
    // The unit text is fixed: the board's package ships it, so no unit is moved in with sudo.
    f.packagedServicePath = root + "/usr/lib/systemd/system/" + f.serviceName;
    return f;
}

ServiceFiles CompanionFiles(const std::string& root) {
    ServiceFiles f;
    f.binFileName = "dividez2";
    f.binFilePath = root + "/home/qor/Programs/qor-embedded/";
    f.serviceName = std::string("dividez2") + ".service";
    f.serviceExecPath = root + "/home/qor/Programs/qor-embedded/" + "dividez2";
    f.serviceWorkingDir = root + "/home/qor/Programs/qor-embedded";
    f.servicePath = root + "/home/qor/.config/systemd/user" + "/" + f.serviceName;
    return f;
}

// Every line but the first starts with two tabs: the service manager ignores leading white space.
std::string FrontEndUnitText(const ServiceFiles& f) {
    return Join({"[Unit]", "\t\tDescription=Frontend service", "\t\tAfter=multi-user.target", "\t\t", "\t\t[Service]",
                 "\t\tUser=qor", "\t\tGroup=qor", "\t\tWorkingDirectory=" + f.serviceWorkingDir,
                 "\t\tExecStart=" + f.serviceExecPath, "\t\tRestart=always", "\t\tRestartSec=3", "\t\t",
                 "\t\t[Install]", "\t\tWantedBy=multi-user.target"});
}

// A user unit, hence no User or Group lines, and default.target as the install target.
std::string CompanionUnitText(const ServiceFiles& f) {
    return Join({"[Unit]", "Description=Virerud Service 2", "After=multi-user.target network.target sound.target", "",
                 "[Service]", "WorkingDirectory=" + f.serviceWorkingDir, "ExecStart=" + f.serviceExecPath,
                 "Restart=always", "RestartSec=10", "", "[Install]", "WantedBy=default.target "});
}

}  // namespace virerud::updates
