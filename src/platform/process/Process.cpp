/*
 * Starts programs with posix_spawnp and turns the way they end into a Result. RunCommand and
 * CaptureCommand fix one deadline before spawning, so starting, reading and waiting all draw on
 * the same limit. Spawn reports a program that could not start; WaitFor watches a started one
 * through a pidfd, and Reap collects its status and words the failure. After a successful spawn,
 * both functions return by way of Reap, so no zombie is left behind.
 */
#include "platform/process/Process.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/process/ChildSetup.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace virerud::platform {

namespace {

// Ties the init and destroy calls to a scope, so early returns release the actions too. Copying is
// off because two copies would destroy the same list.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// A value of -1 marks an end that is closed or was never opened. That lets CaptureCommand close
// the write end early and the destructor run later without closing a descriptor number reused in
// between.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read() const { return fds_[0]; }
    int write() const { return fds_[1]; }
    void CloseRead() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void CloseWrite() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, because a negative timeout would make poll wait forever.
// Fractions are cut: 900 µs left also gives 0. The upper bound keeps the cast within int.
int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// A descriptor that becomes readable when the child ends, so the wait can have a deadline
// without polling.
class PidFd {
public:
    explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Blocks with no limit of its own, so the deadline has to be kept by the poll in WaitFor
// beforehand. Only exit status 0 counts as success.
Result<> Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Fail(logger::Sprintf("wait: %s", std::strerror(errno)));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return Fail(logger::Sprintf("exit status %d", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Fail(logger::Sprintf("signal: %s", strsignal(WTERMSIG(status))));
    return Fail("wait: unexpected status");
}

// The pid cannot have been reused, since the child is not reaped until after the kill. Reap's own
// result would read as a signal death, so it is dropped in favour of the limit.
Result<> KillAfterLimit(pid_t pid, std::chrono::milliseconds limit) {
    ::kill(pid, SIGKILL);
    (void)Reap(pid);
    // Whole seconds only: 60000 ms reads "killed after 60 s", 1500 ms "killed after 1 s".
    return Fail(logger::Sprintf("killed after %d s", static_cast<int>(limit.count() / 1000)));
}

// Waits for the child until the deadline; a child still running then is killed.
Result<> WaitFor(pid_t pid, Clock::time_point deadline, std::chrono::milliseconds limit) {
    PidFd pidfd(pid);
    if (pidfd.get() >= 0) {
        pollfd p{pidfd.get(), POLLIN, 0};
        for (;;) {
            // The time left is worked out again each round, so interruptions by signals do not
            // stretch the limit. With 0 left, poll still notices a child that has already ended.
            const int n = ::poll(&p, 1, MillisLeft(deadline));
            if (n > 0) break;
            if (n == 0) return KillAfterLimit(pid, limit);
            if (errno != EINTR) break;
        }
    }
    return Reap(pid);
}

// The actions are completed with the child's common set-up (see ChildSetup).
Result<pid_t> Spawn(const std::vector<std::string>& argv, FileActions& actions) {
    if (argv.empty()) return Fail("exec: no command");
    SpawnAttributes attr;
    // Must come after the caller's own actions: they run in order, and closing from 3 up first
    // would take away the pipe end that dup2 needs.
    PrepareChild(attr.get(), actions.get());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc == ENOENT) return Fail(logger::Sprintf("exec: \"%s\": executable file not found in $PATH", argv[0]));
    if (rc != 0) return Fail(logger::Sprintf("fork/exec %s: %s", argv[0], std::strerror(rc)));
    return pid;
}

}  // namespace

Result<> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    FileActions actions;
    auto pid = Spawn(argv, actions);
    if (!pid) return std::unexpected(pid.error());
    return WaitFor(*pid, deadline, limit);
}

Result<std::string> CaptureCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Pipe out;
    if (!out.ok()) return Fail(logger::Sprintf("pipe: %s", std::strerror(errno)));
    FileActions actions;
    // The copy made by dup2 does not carry close-on-exec, so it survives the exec while both
    // original pipe ends are closed.
    posix_spawn_file_actions_adddup2(actions.get(), out.write(), STDOUT_FILENO);
    auto pid = Spawn(argv, actions);
    // While this process holds a write end, read never reports end of file, even after the child
    // has exited.
    out.CloseWrite();
    if (!pid) return std::unexpected(pid.error());
    std::string text;
    char buf[4096];
    pollfd p{out.read(), POLLIN, 0};
    // The output is drained before the wait, since a child that fills the pipe would block in its
    // write and never exit.
    for (;;) {
        const int ready = ::poll(&p, 1, MillisLeft(deadline));
        if (ready == 0) return std::unexpected(KillAfterLimit(*pid, limit).error());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t n = ::read(out.read(), buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    // End of file only means that standard output was closed; the child may still be running,
    // under the same deadline. When it fails, the collected text is discarded.
    if (auto w = WaitFor(*pid, deadline, limit); !w) return std::unexpected(w.error());
    return text;
}

}  // namespace virerud::platform
