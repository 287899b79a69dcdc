// The home application's command table, its menu, its keys help, and the
// mouse selection drawn over a screen.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/app/home/home_loop.hpp"
#include "cli/app/home/home_state.hpp"
#include "cli/tui/draw/draw.hpp"

namespace tovrin::app::home {

const std::vector<tui::rozadu::SlashCommand>& home_commands() {
  static const std::vector<tui::rozadu::SlashCommand> kTable = {
      {"/chat", "", "a conversation, with each answer's cost and receipt", {}},
      {"/code", "[TASK]", "tovrin code in this folder, starting on TASK", {}},
      {"/tree", "", "this folder's tree: every task of tovrin code, and what each step read", {}},
      {"/credits", "", "your credits: spendable, pending, reserved", {}},
      {"/host", "", "what this computer does while you're away", {}},
      {"/public", "", "the public network tonight: the map, the models, the ledger", {}},
      {"/group", "[NAME|off]", "your private groups; a name sends questions there, off to the public network", {}},
      {"/copy", "[N|answer]", "code N, the newest code, or the answer, to the clipboard", {}},
      {"/think",
       "LEVEL",
       "low, medium or high: how long a model thinks first",
       {{"low", "the default for chat"}, {"medium", "more thinking, more credits"}, {"high", "the most thinking"}}},
      {"/new", "", "a new conversation", {}},
      {"/account", "", "your account: its key, devices, recovery", {}},
      {"/colours",
       "[NAME]",
       "the colours, for the rest of this session",
       {{"night", "the night colours"},
        {"day", "the day colours"},
        {"terminal", "your terminal's own background"},
        {"clock", "night or day by the clock"}}},
      {"/home", "", "home: your computer, your credits, the public network", {}},
      {"/help", "", "the keys and commands", {}},
      {"/quit", "", "leave tovrin", {}},
  };
  return kTable;
}

const std::vector<std::pair<std::string, std::string>>& home_help_entries() {
  static const std::vector<std::pair<std::string, std::string>> kEntries = {
      {"type, then Enter", "ask a question, with its cost before and after"},
      {"/credits", "your credits: spendable, pending, reserved"},
      {"/code [TASK]", "tovrin code here, starting on TASK; /code opencode for opencode"},
      {"/chat", "a conversation, with each answer's cost and receipt"},
      {"/host", "what this computer does while you're away"},
      {"/public", "the public network tonight: the map, the models, the ledger"},
      {"/group", "your private groups: each computer and what it serves"},
      {"/account", "your account: its key, devices, recovery, leaving"},
      {"drag", "select text; it's copied when you let go"},
      {"Esc", "clear what you typed; close this"},
      {"Ctrl+C", "clear, then quit"},
      {"?", "this list"},
  };
  return kEntries;
}

const std::vector<std::pair<std::string, std::string>>& chat_help_entries() {
  static const std::vector<std::pair<std::string, std::string>> kEntries = {
      {"type, then Enter", "ask; the conversation so far goes with it"},
      {"Tab", "show or fold the thinking"},
      {"Ctrl+O", "open or fold the newest code; a click opens or folds any"},
      {"/copy N", "copy code N; /copy alone, the newest code or answer"},
      {"drag", "select text; it's copied when you let go"},
      {"wheel, PgUp, PgDn", "scroll; Home and End go to the first and the newest"},
      {"/think LEVEL", "low, medium or high: how long a model thinks first"},
      {"/group NAME", "your own computers, free; /group off for the public network"},
      {"/new", "start a new conversation"},
      {"/credits", "your credits"},
      {"Esc", "stop an answer; clear; go home"},
      {"Ctrl+C", "clear, stop, then quit"},
      {"?", "this list"},
  };
  return kEntries;
}

namespace {

tui::Style home_on_input(const tui::Theme& theme, tui::ColourKind kind) {
  tui::Style s = tui::theme_colour(theme, kind);
  s.bg = tui::selection_colour(theme);
  return s;
}

}  // namespace

void draw_command_menu(tui::Buffer& buf, std::string_view typed, std::size_t selected, std::uint16_t bottom,
                       const tui::Theme& theme) {
  const auto matches = home_menu_matches(typed);
  if (matches.empty()) return;
  const std::uint16_t w = buf.area().width;
  const std::uint16_t m = tui::screen_margin(w);
  const std::size_t sel = std::min(selected, matches.size() - 1);
  const std::size_t first = sel >= 7 ? sel - 7 : 0;
  const std::size_t shown = std::min<std::size_t>(8, matches.size() - first);
  const long top = static_cast<long>(bottom) - static_cast<long>(shown) - 1;
  const std::uint16_t g = static_cast<std::uint16_t>(std::max(0L, top));
  for (std::size_t k = 0; k < shown; ++k) {
    const auto& c = *matches[first + k];
    const bool is_sel = first + k == sel;
    const auto row = static_cast<std::uint16_t>(g + k);
    tui::fill_input_row(buf, row, theme);
    std::uint16_t x = tui::draw_text_clipped(buf, m, row, is_sel ? "› " : "  ",
                                             home_on_input(theme, tui::ColourKind::Bright));
    x = tui::draw_text_clipped(buf, x, row, c.name,
                               home_on_input(theme, is_sel ? tui::ColourKind::TextBold : tui::ColourKind::Text));
    if (!c.arg_hint.empty())
      tui::draw_text_clipped(buf, static_cast<std::uint16_t>(x + 1), row, c.arg_hint,
                             home_on_input(theme, tui::ColourKind::Muted));
    tui::draw_text_truncated(buf, static_cast<std::uint16_t>(m + 22), row, c.help,
                             home_on_input(theme, is_sel ? tui::ColourKind::Text : tui::ColourKind::Muted),
                             static_cast<std::uint16_t>(w > 2 ? w - 2 : 0));
  }
  const auto foot = static_cast<std::uint16_t>(g + shown);
  tui::fill_input_row(buf, foot, theme);
  tui::draw_text_clipped(buf, static_cast<std::uint16_t>(m + 2), foot,
                         fmt::format("{} of {} · ↑↓ choose · tab fills in · enter runs · esc closes", sel + 1,
                                     matches.size()),
                         home_on_input(theme, tui::ColourKind::Muted));
}

// --- Selection --------------------------------------------------------------------------

namespace {

// The earlier and the later point of the selection, in reading order.
std::pair<CellPoint, CellPoint> home_ordered(const Selection& s) {
  const bool end_first = s.end.row < s.anchor.row || (s.end.row == s.anchor.row && s.end.column < s.anchor.column);
  return end_first ? std::pair(s.end, s.anchor) : std::pair(s.anchor, s.end);
}

bool home_in_selection(CellPoint a, CellPoint b, std::uint16_t row, std::uint16_t column) {
  return (row > a.row || (row == a.row && column >= a.column)) && (row < b.row || (row == b.row && column <= b.column));
}

}  // namespace

std::string selection_text(const Selection& selection, const tui::Buffer& buf) {
  const auto [a, b] = home_ordered(selection);
  const tui::Rect area = buf.area();
  const long last_row = static_cast<long>(area.y) + area.height - 1;
  std::string out;
  bool first = true;
  for (long row = std::max<long>(a.row, area.y); row <= std::min<long>(b.row, last_row); ++row) {
    std::string line;
    std::size_t covered = 0;
    for (std::uint16_t col = area.x; col < area.x + area.width; ++col) {
      const tui::Cell* cell = buf.at(col, static_cast<std::uint16_t>(row));
      if (covered > 0) {  // the cells a wide character covers
        --covered;
        continue;
      }
      const std::size_t w = grapheme_display_width(cell->symbol);
      covered = w > 1 ? w - 1 : 0;
      if (home_in_selection(a, b, static_cast<std::uint16_t>(row), col)) line += cell->symbol;
    }
    if (!first) out += '\n';
    out += trim_white_space_end(line);
    first = false;
  }
  return out;
}

tui::Style selection_style(const tui::Theme& theme) {
  tui::Style s;
  // The text takes the page colour, so a selection reads as the page cut out.
  s.fg = tui::theme_rgb(theme, home_page_colour(theme));
  s.bg = tui::theme_rgb(theme, theme.day ? 0x4e6b86 : 0x9db4c9);
  s.sub = tui::kBold | tui::kItalic | tui::kReversed;
  return s;
}

void selection_paint(const Selection& selection, tui::Buffer& buf, const tui::Style& style) {
  const auto [a, b] = home_ordered(selection);
  const tui::Rect area = buf.area();
  const long last_row = static_cast<long>(area.y) + area.height - 1;
  for (long row = std::max<long>(a.row, area.y); row <= std::min<long>(b.row, last_row); ++row)
    for (std::uint16_t col = area.x; col < area.x + area.width; ++col)
      if (home_in_selection(a, b, static_cast<std::uint16_t>(row), col))
        buf.at(col, static_cast<std::uint16_t>(row))->apply(style);
}

}  // namespace tovrin::app::home
