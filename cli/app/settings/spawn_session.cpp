// A child in a session of its own. posix_spawn calls setsid() in the child
// itself (the program never forks: its other threads are never copied).
#include "cli/app/settings/spawn_session.hpp"

namespace tovrin::app {

int new_session_before_exec(posix_spawnattr_t& attr) {
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(&attr, &flags)) return rc;
  return posix_spawnattr_setflags(&attr, short(flags | POSIX_SPAWN_SETSID));
}

}  // namespace tovrin::app
