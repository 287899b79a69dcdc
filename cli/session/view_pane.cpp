// A plugin's view pane: its run on a thread of its own, its keys and its frame.
#include "cli/session/view_pane.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/session/plugin_lists.hpp"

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
    spec.width = width;
    spec.height = height;
    for (const agent::PluginCommand& c : agent::plugins::plugin_commands_read(plugin).parts) spec.commands.push_back(c.name);
    for (agent::PluginView& v : agent::plugins::plugin_views_read(plugin).parts)
      if (v.name == view.name) spec.view = std::move(v);
    if (spec.view.name.empty()) break;
    Result<std::unique_ptr<Runtime>> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1});
    if (!runtime) return agent::plugins::view_failed(view.plugin, view.name, "it couldn't be asked: " + runtime.error().text());
    auto go = [](agent::plugins::ViewRunSpec s, StopSignal st) -> Task<Result<ViewResult>> {
      co_return co_await agent::plugins::plugin_view_run(std::move(s), std::move(st));
    };
    Result<ViewResult> done = (*runtime)->block_on(go(std::move(spec), std::move(stop)));
    if (!done) return agent::plugins::view_failed(view.plugin, view.name, "it couldn't be asked: " + done.error().text());
    return std::move(*done);
  }
  return agent::plugins::view_failed(
      view.plugin, view.name,
      fmt::format("the plugin {} changed since your yes, so its view waits for the trust screen's yes (/trust)",
                  view.plugin));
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

std::string_view view_face_mark(agent::plugins::ViewFace face) {
  switch (face) {
    case agent::plugins::ViewFace::working: return "\u25d4 ";
    case agent::plugins::ViewFace::done: return "\u2713 ";
    case agent::plugins::ViewFace::waiting: return "\u2026 ";
    case agent::plugins::ViewFace::asleep: return "\u25cc ";
    case agent::plugins::ViewFace::wrong: return "\u2717 ";
  }
  return "";
}

}  // namespace

ViewRunning::ViewRunning(ExtensionView view, ViewPlace place, std::uint16_t width, std::uint16_t height) {
  thread_ = std::thread([this, view = std::move(view), place = std::move(place), width, height] {
    ViewResult r = view_run_here(view, place, width, height, stop_);
    std::lock_guard lock(mutex_);
    result_ = std::move(r);
  });
}

ViewRunning::~ViewRunning() {
  stop_.request();
  if (thread_.joinable()) thread_.join();
}

std::optional<ViewResult> ViewRunning::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(result_, std::nullopt);
}

void view_pane_run(ViewPane& pane, std::uint16_t width, std::uint16_t height) {
  pane.running.reset();
  const std::uint16_t inner_w = width > 4 ? width - 4 : 1, inner_h = height > 6 ? height - 6 : 1;
  pane.running = std::make_unique<ViewRunning>(pane.view, pane.place, inner_w, inner_h);
}

bool view_pane_poll(ViewPane& pane) {
  if (!pane.running) return false;
  std::optional<ViewResult> got = pane.running->take();
  if (!got) return false;
  pane.running.reset();
  pane.shown = std::move(*got);
  pane.answered_at = std::chrono::steady_clock::now();
  return true;
}

bool view_pane_due(const ViewPane& pane, std::chrono::steady_clock::time_point now) {
  if (pane.running || !pane.shown || !pane.shown->again_secs || !pane.answered_at) return false;
  return now - *pane.answered_at >= std::chrono::seconds(*pane.shown->again_secs);
}

ViewKeyAction view_pane_key(ViewPane& pane, const KeyEvent& key) {
  ViewKeyAction action;
  if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == 'q' && key.mods == 0)) {
    action.close = true;
    return action;
  }
  if (key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == 'k')) {
    if (pane.scroll > 0) --pane.scroll;
    return action;
  }
  if (key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == 'j')) {
    if (pane.shown && pane.scroll + 1 < pane.shown->lines.size()) ++pane.scroll;
    return action;
  }
  if (key.code != KeyCode::Char || key.mods != 0) return action;
  if (key.ch == 'r' && !(pane.shown && std::any_of(pane.shown->keys.begin(), pane.shown->keys.end(),
                                                    [](const agent::plugins::ViewKey& k) { return k.key == 'r'; }))) {
    action.again = true;
    return action;
  }
  if (!pane.shown) return action;
  for (const agent::plugins::ViewKey& k : pane.shown->keys)
    if (static_cast<char32_t>(k.key) == key.ch) {
      action.command = k.command;
      pane.message = fmt::format("{}: running {} as you", pane.view.name, k.command);
    }
  return action;
}

