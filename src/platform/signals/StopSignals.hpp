#pragma once
// SIGTERM and SIGINT (the service manager's stop, a Ctrl-C) taken as ordinary events: blocked in
// every thread, so no thread is interrupted where it stands, and read from a signalfd on one
// thread of their own, where the handler may lock, log and wait like any other code.

#include "common/Result.hpp"

#include <functional>
#include <stop_token>
#include <thread>

namespace virerud::platform::signals {

// Blocks the stop signals in the calling thread and so in every thread it starts afterwards.
// Call first thing in main, before any thread exists.
void BlockStopSignals();

// A thread that calls onSignal(signal number) for each stop signal received, until the thread
// is stopped. The signals must be blocked already.
Result<std::jthread> TakeStopSignals(std::function<void(int signo)> onSignal);

}  // namespace virerud::platform::signals
