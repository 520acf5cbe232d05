#include "platform/process/BoundedCapture.hpp"

#include "platform/process/ChildSetup.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace virerud::platform {

namespace {

// 65,536 bytes of standard error are kept at the end; while reading, the buffer may hold up to
// twice that between cuts.
constexpr std::size_t kErrorTail = 64 * 1024;

using file::UniqueFd;

struct PipeEnds {
    UniqueFd read, write;
};

// Both ends are close-on-exec, so the child does not inherit them under their own numbers. The
// dup2 copies made for it lose that flag and are what it writes to.
std::expected<PipeEnds, CommandError> MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(CommandError{CommandErrorKind::System, logger::Sprintf("pipe: %s", std::strerror(errno)), {}});
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Ties the init and destroy calls of the two spawn objects to a scope, so each early return after
// the spawn frees them. Copying is off because two owners would destroy the same objects twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Cuts the front, then the back; a string of nothing but whitespace is empty after the first cut.
// The lambda takes unsigned char because isspace is undefined for negative values, which a plain
// char can give for bytes above 127.
std::string Trimmed(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

CommandError StatusError(int status) {
    if (WIFEXITED(status)) return {CommandErrorKind::Failed, logger::Sprintf("exit status %d", WEXITSTATUS(status)), {}};
    if (WIFSIGNALED(status)) return {CommandErrorKind::Failed, logger::Sprintf("signal: %s", strsignal(WTERMSIG(status))), {}};
    return {CommandErrorKind::System, "wait: unexpected status", {}};
}

// The child runs in a process group of its own, so a kill reaches whatever it started too.
void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

}  // namespace

std::expected<std::string, CommandError> CaptureBounded(const std::vector<std::string>& argv,
                                                        const CaptureLimits& limits) {
    if (argv.empty()) return std::unexpected(CommandError{CommandErrorKind::NotStarted, "exec: no command", {}});
    auto out = MakePipe();
    if (!out) return std::unexpected(out.error());
    auto err = MakePipe();
    if (!err) return std::unexpected(err.error());

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), err->write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_setpgroup(setup.attr(), 0);
    PrepareChild(setup.attr(), setup.actions(), POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    out->write.Reset();
    err->write.Reset();
    if (rc == ENOENT)
        return std::unexpected(CommandError{
            CommandErrorKind::NotStarted, logger::Sprintf("exec: \"%s\": executable file not found in $PATH", argv[0]), {}});
    if (rc != 0)
        return std::unexpected(
            CommandError{CommandErrorKind::NotStarted, logger::Sprintf("fork/exec %s: %s", argv[0], std::strerror(rc)), {}});

    const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
    std::string output, errors;
    // The pidfd tells when the program itself has ended, even if it closed its pipes long before.
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::array<pollfd, 3> fds{pollfd{out->read.get(), POLLIN, 0}, pollfd{err->read.get(), POLLIN, 0},
                              pollfd{exited.get(), POLLIN, 0}};
    std::optional<CommandError> stopped;
    // Done when both pipes are at their end (everything the program started has let go of them)
    // and the program itself has ended.
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stopped = CommandError{CommandErrorKind::TimedOut,
                                   logger::Sprintf("time limit of %d ms reached", static_cast<long long>(limits.timeLimit.count())), {}};
            break;
        }
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            stopped = CommandError{CommandErrorKind::System, logger::Sprintf("poll: %s", std::strerror(errno)), {}};
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) fds[2].fd = -1;
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[16384];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                continue;
            }
            std::string& sink = i == 0 ? output : errors;
            sink.append(buf, static_cast<std::size_t>(got));
            if (i == 1 && errors.size() > 2 * kErrorTail) errors.erase(0, errors.size() - kErrorTail);
        }
        if (output.size() > limits.maxOutput) {
            stopped = CommandError{CommandErrorKind::OutputTooLarge,
                                   logger::Sprintf("output larger than %d bytes", static_cast<long long>(limits.maxOutput)), {}};
            break;
        }
    }
    if (errors.size() > kErrorTail) errors.erase(0, errors.size() - kErrorTail);
    if (stopped) {
        KillGroup(pid);
        (void)WaitStatus(pid);
        stopped->errorOutput = Trimmed(std::move(errors));
        return std::unexpected(std::move(*stopped));
    }
    const int status = WaitStatus(pid);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        CommandError e = StatusError(status);
        e.errorOutput = Trimmed(std::move(errors));
        return std::unexpected(std::move(e));
    }
    return output;
}

}  // namespace virerud::platform
