#pragma once
// What every program the controller starts gets, whatever the controller's threads have set up
// for themselves: the default handling of the signals that end it (the controller blocks them
// in all its threads and takes them on one), and no descriptor beyond the three standard ones.

#include <spawn.h>

namespace virerud::platform {

// Adds the signal mask and dispositions to attr (keeping extraFlags, e.g. POSIX_SPAWN_SETPGROUP)
// and closes every descriptor from 3 up in the child.
void PrepareChild(posix_spawnattr_t* attr, posix_spawn_file_actions_t* actions, short extraFlags = 0);

}  // namespace virerud::platform
