// The plug-in point of the home application's screens.
#pragma once

#include "cli/app/home/home_app.hpp"
#include "cli/app/home/screen_views.hpp"

namespace tovrin::app::home {

/// A fresh view for every screen that has one (home, credits, public network,
/// account, ...); chat is the loop's own. `check` checks a ledger entry for
/// the credits screen's "v" (none: "v" only says it is checking).
HomeViews home_screen_views(LedgerCheckCall check = {});

}  // namespace tovrin::app::home
