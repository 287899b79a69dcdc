// The plug-in point of the home application's screens.
#pragma once

#include "cli/app/home/home_app.hpp"

namespace tovrin::app::home {

/// A fresh view for every screen that has one (home, credits, public network,
/// account, ...); chat is the loop's own.
HomeViews home_screen_views();

}  // namespace tovrin::app::home
