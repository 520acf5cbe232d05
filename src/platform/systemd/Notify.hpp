#pragma once
// The service manager's notification protocol, spoken directly: one datagram per message to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Outside
// a notify unit the variable is absent and every call does nothing.

#include "common/Result.hpp"
#include "platform/file/File.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace virerud::platform::systemd {

class Notifier {
public:
    // From $NOTIFY_SOCKET and $WATCHDOG_USEC (with $WATCHDOG_PID, when set, naming this process),
    // which are then removed from the environment. Call before other threads start.
    static Notifier FromEnvironment();
    Notifier() = default;
    Notifier(std::string socketPath, std::optional<std::chrono::microseconds> watchdog);

    bool Enabled() const { return !path_.empty(); }
    // The watchdog's limit, when the unit sets one: a ping is due well within it.
    std::optional<std::chrono::microseconds> Watchdog() const { return watchdog_; }

    // "READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=..." (lines joined by "\n").
    Result<> Send(const std::string& message) const;
    Result<> Ready() const { return Send("READY=1"); }
    Result<> Stopping() const { return Send("STOPPING=1"); }
    Result<> Ping() const { return Send("WATCHDOG=1"); }

private:
    std::string path_;
    std::optional<std::chrono::microseconds> watchdog_;
    file::UniqueFd socket_;
};

}  // namespace virerud::platform::systemd
