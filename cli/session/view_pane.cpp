// A plugin's view pane: its run on a thread of its own, its keys and its frame.
#include "cli/session/view_pane.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <chrono>
#include <thread>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/tui/draw/draw.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;
using agent::plugins::ViewResult;

// The view's run from its names: the plugin read again (its pins among its
// files), its view and commands as they are now. Blocking.
ViewResult view_run_here(const ExtensionView& view, const ViewPlace& place, std::uint16_t width, std::uint16_t height,
                         StopSignal stop) {
  const fs::path top = agent::find_git_root(place.project);
  for (const agent::Plugin& plugin : agent::plugins::plugins_find(top, place.project, place.home).plugins) {
    if (plugin.name != view.plugin) continue;
    if (agent::plugins::plugin_trust_state(plugin, place.home).trust != agent::PluginTrust::pinned)
      break;
    agent::plugins::ViewRunSpec spec;
    spec.plugin = plugin;
    spec.home = place.home;
    spec.project = place.project;
    spec.input = place.context;
    spec.width = width;
    spec.height = height;
    for (const agent::PluginCommand& c : agent::plugins::plugin_commands_load(plugin).programs)
      spec.commands.push_back(c.name);
    for (agent::PluginView& v : agent::plugins::plugin_views_read(plugin).parts)
      if (v.name == view.name) spec.view = std::move(v);
    if (spec.view.name.empty()) break;
    return agent::plugins::plugin_view_run_blocking(std::move(spec), std::move(stop));
  }
  return agent::plugins::view_waits_for_yes(view.plugin, view.name);
}

std::string_view view_face_words(agent::plugins::ViewFace face) {
  switch (face) {
    case agent::plugins::ViewFace::working: return "(o_o)";
    case agent::plugins::ViewFace::done: return "(^_^)";
    case agent::plugins::ViewFace::waiting: return "(-_-)";
    case agent::plugins::ViewFace::asleep: return "(u_u)";
    case agent::plugins::ViewFace::wrong: return "(x_x)";
  }
  return "";
}

}  // namespace

ViewRunning::ViewRunning(ExtensionView view, ViewPlace place, std::uint16_t width, std::uint16_t height)
    : ViewRunning([view = std::move(view), place = std::move(place), width, height](StopSignal stop) {
        return view_run_here(view, place, width, height, std::move(stop));
      }) {}

ViewRunning::ViewRunning(std::function<ViewResult(StopSignal)> run) {
  thread_ = std::thread([this, run = std::move(run)] {
    ::pthread_setname_np(::pthread_self(), "tovrin-view");
    std::optional<ViewResult> r;
    try {
      r = run(stop_);
    } catch (...) {
      // The request ends without an answer; the next poll drops it.
    }
    {
      std::lock_guard lock(mutex_);
      if (r) result_ = std::move(*r);
      ended_ = !r;
    }
    came_.notify_all();
  });
}

ViewRunning::~ViewRunning() {
  stop_.request();
  if (thread_.joinable()) thread_.join();
}

bool ViewRunning::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return came_.wait_until(lock, deadline, [this] { return result_.has_value() || ended_; });
}

bool ViewRunning::ended_without_answer() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<ViewResult> ViewRunning::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(result_, std::nullopt);
}

void plugin_view_fetch(ViewRequest& request, const ExtensionView& view, const ViewPlace& place, std::uint16_t width,
                       std::uint16_t height) {
  if (request.running) return;
  request.running = std::make_unique<ViewRunning>(view, place, width, height);
  request.asked = true;
}

std::optional<ViewResult> plugin_view_poll(ViewRequest& request) {
  if (!request.running) return std::nullopt;
  std::optional<ViewResult> got = request.running->take();
  if (!got) {
    // A run whose thread ended without an answer is no request out any more.
    if (request.running->ended_without_answer()) request.running.reset();
    return std::nullopt;
  }
  request.running.reset();
  request.answered_at = std::chrono::steady_clock::now();
  request.interval.reset();
  if (got->again_secs) request.interval = std::chrono::seconds(*got->again_secs);
  return got;
}

std::optional<ViewResult> plugin_view_wait(ViewRequest& request, std::chrono::milliseconds wait) {
  if (!request.running) return std::nullopt;
  (void)request.running->wait_until(std::chrono::steady_clock::now() + wait);
  return plugin_view_poll(request);
}

void view_pane_run(ViewPane& pane, std::uint16_t columns, std::uint16_t rows) {
  // The pane's room in the frame: the margins either side, the header, the
  // two rules and the footer.
  const std::uint16_t margin = screen_margin(columns);
  const std::uint16_t width = columns > 2 * margin ? columns - 2 * margin : 0;
  const std::uint16_t height = rows > 4 ? rows - 4 : 0;
  plugin_view_fetch(pane.request, pane.view, pane.place, width, height);
  pane.frame.asking = true;
}

bool view_pane_poll(ViewPane& pane) {
  std::optional<ViewResult> got = plugin_view_poll(pane.request);
  // The frame says "asking" only while a run is out: one whose thread ended
  // without an answer is over too.
  pane.frame.asking = pane.request.running != nullptr;
  if (!got) return false;
  pane.frame.answer = std::move(*got);
  const std::uint64_t lines = pane.frame.answer->lines.size();
  pane.frame.scroll = std::min<std::uint64_t>(pane.frame.scroll, lines == 0 ? 0 : lines - 1);
  return true;
}