void view_pane_draw(const ViewPane& pane, Buffer& buf, const Theme& theme) {
  const Rect a = buf.area();
  if (a.width < 8 || a.height < 6) return;
  const Style rule = theme_colour(theme, ColourKind::Rule);
  const Style text = theme_colour(theme, ColourKind::Text);
  const Style bold = theme_colour(theme, ColourKind::TextBold);
  const Style muted = theme_colour(theme, ColourKind::Muted);
  const Style alert = theme_colour(theme, ColourKind::Alert);
  const std::uint16_t right = a.x + a.width - 1, bottom = a.y + a.height - 2;
  // The frame: the view's title on its top edge, the plugin's name beside it.
  std::string top = "\u256d";
  for (std::uint16_t x = 1; x + 1 < a.width; ++x) top += "\u2500";
  top += "\u256e";
  buf.set_string(a.x, a.y, top, rule);
  const std::string title = pane.shown ? pane.shown->title : pane.view.name;
  buf.set_string(a.x + 2, a.y, fmt::format(" {} \u00b7 the plugin {}'s ", outside_line(title), outside_line(pane.view.plugin)),
                 bold);
  for (std::uint16_t y = a.y + 1; y < bottom; ++y) {
    buf.set_string(a.x, y, "\u2502", rule);
    buf.set_string(right, y, "\u2502", rule);
  }
  std::string foot = "\u2570";
  for (std::uint16_t x = 1; x + 1 < a.width; ++x) foot += "\u2500";
  foot += "\u256f";
  buf.set_string(a.x, bottom, foot, rule);
  // The pane's lines.
  std::uint16_t y = a.y + 1;
  const std::uint16_t last = bottom - 1;
  if (!pane.shown) {
    buf.set_string(a.x + 2, y, "asking the view\u2026", muted);
  } else if (pane.shown->error) {
    buf.set_string(a.x + 2, y++, "it didn't answer: " + outside_line(*pane.shown->error), alert);
    for (const std::string& line : pane.shown->stderr_tail) {
      if (y > last) break;
      buf.set_string(a.x + 2, y++, outside_line(line), muted);
    }
  } else {
    for (std::size_t i = pane.scroll; i < pane.shown->lines.size() && y <= last; ++i, ++y) {
      const agent::plugins::ViewLine& line = pane.shown->lines[i];
      const Style& style = line.style == agent::plugins::ViewStyle::bold    ? bold
                           : line.style == agent::plugins::ViewStyle::soft  ? muted
                           : line.style == agent::plugins::ViewStyle::label ? bold
                                                                             : text;
      std::uint16_t x = a.x + 2;
      if (line.face) x = buf.set_string(x, y, view_face_mark(*line.face), line.face == agent::plugins::ViewFace::wrong ? alert : muted);
      buf.set_string(x, y, outside_line(line.text), style);
    }
    for (const std::string& note : pane.shown->notes) {
      if (y > last) break;
      buf.set_string(a.x + 2, y++, outside_line(note), muted);
    }
  }
  // The keys: the view's, then the pane's own.
  std::string legend;
  if (pane.shown)
    for (const agent::plugins::ViewKey& k : pane.shown->keys)
      legend += fmt::format("{}: {} \u00b7 ", k.key, outside_line(k.label));
  legend += "r: ask again \u00b7 q: close";
  const std::uint16_t line_y = a.y + a.height - 1;
  buf.set_string(a.x + 1, line_y, pane.message.empty() ? legend : outside_line(pane.message) + " \u00b7 " + legend, muted);
}

namespace {
// A plugin's text for a plain line: sequences and controls out.
std::string view_plain(std::string_view text) { return outside_line(strip_terminal_controls(text)); }
}  // namespace

LabelledBlockItem plugin_view_text(const ViewResult& answer, const SessionExtensions& extensions) {
  LabelledBlockItem item;
  item.label = "VIEW";
  item.text = fmt::format("{}, the plugin {}'s view", view_plain(answer.title), view_plain(answer.plugin));
  if (answer.error) {
    item.lines.emplace_back("(x_x) the view didn't answer: " + view_plain(*answer.error), false);
    for (const std::string& line : answer.stderr_tail) item.lines.emplace_back(view_plain(line), true);
    return item;
  }
  for (const agent::plugins::ViewLine& line : answer.lines) {
    std::string text = line.face ? std::string(view_face_words(*line.face)) + " " : std::string();
    item.lines.emplace_back(text + view_plain(line.text), line.style == agent::plugins::ViewStyle::soft);
  }
  if (answer.lines.empty()) item.lines.emplace_back("(it shows nothing now)", true);
  for (const agent::plugins::ViewKey& k : answer.keys) {
    std::string slash = fmt::format("/{}:{}", answer.plugin, k.command);
    for (const ExtensionCommandRow& c : extensions.commands)
      if (c.plugin == answer.plugin && c.name == k.command) slash = extension_command_name(extensions, c);
    item.lines.emplace_back(fmt::format("its key {}: {}, {} here", k.key, view_plain(k.label), view_plain(slash)),
                            true);
  }
  for (const std::string& note : answer.notes) item.lines.emplace_back("tovrin: " + view_plain(note), true);
  return item;
}

std::variant<LabelledBlockItem, std::string> plugin_view_lines(const ExtensionView& view, const ViewPlace& place,
                                                               const SessionExtensions& extensions,
                                                               std::chrono::milliseconds wait) {
  ViewRunning running(view, place, 100, 40);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (std::optional<ViewResult> got = running.take()) return plugin_view_text(*got, extensions);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fmt::format("the view {}:{} didn't answer in time", view_plain(view.plugin), view_plain(view.name));
}

}  // namespace tovrin::tui::rozadu
