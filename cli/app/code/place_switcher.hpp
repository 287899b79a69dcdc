// The places object a code session's worker reaches its places through, made
// over the session's places: each place's models, the listing of every place,
// and opening a model at a place; each wait on a place has its limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/code/session_places.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/session/worker/places.hpp"

namespace tovrin::app::code {

/// How long one place may take: to list its models (each of the listing's
/// places on its own), and to open a model there (this computer's engine start
/// keeps its own limits).
struct PlaceLimits {
  std::chrono::milliseconds listing{10'000};
  std::chrono::milliseconds opening{60'000};
};

/// `/model add` (the words after it): the server kept in servers.json, and
/// what the person is told; on a computer set up for private groups only the
/// words also say how to allow it. Blocking.
Result<std::string> places_server_add(const std::filesystem::path& home, std::string_view typed);
/// `/model allow NAME`: the name on the allowed list when the computer is set
/// up for private groups only; otherwise nothing is written. Blocking.
Result<std::string> places_server_allow(const std::filesystem::path& home, std::string_view name);
/// `/disconnect PROVIDER`: the kept key taken away, and a note when one of the
/// provider's key variables still holds a key in this environment. Blocking.
Result<std::string> places_provider_key_remove(const places::ProviderKeyStore& store, std::string_view name);

/// How many of a private group's computers serve `model`: the distinct
/// computers its models list names for it, and this computer when the group's
/// handle serves that model itself; at least 1. Pure.
std::uint64_t group_computers_serving_count(const std::optional<std::string>& own_model,
                                            const std::vector<groups::HostModelEntry>& entries, std::string_view model);

/// The session's switcher over its places.
std::shared_ptr<tui::rozadu::PlacesService> place_switcher_new(std::shared_ptr<SessionPlaces> places,
                                                               PlaceLimits limits = {});

}  // namespace tovrin::app::code
