// The credits screen's drawing and keys.
#include "cli/app/home/credits_screen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::home {
namespace {

using tui::Buffer;
using tui::ColourKind;
using tui::Theme;

std::uint16_t credits_cell(int v) { return static_cast<std::uint16_t>(v < 0 ? 0xFFFF : std::min(v, 0xFFFF)); }

std::size_t credits_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

tui::Style credits_style(const Theme& theme, ColourKind kind, bool on_band) {
  tui::Style style = tui::theme_colour(theme, kind);
  if (on_band) style.bg = tui::selection_colour(theme);
  return style;
}

std::uint16_t credits_three_places(Buffer& buf, int x, int y, std::string_view text, const Theme& theme, ColourKind kind,
                           bool on_band = false) {
  return tui::draw_text_clipped(buf, credits_cell(x), credits_cell(y), text, credits_style(theme, kind, on_band));
}

// One history row: the local date and time, the entry's words cut two columns
// before the mark, and the mark at the right edge of the content.
void draw_credits_history_row(Buffer& buf, const central::EntryView& entry, int row, int margin, int right,
                              bool selected, const Theme& theme) {
  if (selected) tui::fill_input_span(buf, credits_cell(row), credits_cell(std::max(0, margin - 1)), credits_cell(right + 1), theme);
  const std::string when = format_month_day(entry.time_ms) + " " + format_clock_time(entry.time_ms);
  int x = credits_three_places(buf, margin, row, when, theme, ColourKind::Muted, selected) + 2;

  const std::string_view mark = entry.ring ? "◎" : "not yet witnessed";
  const int mark_x = right - static_cast<int>(credits_char_count(mark));
  credits_three_places(buf, mark_x, row, mark, theme, ColourKind::Muted, selected);

  for (const credits::LinePiece& piece : credits::credits_ledger_line(entry)) {
    const int room = mark_x - 2 - x;
    const ColourKind kind = tui::colour_kind_of(static_cast<std::uint8_t>(piece.tone));
    if (static_cast<int>(credits_char_count(piece.text)) > room) {
      if (room >= 1) credits_three_places(buf, x, row, first_chars(piece.text, static_cast<std::size_t>(room - 1)) + "…", theme, kind, selected);
      break;
    }
    x = credits_three_places(buf, x, row, piece.text, theme, kind, selected);
  }
}

}  // namespace

void credits_screen_take(CreditsScreenState& state, const HomeSnapshot& snapshot) {
  state.history = credits::credits_history_rows(snapshot.history);
  state.selected = std::min(state.selected, state.history.rows.empty() ? 0 : state.history.rows.size() - 1);
}

void credits_screen_scroll(CreditsScreenState& state, int amount) {
  const std::size_t count = state.history.rows.size();
  if (count == 0) {
    state.selected = 0;
    return;
  }
  const long long moved = static_cast<long long>(std::min(state.selected, count - 1)) + amount;
  state.selected = static_cast<std::size_t>(std::clamp<long long>(moved, 0, static_cast<long long>(count - 1)));
}

CreditsKeyResult credits_screen_key(CreditsScreenState& state, const tui::KeyEvent& key) {
  const bool ctrl = (key.mods & tui::kModCtrl) != 0;
  if (key.code == tui::KeyCode::Char && ctrl && (key.ch == U'c' || key.ch == U'C'))
    return {CreditsKeyAction::quit};
  // Ctrl moves by ten rows with the page keys only: Ctrl+Down and Ctrl+Up are other keys.
  if (!ctrl && ((key.code == tui::KeyCode::Char && key.ch == U'j') || key.code == tui::KeyCode::Down)) {
    credits_screen_scroll(state, 1);
    return {};
  }
  if (!ctrl && ((key.code == tui::KeyCode::Char && key.ch == U'k') || key.code == tui::KeyCode::Up)) {
    credits_screen_scroll(state, -1);
    return {};
  }
  if (key.code == tui::KeyCode::PageDown) {
    credits_screen_scroll(state, 10);
    return {};
  }
  if (key.code == tui::KeyCode::PageUp) {
    credits_screen_scroll(state, -10);
    return {};
  }
  if (key.code == tui::KeyCode::Char && !ctrl && key.ch == U'v' && !state.history.indexes.empty()) {
    credits_screen_scroll(state, 0);
    state.message = CreditsMessage{std::string(kCheckingMessage), false};
    return {CreditsKeyAction::check, state.history.indexes[state.selected]};
  }
  state.message.reset();
  return {CreditsKeyAction::leave};
}

