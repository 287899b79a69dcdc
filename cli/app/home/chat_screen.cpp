// The chat screen: header, the conversation's rows scrolled into the rows
// between the rules, the answering computer's figure, the typing line, the
// cost line and the foot.
#include "cli/app/home/chat_screen.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/app/home/chat_rows.hpp"
#include "cli/tui/markdown/code.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::app::home {
namespace {

using tui::ColourKind;

std::uint16_t screen_u16(long v) { return static_cast<std::uint16_t>(std::clamp(v, 0L, 65535L)); }

// Spans from column x, cut at column `end`; returns the column after them.
std::uint16_t screen_spans(tui::Buffer& buf, std::uint16_t x, std::uint16_t y, const tui::SpanLine& line,
                           std::uint16_t end, const tui::Theme& theme, bool on_band) {
  for (const auto& s : line) {
    if (x >= end) break;
    std::size_t budget = end - x;
    const std::string piece = tui::take_chars_within(s.text, budget);
    tui::Style style = tui::theme_colour(theme, s.kind);
    if (on_band) style.bg = tui::selection_colour(theme);
    x = tui::draw_text_clipped(buf, x, y, piece, style);
  }
  return x;
}

// The wrapped notice lines of an empty conversation.
std::vector<tui::SpanLine> screen_empty_lines(std::size_t width) {
  std::vector<tui::SpanLine> out;
  for (std::string_view text :
       {std::string_view("The computer that answers can read what you send. Chat isn't for regulated data, such as "
                         "health or bank records."),
        std::string_view("Each answer says which kind of computer answered, what it cost to the millionth of a "
                         "credit, and its entry on the ledger.")}) {
    tui::SpanLine l;
    tui::line_push_span(l, text, ColourKind::Muted);
    for (auto& w : tui::wrap_text(l, width, width, 0)) out.push_back(std::move(w));
    out.emplace_back();
  }
  return out;
}

}  // namespace

