#include "platform/process/ChildSetup.hpp"

#include <csignal>
#include <initializer_list>

namespace virerud::platform {

void PrepareChild(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions, short extraFlags) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setflags(attr, static_cast<short>(extraFlags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Our own descriptors are all close-on-exec; this also covers one a library opened without
    // the flag, or one accepted in the instant before its flag was set.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace virerud::platform
