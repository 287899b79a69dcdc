// The places object a code session's worker reaches its places through, made
// over the session's places: what this build can list and name is answered;
// the moves, sign-ups and listings of later work say they are not built yet.
#pragma once

#include <memory>

#include "cli/app/code/session_places.hpp"
#include "cli/tui/rozadu/worker/places.hpp"

namespace tovrin::app::code {

/// The session's switcher over its places.
std::shared_ptr<tui::rozadu::PlaceSwitcher> place_switcher_new(std::shared_ptr<SessionPlaces> places);

}  // namespace tovrin::app::code
