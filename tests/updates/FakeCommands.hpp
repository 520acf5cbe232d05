#pragma once
// The board's sudo, mv, chmod and systemctl played in-process: commands are recorded, file
// commands really run, and systemctl keeps each unit's state (a restarted unit whose file
// exists is active).

#include "updates/ServiceInstaller.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace virerud::testing {

class FakeCommands {
public:
    // unitDir: where systemctl finds unit files (the system or the user directory under the root).
    explicit FakeCommands(std::string unitDir) : unitDir_(std::move(unitDir)) {}

    updates::CommandRunner Runner() {
        updates::CommandRunner runner;
        runner.run = [this](const std::vector<std::string>& argv) -> Result<> {
            auto done = Run(argv);
            if (!done) return std::unexpected(done.error());
            return {};
        };
        runner.capture = [this](const std::vector<std::string>& argv) { return Run(argv); };
        return runner;
    }
    void SetActive(const std::string& unit, bool active) {
        std::lock_guard lock(mutex_);
        active_[unit] = active;
    }
    bool Active(const std::string& unit) {
        std::lock_guard lock(mutex_);
        return active_[unit];
    }
    // Commands whose joined text starts with this fail with "exit status 1".
    void FailWhen(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        failing_.insert(prefix);
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // The log without "is-active" queries; the staged file of a "mv" shown as "<staged>".
    std::vector<std::string> Changes() {
        std::vector<std::string> out;
        for (auto line : Log()) {
            if (line.find("is-active") != std::string::npos) continue;
            if (auto mv = line.find("mv "); mv != std::string::npos) {
                if (line.compare(mv + 3, 3, "-T ") == 0) mv += 3;
                const auto end = line.find(' ', mv + 3);
                line.replace(mv + 3, end - (mv + 3), "<staged>");
            }
            out.push_back(line);
        }
        return out;
    }

private:
    Result<std::string> Run(std::vector<std::string> argv) {
        std::string joined;
        for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(joined);
            for (const auto& f : failing_)
                if (joined.rfind(f, 0) == 0) return Fail("exit status 1");
        }
        if (argv[0] == "sudo") argv.erase(argv.begin());
        if (argv[0] == "mv") {
            if (argv.size() > 1 && argv[1] == "-T") argv.erase(argv.begin() + 1);
            if (::rename(argv[1].c_str(), argv[2].c_str()) != 0) return Fail("exit status 1");
            return std::string();
        }
        if (argv[0] == "chmod") {
            if (::chmod(argv[2].c_str(), static_cast<mode_t>(std::stoi(argv[1], nullptr, 8))) != 0) return Fail("exit status 1");
            return std::string();
        }
        if (argv[0] != "systemctl") return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
        if (argv.size() > 1 && argv[1] == "--user") argv.erase(argv.begin() + 1);
        std::lock_guard lock(mutex_);
        if (argv[1] == "is-active") {
            if (active_[argv[2]]) return std::string("active\n");
            return Fail("exit status 3");
        }
        if (argv[1] == "restart" && std::filesystem::exists(unitDir_ + "/" + argv[2])) active_[argv[2]] = true;
        return std::string();
    }
    std::string unitDir_;
    std::mutex mutex_;
    std::map<std::string, bool> active_;
    std::set<std::string> failing_;
    std::vector<std::string> log_;
};

}  // namespace virerud::testing
