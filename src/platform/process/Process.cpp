#include "platform/process/Process.hpp"

#include "lib/logger/GoFormat.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace virerud::platform {

namespace {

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

Result<> WaitFor(pid_t pid) {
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

Result<pid_t> Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    if (argv.empty()) return Fail("exec: no command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
    if (rc == ENOENT) return Fail(logger::Sprintf("exec: \"%s\": executable file not found in $PATH", argv[0]));
    if (rc != 0) return Fail(logger::Sprintf("fork/exec %s: %s", argv[0], std::strerror(rc)));
    return pid;
}

}  // namespace

Result<> RunCommand(const std::vector<std::string>& argv) {
    auto pid = Spawn(argv, nullptr);
    if (!pid) return std::unexpected(pid.error());
    return WaitFor(*pid);
}

Result<std::string> CaptureCommand(const std::vector<std::string>& argv) {
    Pipe out;
    if (!out.ok()) return Fail(logger::Sprintf("pipe: %s", std::strerror(errno)));
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), out.write(), STDOUT_FILENO);
    auto pid = Spawn(argv, actions.get());
    out.CloseWrite();
    if (!pid) return std::unexpected(pid.error());
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out.read(), buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    if (auto w = WaitFor(*pid); !w) return std::unexpected(w.error());
    return text;
}

}  // namespace virerud::platform