ChatDrawn draw_chat_screen(tui::Buffer& buf, const ChatScreenState& chat, const tui::Theme& theme,
                           std::uint64_t frame, bool motion) {
  ChatDrawn drawn;
  tui::paint_screen(buf, theme);
  const long w = buf.area().width, h = buf.area().height;
  const long m = tui::screen_margin(static_cast<std::uint16_t>(w));

  // Header and rule.
  std::uint16_t x = tui::draw_text_clipped(buf, screen_u16(m - 1), 0, "t◎vrin", tui::theme_colour(theme, ColourKind::TextBold));
  x = tui::draw_text_clipped(buf, x, 0, " · chat", tui::theme_colour(theme, ColourKind::Muted));
  tui::draw_screen_header(buf, screen_u16(x + 2), screen_u16(w - m + 1), theme.day ? "day" : "night",
                          chat.place.kind == 1 ? std::optional(chat.place.name) : std::nullopt,
                          chat.spendable ? std::optional(tui::credits_short_text(*chat.spendable)) : std::nullopt, theme);
  tui::draw_rule_line(buf, 1, theme);

  // Columns.
  const bool wide = w >= 110, narrowest = w < 60;
  long tx, tw;
  if (wide) tx = m + 28, tw = w - 2 * m - 28;
  else if (!narrowest) tx = m + 12, tw = w - m - 27 + (w < 92 ? 14 : 0);
  else tx = m + 2, tw = std::max(0L, w - m - 3);
  tw = std::max(0L, tw);
  ChatLayout layout{static_cast<std::size_t>(tw), static_cast<std::size_t>(m), static_cast<std::size_t>(tx), wide, narrowest};

  // Lines.
  std::vector<ChatRow> lines;
  std::optional<std::size_t> figure_line;
  std::optional<std::pair<std::uint8_t, FigurePose>> figure;  // the last answer's computer and pose
  ChatRowsContext context;
  context.exchanges = chat.messages.size();
  context.toggled = &chat.folded;
  context.show_thinking = chat.show_thinking;
  context.default_cost_cap = chat.cost_cap;
  const auto blocks = tui::conversation_code_blocks(chat_answer_texts(chat));
  if (!blocks.empty()) context.newest_block = BlockKey{blocks.back().message, blocks.back().block};
  std::size_t counter = 0;
  for (std::size_t i = 0; i < chat.messages.size(); ++i) {
    if (i > 0) {
      lines.push_back(ChatRow{});
      lines.push_back(ChatRow{ChatRowKind::Divider, {}, {}, {}});
    }
    ChatExchangeRows ex = chat_exchange_rows(context, i, chat.messages[i], layout, frame, motion, counter);
    if (ex.figure_kind) {
      figure_line = lines.size() + ex.figure_row;
      figure.emplace(*ex.figure_kind, ex.figure_pose);
    }
    for (auto& r : ex.rows) lines.push_back(std::move(r));
  }
  if (chat.messages.empty())
    for (auto& l : screen_empty_lines(static_cast<std::size_t>(std::max(1L, tw))))
      lines.push_back(ChatRow{l.empty() ? ChatRowKind::Blank : ChatRowKind::Text, std::move(l), {}, {}});

  // Scrolling.
  const long v = std::max(0L, h - 7);
  const long n = static_cast<long>(lines.size());
  const long s = std::max(0L, n - v);
  const long first = chat.pinned && static_cast<long>(chat.scroll) <= s ? static_cast<long>(chat.scroll) : s;
  const long top = 2 + std::max(0L, v - n);
  drawn.first_shown = static_cast<std::size_t>(first);
  drawn.lines = lines.size();
  drawn.visible = static_cast<std::size_t>(v);
  const auto text_end = screen_u16(std::min(w, tx + tw));
  if (h > 7) {
    for (long i = first; i < n && i - first < v; ++i) {
      const ChatRow& row = lines[static_cast<std::size_t>(i)];
      const auto y = screen_u16(top + (i - first));
      if (!row.label.empty())
        screen_spans(buf, screen_u16(m), y, row.label, narrowest ? text_end : screen_u16(tx - 2), theme, false);
      switch (row.kind) {
        case ChatRowKind::Blank: break;
        case ChatRowKind::Divider: tui::draw_dashed_rule(buf, y, screen_u16(tx), text_end, theme); break;
        case ChatRowKind::Text: screen_spans(buf, screen_u16(tx), y, row.line, screen_u16(w), theme, false); break;
        case ChatRowKind::Label: screen_spans(buf, screen_u16(m), y, row.line, text_end, theme, false); break;
        case ChatRowKind::Band:
        case ChatRowKind::BandClick:
        case ChatRowKind::Header:
          tui::fill_input_span(buf, y, screen_u16(tx), text_end, theme);
          screen_spans(buf, screen_u16(tx + 1), y, row.line, screen_u16(std::max(0L, tx + tw - 1)), theme, true);
          if (row.block && row.kind != ChatRowKind::Band) drawn.code_targets.emplace_back(y, *row.block);
          break;
      }
    }
    // The answering computer's figure.
    if (figure && figure_line) {
      const long fl = static_cast<long>(*figure_line);
      long row = 2 + std::max(0L, v - n) + (fl - first);
      const bool above = fl < first;
      // The pose's number is the mood: answering is drawn moving (with motion),
      // done and stopped draw only the smiling face, the others stand still.
      const auto mood = static_cast<std::uint8_t>(figure->second);
      auto draw_figure = [&](long col, long at) {
        if (mood == 2 || mood == 3) {
          tui::sprite_face(buf, screen_u16(col), screen_u16(at), figure->first, theme);
          return;
        }
        const std::uint64_t f = mood == 0 && motion ? frame : 0;
        tui::sprite_draw_small(buf, screen_u16(col), screen_u16(at), figure->first, mood, f, theme, false);
      };
      if (wide && !above && h - 5 >= row + 7) draw_figure(m, row);
      else if (w > 91 && v > 7) draw_figure(w - 14, std::clamp(above ? 2L : row, 3L, std::max(3L, h - 12)));
    }
  }

  // The rule with what lies below.
  if (h >= 5) {
    const auto rule = screen_u16(h - 5);
    tui::draw_rule_line(buf, rule, theme);
    if (first < s) {
      const long below = s - first;
      const std::string note = fmt::format(" {} below · End goes to the newest ",
                                           below == 1 ? std::string("1 row") : digits_with_commas(static_cast<std::uint64_t>(below)) + " rows");
      tui::draw_text_clipped(buf, screen_u16(w - m - static_cast<long>(text_display_width(note))), rule, note,
                             tui::theme_colour(theme, ColourKind::Muted));
    }
  }
  // The typing line.
  if (h >= 4) {
    const auto y = screen_u16(h - 4);
    tui::fill_input_row(buf, y, theme);
    auto on_band = [&](ColourKind k) {
      tui::Style st = tui::theme_colour(theme, k);
      st.bg = tui::selection_colour(theme);
      return st;
    };
    std::uint16_t cx = tui::draw_text_clipped(buf, screen_u16(m), y, "› ", on_band(ColourKind::Muted));
    const long room = std::max(0L, w - 2 * m - 2);
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < chat.typed.size();) {
      starts.push_back(pos);
      decode_utf8_at(chat.typed, pos);
    }
    // Only the last `room` characters are drawn: none when there is no room.
    const std::string_view shown =
        static_cast<long>(starts.size()) <= room ? std::string_view(chat.typed)
        : room == 0                              ? std::string_view()
                                                 : std::string_view(chat.typed).substr(starts[starts.size() - static_cast<std::size_t>(room)]);
    cx = tui::draw_text_clipped(buf, cx, y, shown, on_band(ColourKind::Text));
    tui::draw_text_clipped(buf, cx, y, "▍", on_band(ColourKind::Bright));
  }
  // The cost line.
  if (h >= 3) {
    const auto y = screen_u16(h - 3);
    const auto end = screen_u16(w - m);
    auto piece = [&](std::uint16_t at, std::string_view text, ColourKind k) {
      std::size_t budget = at < end ? end - at : 0;
      return tui::draw_text_clipped(buf, at, y, tui::take_chars_within(text, budget), tui::theme_colour(theme, k));
    };
    if (chat.notice) {
      piece(screen_u16(m), *chat.notice, ColourKind::Muted);
    } else if (chat.place.kind == 0) {
      const std::string amount = format_micro_amount(chat.cost_cap) + " credits";
      std::uint16_t at = piece(screen_u16(m), "may cost up to ", ColourKind::Muted);
      at = piece(at, amount, ColourKind::Amber);
      at = piece(at, " · / commands", ColourKind::Muted);
      const std::string_view more = " · /group keeps it on your own computers, free";
      const long firsts = static_cast<long>(text_display_width("may cost up to ") + text_display_width(amount) +
                                            text_display_width(" · / commands"));
      // The first three pieces count by their display width, this last one by its length in bytes.
      if (w - m >= firsts + m + static_cast<long>(more.size())) piece(at, more, ColourKind::Muted);
    } else if (chat.place.kind == 1) {
      piece(screen_u16(m), "free, on your own computers; tovrin sees nothing · /group off for the public network",
            ColourKind::Muted);
    }
  }
  // The foot.
  if (h >= 1) {
    const auto y = screen_u16(h - 1);
    static constexpr std::string_view kLevels[] = {"low", "medium", "high"};
    const std::string foot = fmt::format("{} · {} · thinking: {}", place_label(chat_place_as_place(chat.place)),
                                         chat.model.value_or("no model yet"), kLevels[std::min<int>(chat.thinking, 2)]);
    tui::draw_text_clipped(buf, screen_u16(m), y, foot, tui::theme_colour(theme, ColourKind::Muted));
    const std::string_view hint =
        chat.answer_stoppable() ? "esc stops it · tab thinking" : "tab thinking · esc home · ctrl+c quit";
    if (w > 87 || w >= static_cast<long>(foot.size() + hint.size() + 6))
      tui::draw_text_clipped(buf, screen_u16(w - m - static_cast<long>(text_display_width(hint))), y, hint,
                             tui::theme_colour(theme, ColourKind::Muted));
  }
  return drawn;
}

}  // namespace tovrin::app::home
