// Starting a task from the window: `tovrin code --bg` run in one of the
// woods, in the place the watched task uses, its printed record read back.
#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/app/places/servers.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/tui/watch/watch_sheets.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The person's server of that name, as their servers file has it now. Blocking.
tui::watch::ServerAddressLookup servers_lookup(fs::path home) {
  return [home = std::move(home)](std::string_view name) -> std::optional<std::string> {
    const places::ServersFile servers = places::servers_load(home);
    for (const places::Server& s : servers.servers)
      if (s.name == name) return s.address;
    return std::nullopt;
  };
}

}  // namespace

Task<WoodsAsked> woods_start(std::shared_ptr<WoodsState> state, std::string words, std::string folder,
                             std::chrono::steady_clock::duration limit) {
  if (!state->launcher) co_return WoodsAsked{503, "tovrin code was started without a way to start a task"};
  const WoodsLauncher launcher = *state->launcher;
  std::optional<fs::path> found = co_await run_blocking([&]() -> std::optional<fs::path> {
    try {
      return woods_folder_resolve(*state, folder);
    } catch (...) {
      return std::nullopt;
    }
  });
  if (!found)
    co_return WoodsAsked{403, "that folder isn't one of your woods: a task starts only in a folder Home lists"};
  std::string model, place;
  {
    std::lock_guard lock(state->labels_lock);
    model = state->model_name;
    place = state->place_label;
  }
  if (state->labels) {
    std::lock_guard lock(state->labels->mutex);
    if (!state->labels->place.empty()) {
      model = state->labels->model;
      place = state->labels->place;
    }
  }
  auto built = co_await run_blocking([&] { return tui::watch::start_task_args(servers_lookup(launcher.home), words, model, place); });
  if (auto* why = std::get_if<std::string>(&built)) co_return WoodsAsked{409, *why};
  Environment env = current_environment();
  env.erase("TOVRIN_BACKGROUND_TERMINAL");
  for (const auto& [name, value] : launcher.environment) env[name] = value;
  RunLimits limits;
  limits.timeout = limit;
  limits.cwd = *found;
  limits.output_cap = 1024 * 1024;
  Task<Result<RunOutput>> running = run_to_end(launcher.program.string(), std::move(std::get<0>(built)),
                                               std::move(env), std::nullopt, limits);
  Result<RunOutput> ran = co_await std::move(running);
  if (!ran) co_return WoodsAsked{409, "tovrin code couldn't be started: " + ran.error().message()};
  if (ran->timed_out)
    co_return WoodsAsked{409, "it's still starting after 45 seconds: tovrin code tasks lists it once it has"};
  if (!ran->status.success()) {
    std::optional<std::string> line = tui::watch::last_stderr_line(to_valid_utf8(ran->err.bytes));
    co_return WoodsAsked{409, line ? tui::watch::face_strip(*line) : std::string("tovrin code --bg didn't start it")};
  }
  std::optional<Json> task = json::parse_or_none(ran->out.bytes);
  if (!task) co_return WoodsAsked{409, "tovrin code --bg said nothing the window could read"};
  auto named = task->is_object() ? task->find("name") : task->end();
  const std::string name = task->is_object() && named != task->end() && named->is_string() ? named->get<std::string>() : "";
  const std::string shown = path_for_display(*found);
  Json answer = {{"said", "started \u201c" + name + "\u201d in the background, in " + shown},
                 {"name", name},
                 {"folder", shown},
                 {"task", std::move(*task)}};
  co_return WoodsAsked{200, answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace tovrin::app::woods
