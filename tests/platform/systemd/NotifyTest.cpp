// The notification protocol against a datagram socket standing in for the service manager's.

#include "platform/systemd/Notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using virerud::platform::systemd::Notifier;

namespace {

// A bound datagram socket; name starting with "@" is in the abstract namespace.
class FakeManager {
public:
    explicit FakeManager(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed address supplies the
        // terminator.
        name.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // A leading zero byte marks an abstract name. The length given to bind ends with the name,
        // because in this namespace trailing zeros would count as part of it.
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // A socket file left by an earlier run would make bind fail; an abstract name has no file.
        if (name[0] != '@') ::unlink(name.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
        // A message that does not come ends the wait after 2 s instead of hanging the test.
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~FakeManager() {
        ::close(fd_);
        if (name_[0] != '@') ::unlink(name_.c_str());
    }
    // One recv takes one datagram, so messages are not merged. A timeout or an error gives an
    // empty string.
    std::string Next() {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
};

TEST(NotifyTest, MessagesReachAPathOrAnAbstractSocket) {
    // The process id keeps parallel runs from sharing a socket.
    for (const std::string name : {"/tmp/virerud-notify-test-" + std::to_string(::getpid()),
                                   "@virerud-notify-test-" + std::to_string(::getpid())}) {
        FakeManager manager(name);
        Notifier notifier(name, std::nullopt);
        ASSERT_TRUE(notifier.Ready()) << name;
        ASSERT_TRUE(notifier.Ping());
        // Both messages were queued by the socket before the first read, and they come out in the
        // order sent.
        EXPECT_EQ(manager.Next(), "READY=1");
        EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    }
}

TEST(NotifyTest, EnvironmentIsReadOnceAndRemoved) {
    struct Case {
        const char* usec;
        const char* pid;  // nullptr: unset; "self": this process
        std::optional<std::chrono::microseconds> watchdog;
    };
    const std::string self = std::to_string(::getpid());
    const Case cases[] = {
        {"2000000", nullptr, std::chrono::microseconds(2'000'000)},
        {"2000000", "self", std::chrono::microseconds(2'000'000)},
        {"2000000", "1", std::nullopt},  // meant for another process
        {"0", nullptr, std::nullopt},
        {"2s", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        ::setenv("NOTIFY_SOCKET", "@virerud-none", 1);
        ::setenv("WATCHDOG_USEC", c.usec, 1);
        // The word "self" is replaced by this process's id, the one value besides an unset
        // variable that keeps the watchdog.
        if (c.pid) ::setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? self.c_str() : c.pid, 1);
        else ::unsetenv("WATCHDOG_PID");
        // Reading removes the variables, so each round has to set them again.
        const Notifier notifier = Notifier::FromEnvironment();
        EXPECT_TRUE(notifier.Enabled());
        EXPECT_EQ(notifier.Watchdog(), c.watchdog) << c.usec << " " << (c.pid ? c.pid : "-");
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    }
    // Outside a notify unit every message is a no-op.
    const Notifier none = Notifier::FromEnvironment();
    EXPECT_FALSE(none.Enabled());
    // With no socket to write to, the call still reports success, so callers need no check of
    // their own.
    EXPECT_TRUE(none.Ready());
}

}  // namespace