void draw_credits_screen(Buffer& buf, const HomeSnapshot& s, const CreditsScreenState& state, const Theme& theme) {
  const int width = buf.area().width, height = buf.area().height;
  const int margin = tui::screen_margin(buf.area().width);
  const int right = std::min(margin + 120, width - margin);
  tui::paint_screen(buf, theme);
  const std::uint16_t after = credits_three_places(buf, margin - 1, 0, "t◎vrin", theme, ColourKind::TextBold);
  credits_three_places(buf, after, 0, " · credits", theme, ColourKind::Muted);
  const std::string theme_name = tui::theme_name_text(theme);
  credits_three_places(buf, std::max(0, width - margin + 1 - static_cast<int>(text_display_width(theme_name))), 0, theme_name,
               theme, ColourKind::Muted);
  tui::draw_rule_line(buf, 1, theme);

  if (!s.balances) {
    // Until tovrin' server has been asked the numbers are on their way, not missing.
    if (!s.central_asked) return;
    credits_three_places(buf, margin, 3, "Your credits couldn't be read: tovrin' server didn't answer.", theme, ColourKind::Alert);
    credits_three_places(buf, margin, 5, "Esc home", theme, ColourKind::Muted);
    return;
  }
  const std::uint16_t x = credits_three_places(buf, margin, 3, "SPENDABLE   ", theme, ColourKind::MutedBold);
  const credits::Balances& b = *s.balances;
  credits_three_places(buf, x, 3, tui::credits_short_text(b.spendable) + " credits", theme, ColourKind::AmberBold);

  struct AmountRow {
    std::string_view label;
    std::uint64_t amount;
    std::string_view about;
  };
  const AmountRow amounts[] = {
      {"starting", b.promo, "the credits you started with, which expire"},
      {"earned", b.earned, "by hosting, spendable; they don't expire"},
      {"pending", b.pending, "earned by hosting, not spendable yet"},
      {"reserved", b.held, "set aside for answers still running"},
  };
  int row = 5;
  for (const AmountRow& a : amounts) {
    credits_three_places(buf, margin, row, a.label, theme, ColourKind::Muted);
    const std::string amount = credits::credits_amount_text(a.amount);
    credits_three_places(buf, margin + 24 - static_cast<int>(text_display_width(amount)), row, amount, theme, ColourKind::Amber);
    credits_three_places(buf, margin + 26, row, a.about, theme, ColourKind::Muted);
    ++row;
  }
  tui::draw_rule_line(buf, 10, theme);
  credits_three_places(buf, margin, 11, "HISTORY", theme, ColourKind::MutedBold);
  constexpr std::string_view kHistoryNote = "newest first · ◎ signed by the witnesses";
  credits_three_places(buf, right - static_cast<int>(text_display_width(kHistoryNote)), 11, kHistoryNote, theme, ColourKind::Muted);

  if (!s.history) {
    credits_three_places(buf, margin, 12, "Your history couldn't be read: tovrin' server didn't answer.", theme, ColourKind::Muted);
  } else if (state.history.rows.empty()) {
    credits_three_places(buf, margin, 12, "Nothing yet.", theme, ColourKind::Muted);
  } else if (height > 15) {
    const std::size_t shown = static_cast<std::size_t>(height - 15);
    const std::size_t selected = std::min(state.selected, state.history.rows.size() - 1);
    const std::size_t first = selected < shown ? 0 : selected - (shown - 1);
    for (std::size_t i = first; i < state.history.rows.size() && i < first + shown; ++i)
      draw_credits_history_row(buf, state.history.rows[i].entry, 12 + static_cast<int>(i - first), margin, right,
                               i == selected, theme);
  }
  if (state.message)
    credits_three_places(buf, margin, height - 3, state.message->text, theme,
                 state.message->problem ? ColourKind::Alert : ColourKind::Muted);
  tui::draw_rule_line(buf, credits_cell(height - 2), theme);
  credits_three_places(buf, margin, height - 1, "↑↓ choose · v check it on this computer · esc home · credits are never cash",
               theme, ColourKind::Muted);
}

}  // namespace tovrin::app::home
