// Starting a program that outlives the terminal it was started from: the child
// leads a session of its own, so it has no controlling terminal, and closing
// that terminal or typing an interrupt there never reaches it.
#pragma once

#include <spawn.h>

namespace tovrin::app {

/// Sets the step that runs in the child between its start and its program:
/// setsid(), making it the leader of a new session and of a new process group.
/// A setsid() that fails fails the spawn with its error number. Gives 0, or the
/// error number of setting it.
int new_session_before_exec(posix_spawnattr_t& attr);

}  // namespace tovrin::app
