// Program entry: reads the board from the environment and config.yaml, publishes the
// process-wide values, prepares the log directories, writes the banner and hands over to the
// controller.

#include "board/Board.hpp"
#include "common/EndProcess.hpp"
#include "common/LocalTime.hpp"
#include "config/Config.hpp"
#include "global/Global.hpp"
#include "control/Controller.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/signals/StopSignals.hpp"

#include <csignal>
#include <string>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace {

// Creates the directory and any missing parents with rwxr-xr-x; failures are left to the
// loggers, which report their own.
void MakeLogDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) ::chmod(path.c_str(), 0755);
}

}  // namespace

int main() {
    using namespace virerud;
    // Before any thread exists, so that every thread inherits the mask: a stop is read on one
    // thread below and ends the process as any deliberate end does.
    platform::signals::BlockStopSignals();
    // glibc gives threads up to eight heaps per core. Our handlers run on short-lived and
    // pooled threads, so blocks are freed into one heap while the next ones are taken from
    // another: the free space scattered over a dozen heaps, not the data, keeps growing the
    // process. Two heaps hold the same data with a fraction of that free space; allocation
    // here is light, so sharing them costs nothing measurable. Set before any thread starts;
    // a failure only leaves glibc's default.
    (void)mallopt(M_ARENA_MAX, 2);
    // The zone is loaded here, before any thread converts a local time.
    common::LoadLocalZone();
    board::Board board = board::BoardFromEnvironment();
    const config::Config cfg = config::NewConfig("config.yaml");
    global::SetGlobalGateID(cfg.Gate);

    MakeLogDirectory(global::GlobalLogPath());
    MakeLogDirectory(global::GlobalSTILogPath());

    logger::LoggerSync log("MAIN", false);
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    log.Info(std::string("virerud ver") + config::kVersion);
    log.Info(std::string("change log: ") + config::kChangeLog);
    log.Info(std::string(61, '-'));

    // Runs for the life of the process; it returns only when the local API stops serving or
    // start-up cannot go on, both failures: the lane is no longer served. Nothing is torn down:
    // the service manager starts us again.
    static control::Controller controller(control::ControllerEnvironment{.board = std::move(board)});
    // The service manager's stop (or a Ctrl-C): the relays go low, a card charge under way is
    // finished, and the process ends with status 0.
    auto stopSignals = platform::signals::TakeStopSignals([&log](int signo) {
        log.Warnf("%s received: ending", signo == SIGINT ? "SIGINT" : "SIGTERM");
        controller.End(0);
    });
    if (!stopSignals) log.Errorf("stop signals: %v", stopSignals.error().text);
    controller.Run(cfg);
    EndProcess(1);
}
