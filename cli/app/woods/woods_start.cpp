// Starting a task from the window: `tovrin code --bg` run in one of the
// woods, in the place the watched task uses, its printed record read back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/app/places/servers.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/tui/watch/watch_home.hpp"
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

// How a started `code --bg` ended: its status and what it wrote, or why its
// end couldn't be read.
struct StartEnded {
  Result<ExitStatus> status = fail("not ended");
  Captured out, err;
};

// Reads the child's output to its end and waits for it, then tells `ended`.
// The child is this task's: the window may stop waiting for it, but it runs
// on to its own end (or until the program ends, which ends it too).
Task<void> start_finish(Process child, tovrin::Watch<std::shared_ptr<const StartEnded>> ended) {
  auto done = std::make_shared<StartEnded>();
  std::unique_ptr<Pipe> out = child.take_stdout(), err = child.take_stderr();
  Status out_read, err_read;
  std::vector<Task<void>> streams;
  streams.push_back([](Pipe* from, Captured* into, Status* result) -> Task<void> {
    *result = co_await from->drain(*into, 1024 * 1024);
  }(out.get(), &done->out, &out_read));
  streams.push_back([](Pipe* from, Captured* into, Status* result) -> Task<void> {
    *result = co_await from->drain(*into, 1024 * 1024);
  }(err.get(), &done->err, &err_read));
  co_await join_all(std::move(streams));
  done->status = co_await child.wait();
  if (done->status && !out_read) done->status = std::unexpected(std::move(out_read).error());
  if (done->status && !err_read) done->status = std::unexpected(std::move(err_read).error());
  ended.set(std::move(done));
}

}  // namespace

Task<WoodsAsked> woods_start(std::shared_ptr<WoodsState> state, std::string words, std::string folder,
                             std::chrono::steady_clock::duration limit) {
  if (!state->launcher) co_return WoodsAsked{503, "tovrin code was started without a way to start a task"};
  const WindowLauncher launcher = *state->launcher;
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
  SpawnOptions options{.program = launcher.program.string(),
                       .args = std::move(std::get<0>(built)),
                       .env = std::move(env),
                       .cwd = *found,
                       .stdin_from = StdinFrom::Null};
  Result<Process> spawned = Process::spawn(co_await boost::asio::this_coro::executor, options);
  if (!spawned) co_return WoodsAsked{409, "tovrin code couldn't be started: " + spawned.error().message()};
  tovrin::Watch<std::shared_ptr<const StartEnded>> ended;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, start_finish(std::move(*spawned), ended),
                        boost::asio::detached);
  Task<Result<std::shared_ptr<const StartEnded>>> waiting =
      ended.wait_until([](const std::shared_ptr<const StartEnded>& e) { return e != nullptr; });
  Result<std::shared_ptr<const StartEnded>> waited = co_await with_timeout(std::move(waiting), limit);
  if (!waited && waited.error().os_errno() == ETIMEDOUT)
    co_return WoodsAsked{409, "it's still starting after 45 seconds: tovrin code tasks lists it once it has"};
  if (!waited) co_return WoodsAsked{409, "tovrin code --bg didn't finish: " + waited.error().message()};
  const StartEnded& ran = **waited;
  if (!ran.status) co_return WoodsAsked{409, "tovrin code --bg didn't finish: " + ran.status.error().message()};
  if (!ran.status->success()) {
    std::optional<std::string> line = tui::watch::last_stderr_line(to_valid_utf8(ran.err.bytes));
    co_return WoodsAsked{409, line ? tui::watch::face_strip(*line) : std::string("tovrin code --bg didn't start it")};
  }
  std::optional<Json> task = json::parse_or_none(ran.out.bytes);
  if (!task) co_return WoodsAsked{409, std::string(tui::watch::kStartUnreadable)};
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
