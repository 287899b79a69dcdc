// The first-run tour's pages, keys and marker.
#include "cli/session/tour.hpp"

#include <array>
#include <filesystem>

#include "base/files.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

struct TourPlaceKind {
  std::string_view label, where, description;
};

constexpr std::array<TourPlaceKind, 5> kTourPlaceKinds = {{
    {"the public network", "on the public network",
     "volunteers' computers, paid in credits; the computer answering each step can read it"},
    {"a private group", "in a private group", "your computers and your friends', free"},
    {"this computer", "on this computer", "a model file you have, run by tovrin' own engine, free"},
    {"your server", "on your server", "an address you add; tovrin can't see where it runs or who reads it"},
    {"a provider", "with a provider",
     "Anthropic, OpenAI, Google and more, on your own key (/connect); it bills your key, and tovrin shows an "
     "estimate in dollars"},
}};

// The label read by the one reader of place labels; its kinds in the tour's order.
std::optional<std::size_t> tour_place_kind(std::string_view label) {
  // "your server" alone is the label of a server of the person's own whose
  // name isn't known (`place_label_is_valid` takes it); the grammar wants a name.
  if (label == "your server") return 3;
  const std::optional<PlaceLabel> place = place_parse_label(label);
  if (!place) return std::nullopt;
  switch (place->kind) {
    case PlaceLabel::Kind::Public: return 0;
    case PlaceLabel::Kind::Group: return 1;
    case PlaceLabel::Kind::ThisComputer: return 2;
    case PlaceLabel::Kind::Server: return 3;
    case PlaceLabel::Kind::Provider: return 4;
  }
  return std::nullopt;
}

std::vector<std::string> tour_place_lines(std::string_view label) {
  std::vector<std::string> out;
  const std::optional<std::size_t> kind = tour_place_kind(label);
  if (kind) {
    const TourPlaceKind& k = kTourPlaceKinds[*kind];
    out.push_back("this task runs " + std::string(k.where) + ": " + std::string(k.description));
  }
  for (std::size_t i = 0; i < kTourPlaceKinds.size(); ++i)
    if (!kind || i != *kind)
      out.push_back(std::string(kTourPlaceKinds[i].label) + ": " + std::string(kTourPlaceKinds[i].description));
  out.push_back(
      "the footer says where; /model, /group and /public move a task; /credits says what it spent; /privacy says what "
      "leaves this computer");
  return out;
}

void tour_end(SessionState& state, const std::string& mark) {
  tour_mark_write(state.tour_home.value_or(std::string()), mark);
  state.tour_page.reset();
}

}  // namespace

bool tour_pending(const std::string& home) {
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::path(home) / "code" / "tour", ec) && !ec;
}

void tour_mark_write(const std::string& home, std::string_view text) {
  if (home.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(home) / "code";
  if (!files::ensure_private_dir(folder)) return;
  (void)files::write_file_atomic(folder / "tour", std::string(text) + "\n");
}

TranscriptItem tour_page(std::uint32_t page, std::string_view place_label) {
  std::string title;
  std::vector<std::string> lines;
  switch (page) {
    case 1:
      title = "three modes, and how they ask";
      lines = {"plan mode: tovrin code looks around and proposes; nothing changes",
               "ask first, the default: your yes before each change and each command",
               "go ahead: what the sandbox allows, without asking; what can't be undone, and what reaches outside, "
               "still asks",
               "Shift+Tab moves between them, and the footer says which"};
      break;
    case 2:
      title = "where it runs, and credits";
      lines = tour_place_lines(place_label);
      break;
    case 3:
      title = "the / commands";
      lines = {"type / for every command, narrowed as you type; Enter runs one",
               "/help lists the keys, /status the task, /context what the model reads",
               "/sandbox says what commands may do, /config your settings, /feedback writes a report you can send"};
      break;
    case 4:
      title = "! and @";
      lines = {"!command runs a command of your own, as you, outside the sandbox; tovrin code sees its output",
               "@file attaches a file, and @app.py#10-40 its lines; Tab fills in a name from the list"};
      break;
    default:
      title = "undo, and the tree";
      lines = {"/undo puts back what your last message changed, /redo brings it back, and Esc Esc goes back to an "
               "earlier message, files and all",
               "Ctrl+T opens the tree: every task here, each step, and what the model read for it",
               "/watch shows this task in your browser as it works: each step, its changes, and a preview of a page it "
               "makes",
               "that's the tour: /help lists the commands and the keys again"};
      break;
  }
  InfoSheet item;
  item.label = "TOUR";
  item.text = std::to_string(page) + " of " + std::to_string(kTourPages) + " \u00b7 " + title;
  for (std::string& l : lines) item.lines.emplace_back(std::move(l), false);
  return item;
}

void tour_show_once(SessionState& state, const std::string& home) {
  tour_mark_write(home, "shown");
  state.tour_home = home;
  state.tour_page = 1;
  session_push_item(state, tour_page(1, state.place_label));
}

TourKeyResult tour_key(SessionState& state, const KeyEvent& key) {
  const std::uint32_t page = state.tour_page.value_or(1);
  if (key.code == KeyCode::Enter && (key.mods & kModCtrl) == 0) {
    if (page >= kTourPages) {
      tour_end(state, "finished");
      return TourKeyResult::Taken;
    }
    state.tour_page = page + 1;
    session_push_item(state, tour_page(page + 1, state.place_label));
    return TourKeyResult::Taken;
  }
  if (key.code == KeyCode::Esc) {
    tour_end(state, "skipped at step " + std::to_string(page));
    if (page < kTourPages) session_notice(state, "the tour is skipped; /help lists the commands and the keys");
    return TourKeyResult::Taken;
  }
  tour_end(state, "left at step " + std::to_string(page) + " to type");
  return TourKeyResult::PassOn;
}

}  // namespace tovrin::tui::rozadu
