/*
 * Holds three shared loggers, each created on first use and handed out by reference, and sets up
 * their file output and style in one loop.
 */
#include "backend/ApiLoggers.hpp"

#include "global/Global.hpp"

namespace virerud::backend {

logger::LoggerSync& ClientLogger() {
    static logger::LoggerSync log("CLIENT", false);
    return log;
}

logger::LoggerSync& UiLogger() {
    static logger::LoggerSync log("UI", false);
    return log;
}

logger::LoggerSync& ServerLogger() {
    static logger::LoggerSync log("SERVER", false);
    return log;
}

void InitLogApi() {
    for (logger::LoggerSync* log : {&UiLogger(), &ClientLogger(), &ServerLogger()}) {
        // The log path and gate ID are read at this moment.
        log->SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
        log->SetDefaultStyle();
    }
}

}  // namespace virerud::backend
