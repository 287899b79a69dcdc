// One of the person's servers as a place: found among the servers known now,
// allowed by name on a computer set up for private groups only, and its models
// as the picker's entries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/places/probe.hpp"
#include "cli/app/places/records.hpp"

namespace tovrin::places {

/// "this computer is set up for private groups only, so tovrin code uses a server
/// only once you allow it by name: /model allow {} (or tovrin code --allow-server {})".
std::string server_not_allowed_words(std::string_view name);
/// The server of that exact name among those known now (with `unsaved` in place
/// of the saved record of its name), when the rule for a computer set up for
/// private groups only lets it through; else the person's words.
Task<Result<ServerEntry>> places_server_place(std::filesystem::path home, std::string name, std::string ollama_address,
                                              std::string lm_studio_address, std::optional<Server> unsaved = std::nullopt);
/// The words of a server model: where its window came from, who runs it, a note.
PlaceWords server_model_words(const ServerModel& model);
/// The server's models as the picker's entries, or the probe's error.
Task<Result<std::vector<PlaceModel>>> server_place_models(ServerEntry entry, WindowCap cap);

}  // namespace tovrin::places