bool view_pane_due(const ViewPane& pane, std::chrono::steady_clock::time_point now) {
  const ViewRequest& r = pane.request;
  if (r.running || !pane.frame.answer || !r.interval || !r.answered_at) return false;
  return now - *r.answered_at >= *r.interval;
}

bool plugin_view_ask_wanted(ViewsShown& views, std::optional<std::size_t> chosen, bool request_out, bool due) {
  if (!chosen) {
    views.shown.reset();
    return false;
  }
  if (views.asked.size() <= *chosen) views.asked.resize(*chosen + 1, false);
  if (views.shown != chosen) {
    views.shown = chosen;
    views.asked[*chosen] = false;
  }
  if (request_out || (views.asked[*chosen] && !due)) return false;
  views.asked[*chosen] = true;
  return true;
}

ViewKeyOutcome plugin_view_key(PluginViewState& state, const KeyEvent& key) {
  if (state.keys_shown) {
    state.keys_shown = false;
    return {};
  }
  state.notice.reset();
  const std::uint64_t last = state.line_count > state.page_rows ? state.line_count - state.page_rows : 0;
  const std::uint64_t page = std::max<std::uint64_t>(state.page_rows, 1);
  std::uint64_t& at = state.scroll;
  auto up = [&](std::uint64_t by) { at = at > by ? at - by : 0; };
  auto down = [&](std::uint64_t by) { at = std::min(last, at + by); };
  switch (key.code) {
    case KeyCode::Up: up(1); return {};
    case KeyCode::Down: down(1); return {};
    case KeyCode::Home: at = 0; return {};
    case KeyCode::End: at = last; return {};
    case KeyCode::PageUp: up(page); return {};
    case KeyCode::PageDown: down(page); return {};
    case KeyCode::Esc: return {ViewKeyKind::Close, "", "", ""};
    case KeyCode::Char: break;
    default: return {};
  }
  const bool plain = (key.mods & (kModCtrl | kModAlt)) == 0;
  // The view's own keys come first, once something was fetched; the keys the
  // views keep for themselves stay the frame's whatever an answer holds.
  if (plain && state.answer)
    for (const agent::plugins::ViewKey& k : state.answer->keys)
      if (static_cast<char32_t>(static_cast<unsigned char>(k.key)) == key.ch && !agent::plugins::view_key_kept(k.key))
        return {ViewKeyKind::RunViewKey, state.view, k.command, k.label};
  const bool ctrl = (key.mods & kModCtrl) != 0;
  switch (key.ch) {
    case U'k': up(1); return {};
    case U'j': down(1); return {};
    case U'g': at = 0; return {};
    case U'G': at = last; return {};
    case U'q': return {ViewKeyKind::Close, "", "", ""};
    case U'?': state.keys_shown = true; return {};
    default: break;
  }
  if (key.ch == U'c' && ctrl) return {ViewKeyKind::Close, "", "", ""};
  std::string typed;
  append_utf8(typed, key.ch);
  state.notice = fmt::format("{} isn't one of this view's keys: ? lists them", display_safe_text(typed));
  return {};
}

InfoSheet plugin_view_text(const ViewResult& answer, const SessionExtensions& extensions) {
  InfoSheet item;
  item.label = "VIEW";
  item.text =
      fmt::format("{}, the plugin {}'s view", display_safe_text(answer.title), display_safe_text(answer.plugin));
  if (answer.error) {
    item.lines.emplace_back("(x_x) the view didn't answer: " + display_safe_text(*answer.error), false);
    for (const std::string& line : answer.stderr_tail) item.lines.emplace_back(display_safe_text(line), true);
  } else {
    for (const agent::plugins::ViewLine& line : answer.lines) {
      std::string text = line.face ? std::string(view_face_words(*line.face)) + " " : std::string();
      item.lines.emplace_back(text + display_safe_text(line.text), line.style == agent::plugins::ViewStyle::soft);
    }
    if (answer.lines.empty()) item.lines.emplace_back("(it shows nothing now)", true);
    for (const agent::plugins::ViewKey& k : answer.keys) {
      const std::string slash = extension_command_name_by(extensions, answer.plugin, k.command);
      item.lines.emplace_back(
          fmt::format("its key {}: {}, {} here", k.key, display_safe_text(k.label), display_safe_text(slash)), true);
    }
  }
  // The program's notes on the answer come after an error too.
  for (const std::string& note : answer.notes) item.lines.emplace_back("tovrin: " + display_safe_text(note), true);
  return item;
}

std::variant<InfoSheet, std::string> plugin_view_lines(const ExtensionView& view, const ViewPlace& place,
                                                       const SessionExtensions& extensions) {
  ViewRequest request;
  plugin_view_fetch(request, view, place, 100, 40);
  if (std::optional<ViewResult> got = plugin_view_wait(request, std::chrono::seconds(view.timeout_secs + 2)))
    return plugin_view_text(*got, extensions);
  return fmt::format("the view {}:{} didn't answer in time", display_safe_text(view.plugin),
                     display_safe_text(view.name));
}

}  // namespace tovrin::tui::rozadu
