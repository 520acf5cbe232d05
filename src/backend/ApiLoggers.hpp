#pragma once
// The loggers of the back-end client ("CLIENT"), the display client ("UI") and the local API
// server ("SERVER"), created when the program starts.

#include "lib/logger/LoggerSync.hpp"

namespace virerud::backend {

logger::LoggerSync& ClientLogger();
logger::LoggerSync& UiLogger();
logger::LoggerSync& ServerLogger();

// Turns on file output (log directory and gate ID of the process) and the default style of the
// three loggers. Called once at start, before the clients are built.
void InitLogApi();

}  // namespace virerud::backend
