// The window's home and assistant for a `code` session.
#include "cli/app/woods/woods_window.hpp"

#include "cli/agent/turn/outcome.hpp"
#include "cli/tui/watch/watch_hub.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

namespace {

const std::string* wn_text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void glimpse_update(WatchNow& now, const Json& page_event, std::uint64_t now_ms) {
  if (!page_event.is_object()) return;
  const std::string* kind = wn_text(page_event, "kind");
  if (!kind) return;
  if (*kind == "idle") {
    now.busy = false;
    return;
  }
  if (*kind == "question") {
    const std::string* what = wn_text(page_event, "what");
    now.question = what && !what->empty() ? *what : std::string("tovrin code is asking");
    return;
  }
  if (*kind == "partial") {
    const std::string* part = wn_text(page_event, "part");
    const std::string* doing = wn_text(page_event, "doing");
    if (part && *part == "call" && doing && !doing->empty()) now.doing = *doing;
    return;
  }
  if (*kind != "event") return;
  auto found = page_event.find("event");
  if (found == page_event.end() || !found->is_object()) return;
  const Json& e = *found;
  const std::string* type = wn_text(e, "type");
  if (!type) return;
  if (*type == "task_started") {
    if (const std::string* name = wn_text(e, "name"); name && !name->empty()) now.task = *name;
  } else if (*type == "step_started") {
    if (!now.busy) now.since_ms = now_ms;
    now.busy = true;
    now.question.reset();
    now.doing = "thinking";
  } else if (*type == "testing") {
    now.doing = "running the tests";
  } else if (*type == "tool_call") {
    const std::string* tool = wn_text(e, "tool");
    if (!tool) tool = wn_text(e, "name");
    auto args = e.find("arguments");
    now.doing = activity_line_of_tool_call(tool ? *tool : std::string(), args == e.end() ? Json() : *args);
  } else if (*type == "tool_result") {
    now.question.reset();
  } else if (*type == "ran") {
    auto tests = e.find("tests");
    if (tests == e.end() || !tests->is_boolean() || !tests->get<bool>()) return;
    auto code = e.find("code");
    if (code == e.end() || !code->is_number_integer()) return;
    if (code->get<std::int64_t>() == 0) {
      now.tests_failed.reset();
      now.tests_at_ms = 0;
    } else {
      const std::string* command = wn_text(e, "command");
      now.tests_failed = command ? *command : std::string();
      now.tests_at_ms = now_ms;
    }
  } else if (*type == "task_done") {
    now.busy = false;
    now.question.reset();
    const std::string* outcome = wn_text(e, "outcome");
    now.doing = outcome && *outcome == "done" ? std::string("done")
                                              : std::string(agent::task_outcome_words(outcome ? *outcome : ""));
    now.since_ms = now_ms;
  }
}

std::shared_ptr<WoodsState> woods_window_attach(tui::watch::Watch& watch, const fs::path& home,
                                                std::shared_ptr<agent::ModelClient> model,
                                                std::optional<std::string> family,
                                                std::optional<WoodsStarting> starting) {
  auto state = std::make_shared<WoodsState>();
  state->sessions = home / "code" / "sessions";
  state->this_folder = watch.folder();
  state->model = std::move(model);
  state->family = std::move(family);
  state->labels = watch.labels_shared();
  if (starting) {
    state->launcher = std::move(starting->launcher);
    state->model_name = std::move(starting->model_name);
    state->place_label = std::move(starting->place_label);
  }
  // What the task is doing is taken from each page event as it is published,
  // so the overview holds it however long ago it came and whoever listens.
  watch.hub().set_watcher([state](const Json& event) {
    const std::uint64_t at = hosting::unix_now_ms();
    std::lock_guard lock(state->now_lock);
    glimpse_update(state->now, event, at);
  });
  watch.home().set(
      [state] { return woods_snapshot(*state)->dump(-1, ' ', false, Json::error_handler_t::replace); },
      [state](Json question) -> Task<tui::watch::AskAnswer> {
        std::shared_ptr<WoodsState> held = state;
        Task<WoodsAsked> asking = woods_assistant_ask(std::move(held), std::move(question));
        WoodsAsked asked = co_await std::move(asking);
        co_return tui::watch::AskAnswer{asked.status, std::move(asked.body)};
      });
  watch.home().set_acts(
      [state](std::string_view mark) { return woods_mark_is_set(*state, mark); },
      [state](std::string mark) {
        Status kept = woods_mark_set(*state, mark);
        return kept ? tui::watch::AskAnswer{200, {}} : tui::watch::AskAnswer{400, kept.error().message()};
      },
      [state](std::string task, std::string folder) -> Task<tui::watch::AskAnswer> {
        Task<WoodsAsked> starting = woods_start(state, std::move(task), std::move(folder));
        WoodsAsked started = co_await std::move(starting);
        co_return tui::watch::AskAnswer{started.status, std::move(started.body)};
      });
  return state;
}

std::optional<fs::path> woods_own_program() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty() || !fs::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

}  // namespace tovrin::app::woods
