// The window's home and assistant for a `code` session.
#include "cli/app/woods/woods_window.hpp"

#include "cli/tui/watch/watch_hub.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

void woods_now_take(WatchNow& now, const Json& page_event, std::uint64_t now_ms) {
  if (!page_event.is_object() || page_event.value("kind", std::string()) != "event") return;
  auto found = page_event.find("event");
  if (found == page_event.end() || !found->is_object()) return;
  const Json& e = *found;
  const std::string type = e.value("type", std::string());
  if (type == "task_started") {
    now.busy = true;
    now.since_ms = now_ms;
    now.doing = "thinking";
    now.question.reset();
  } else if (type == "step_started") {
    now.busy = true;
    now.doing = "thinking";
    now.question.reset();
  } else if (type == "tool_call") {
    auto args = e.find("arguments");
    now.doing = activity_line_of_tool_call(e.value("tool", std::string()), args == e.end() ? Json() : *args);
  } else if (type == "tool_result") {
    now.question.reset();
  } else if (type == "question") {
    const std::string what = e.value("what", std::string());
    now.question = what.empty() ? std::string("tovrin code is asking") : what;
  } else if (type == "task_done") {
    now.busy = false;
    now.question.reset();
    now.doing.clear();
  }
}

namespace {

// Takes what the window's stream carried since the last look into the live view.
struct StreamTap {
  std::mutex mutex;
  std::shared_ptr<tui::watch::EventHub> hub;
  Executor executor;
  std::shared_ptr<tui::watch::HubReceiver> receiver;

  void catch_up(WoodsState& state) {
    std::lock_guard lock(mutex);
    std::vector<tui::watch::SharedText> texts;
    if (receiver) {
      tui::watch::HubReceiver::Taken taken = receiver->take_now();
      texts = std::move(taken.texts);
      if (taken.ended && texts.empty()) receiver.reset();
    }
    if (!receiver) {
      tui::watch::EventHub::Subscription sub = hub->subscribe(executor);
      receiver = sub.receiver;
      texts = std::move(sub.opening);
      std::lock_guard now_lock(state.now_lock);
      state.now = WatchNow{};
    }
    const std::uint64_t at = woods_now_ms();
    std::lock_guard now_lock(state.now_lock);
    for (const auto& text : texts)
      if (auto event = json::parse_or_none(*text)) woods_now_take(state.now, *event, at);
  }
};

}  // namespace

std::shared_ptr<WoodsState> woods_window_attach(tui::watch::Watch& watch, Executor executor, const fs::path& home,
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
  auto tap = std::make_shared<StreamTap>();
  tap->hub = std::shared_ptr<tui::watch::EventHub>(std::shared_ptr<void>(), &watch.hub());
  tap->executor = std::move(executor);
  watch.home().set(
      [state, tap] {
        tap->catch_up(*state);
        return woods_snapshot(*state)->dump(-1, ' ', false, Json::error_handler_t::replace);
      },
      [state, tap](Json question) -> Task<tui::watch::AskAnswer> {
        co_await run_blocking([&] { tap->catch_up(*state); });
        std::shared_ptr<WoodsState> held = state;
        Task<WoodsAsked> asking = woods_assistant_ask(std::move(held), std::move(question));
        WoodsAsked asked = co_await std::move(asking);
        co_return tui::watch::AskAnswer{asked.status, std::move(asked.body)};
      });
  watch.home().set_acts(
      [state] {
        std::string marks;
        for (const char* name : {"toured", "greeted"})
          if (woods_mark_is_set(*state, name)) marks += marks.empty() ? name : std::string(" ") + name;
        return marks;
      },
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
