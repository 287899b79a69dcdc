// Starting a task from the window: `tovrin code --bg` run in one of the
// woods, in the place the watched task uses, its printed record read back.
#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/app/places/servers.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

std::variant<std::vector<std::string>, std::string> start_task_args(const fs::path& home, std::string_view words,
                                                                    std::string_view model, std::string_view place) {
  std::vector<std::string> args = {"code", "--bg=" + std::string(words), "--json"};
  const std::optional<tui::PlaceLabel> label = tui::place_parse_label(place);
  if (!label) return std::string("tovrin code hasn't said where its task runs yet: start it in a moment");
  switch (label->kind) {
    case tui::PlaceLabel::Kind::Public:
      args.push_back("--public");
      break;
    case tui::PlaceLabel::Kind::Group:
      args.insert(args.end(), {"--group", label->name});
      break;
    case tui::PlaceLabel::Kind::ThisComputer:
      args.push_back("--this-computer");
      break;
    case tui::PlaceLabel::Kind::Server: {
      const places::ServersFile servers = places::servers_load(home);
      const places::Server* found = nullptr;
      for (const places::Server& s : servers.servers)
        if (s.name == label->name) {
          found = &s;
          break;
        }
      if (!found) return fmt::format("your server {} isn't among your servers now: /model add puts it back", label->name);
      args.insert(args.end(), {"--server", found->address});
      break;
    }
    case tui::PlaceLabel::Kind::Provider:
      args.push_back(fmt::format("--model={}/{}", label->name, model));
      return args;
  }
  if (!model.empty()) args.push_back("--model=" + std::string(model));
  return args;
}

std::optional<std::string> last_stderr_line(std::string_view text) {
  while (!text.empty()) {
    std::size_t cut = text.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::string face_strip(std::string_view text) {
  if (!text.starts_with('(')) return std::string(text);
  // The ")" must come within the five characters after the "(".
  std::size_t at = 1;
  for (int chars = 0; chars < 5 && at < text.size(); ++chars) {
    if (text[at] == ')') return std::string(trim_white_space(text.substr(at + 1)));
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
  }
  return std::string(text);
}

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
  auto built = co_await run_blocking([&] { return start_task_args(launcher.home, words, model, place); });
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
    std::optional<std::string> line = last_stderr_line(to_valid_utf8(ran->err.bytes));
    co_return WoodsAsked{409, line ? face_strip(*line) : std::string("tovrin code --bg didn't start it")};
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
