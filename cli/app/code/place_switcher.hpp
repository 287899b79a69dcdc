// The places object a code session's worker reaches its places through, made
// over the session's places: each place's models, the listing of every place,
// and opening a model at a place; each wait on a place has its limit.
#pragma once

#include <chrono>
#include <memory>

#include "cli/app/code/session_places.hpp"
#include "cli/tui/rozadu/worker/places.hpp"

namespace tovrin::app::code {

/// How long one place may take: to list its models (each of the listing's
/// places on its own), and to open a model there (this computer's engine start
/// keeps its own limits).
struct PlaceLimits {
  std::chrono::milliseconds listing{10'000};
  std::chrono::milliseconds opening{60'000};
};

/// The session's switcher over its places.
std::shared_ptr<tui::rozadu::PlaceSwitcher> place_switcher_new(std::shared_ptr<SessionPlaces> places,
                                                               PlaceLimits limits = {});

}  // namespace tovrin::app::code
