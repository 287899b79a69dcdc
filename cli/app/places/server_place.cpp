// Finding and allowing a server place, and its models' entries.
#include "cli/app/places/server_place.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/app/settings/runner_helpers.hpp"

namespace tovrin::places {

std::string server_not_allowed_words(std::string_view name) {
  return fmt::format("this computer is set up for private groups only, so tovrin code uses a server only once you "
                     "allow it by name: /model allow {0} (or tovrin code --allow-server {0})",
                     name);
}

Task<Result<ServerEntry>> places_server_place(std::filesystem::path home, std::string name, std::string ollama_address,
                                              std::string lm_studio_address, std::optional<Server> unsaved) {
  std::vector<ServerEntry> known = co_await servers_probe_all(home, ollama_address, lm_studio_address, unsaved);
  auto it = std::find_if(known.begin(), known.end(), [&](const ServerEntry& e) { return e.server.name == name; });
  if (it == known.end())
    co_return fail(fmt::format("tovrin code knows no server {} now: /model add ADDRESS adds one, and Ollama's and LM "
                               "Studio's are found when they're running",
                               name));
  const bool allowed = co_await run_blocking([&] {
    return app::groups_only_allows(home, servers_load(home).allowed, name);
  });
  if (!allowed) co_return fail(server_not_allowed_words(name));
  co_return *it;
}

PlaceWords server_model_words(const ServerModel& model) {
  PlaceWords w;
  switch (model.window_source) {
    case 0: w.window_source = "the server's"; break;
    case 1: w.window_source = "set by you"; break;
    default: w.window_source = "assumed"; break;
  }
  w.reach = model.first_note;
  w.note = model.second_note;
  return w;
}

Task<Result<std::vector<PlaceModel>>> server_place_models(ServerEntry entry, WindowCap cap) {
  auto probed = co_await server_probe_window(std::move(entry), std::move(cap));
  if (!probed) co_return std::unexpected(std::move(probed).error());
  std::vector<PlaceModel> out;
  for (const auto& m : *probed) {
    PlaceModel p;
    p.id = m.id;
    p.window = m.window;
    p.words = server_model_words(m);
    out.push_back(std::move(p));
  }
  co_return out;
}

}  // namespace tovrin::places
