// The home application's snapshot from the status picture the rest of the
// program shares.
#pragma once

#include "cli/app/home/home_app.hpp"
#include "cli/app/status/snapshot.hpp"

namespace tovrin::app::home {

/// The snapshot the screens read, from a status picture. `set_up`: this
/// computer has an account configuration. Pure.
HomeSnapshot home_snapshot_from_status(const status::StatusSnapshot& status, bool set_up);

}  // namespace tovrin::app::home
