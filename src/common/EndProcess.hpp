#pragma once
// The one way the program ends itself. The lane's outputs are made safe first (every relay
// low), then the process exits without tearing anything down: other tasks may still be running,
// and the service manager starts the program again. Nothing needs a pause before the call: log
// lines are written through as they are logged, and a help request has had its answer by then.

#include <functional>

namespace virerud {

// What must happen before any exit; set once, when the relays have been opened.
void SetBeforeProcessEnd(std::function<void()> action);

[[noreturn]] void EndProcess(int status);

}  // namespace virerud
