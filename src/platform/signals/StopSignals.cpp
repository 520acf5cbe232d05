/*
 * Turns SIGTERM and SIGINT into handler calls on a dedicated thread. Blocking and the signalfd
 * share StopSet, because a signal that is read here but not blocked would still take its default
 * action. The returned jthread owns the descriptor and the waiter, and errors in creating either
 * are returned before it starts.
 */
#include "platform/signals/StopSignals.hpp"

#include "common/ThreadName.hpp"
#include "platform/file/File.hpp"
#include "platform/poll/StopWaiter.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace virerud::platform::signals {

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::jthread> TakeStopSignals(std::function<void(int signo)> onSignal) {
    const sigset_t set = StopSet();
    const int raw = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (raw < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));
    file::UniqueFd fd(raw);
    auto waiter = poll::StopWaiter::Create();
    if (!waiter) return std::unexpected(waiter.error());
    return std::jthread([fd = std::move(fd), waiter = std::move(*waiter), onSignal = std::move(onSignal)](
                            std::stop_token st) mutable {
        NameThisThread("stop-signals");
        for (;;) {
            // Waiting comes first because a read on this blocking descriptor would not notice a
            // stop request.
            auto ready = waiter.WaitReadable(fd.get(), st);
            if (!ready || *ready == 0) return;
            signalfd_siginfo info{};
            const ssize_t n = ::read(fd.get(), &info, sizeof info);
            // The handler runs on this thread, so the next signal is read only after it returns;
            // repeats of one signal pending meanwhile merge into one.
            if (n == static_cast<ssize_t>(sizeof info)) onSignal(static_cast<int>(info.ssi_signo));
            else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    });
}

}  // namespace virerud::platform::signals
