// Sequence diagrams read and drawn: participant boxes with their lifelines,
// then one band of rows per message, note or block frame, top to bottom.
#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

constexpr DiagramRefusal kNo = DiagramRefusal::unsupported;
constexpr std::size_t kMaxParticipants = 8;
constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxDepth = 4;

struct SeqParticipant {
  std::string name;
  std::string label;
  bool declared = false;
};

enum class SeqKind : std::uint8_t { message, block_start, else_branch, block_end, note };

struct SeqEvent {
  SeqKind kind = SeqKind::message;
  std::string text;
  std::size_t from = 0;  // sender, or a note's first participant
  std::size_t to = 0;    // receiver, or a note's last participant
  char32_t head = U'▶';
  bool dashed = false;
};

struct OpenBlock {
  std::string_view keyword;
  bool had_else = false;
};

struct SeqArrow {
  std::string_view text;
  bool dashed;
  char32_t head;
};
constexpr std::array<SeqArrow, 6> kArrows{{
    {"-->>", true, U'▶'},
    {"->>", false, U'▶'},
    {"-->", true, U'┄'},
    {"->", false, U'─'},
    {"--x", true, U'x'},
    {"-x", false, U'x'},
}};

struct Reading {
  std::vector<SeqParticipant> participants;
  std::vector<SeqEvent> events;
  std::vector<OpenBlock> open;
};

Drawn<std::size_t> participant_index(std::vector<SeqParticipant>& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return i;
  if (list.size() >= kMaxParticipants) return std::unexpected(DiagramRefusal::too_large);
  list.push_back({std::string(name), std::string(name), false});
  return list.size() - 1;
}

Drawn<std::size_t> take_participant(std::string_view& cursor, Reading& r) {
  const auto id = take_identifier(cursor);
  if (!id) return std::unexpected(kNo);
  return participant_index(r.participants, *id);
}

Checked add_event(Reading& r, SeqEvent event) {
  if (r.events.size() >= kMaxEvents) return std::unexpected(DiagramRefusal::too_large);
  r.events.push_back(std::move(event));
  return {};
}

Drawn<std::string> checked(std::string_view text) {
  if (auto ok = diagram_text_check(text); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

// The text after a ':' that must come next, trimmed and checked.
Drawn<std::string> colon_text(std::string_view cursor) {
  cursor = trim_white_space_start(cursor);
  if (!cursor.starts_with(':')) return std::unexpected(kNo);
  return checked(trim_white_space(cursor.substr(1)));
}

Checked read_declaration(std::string_view s, bool actor, Reading& r) {
  std::string_view cursor = s.substr(actor ? 6 : 12);
  const auto name = take_identifier(cursor);
  if (!name) return std::unexpected(kNo);
  // The label is read before the participant is looked up: a bad label is refused
  // as such even when a ninth participant would be too many.
  const std::string_view rest = trim_white_space_start(cursor);
  std::string label(*name);
  if (rest.starts_with("as ")) {
    auto text = checked(rest.substr(3));
    if (!text) return std::unexpected(text.error());
    label = std::move(*text);
  } else if (!rest.empty()) {
    return std::unexpected(kNo);
  }
  auto index = participant_index(r.participants, *name);
  if (!index) return std::unexpected(index.error());
  SeqParticipant& p = r.participants[*index];
  if (p.declared) return std::unexpected(kNo);
  p.label = actor ? label + " (actor)" : label;
  p.declared = true;
  return {};
}

Checked read_seq_statement(std::string_view s, Reading& r) {
  if (s.starts_with("participant ")) return read_declaration(s, false, r);
  if (s.starts_with("actor ")) return read_declaration(s, true, r);
  if (s == "end") {
    if (r.open.empty()) return std::unexpected(kNo);
    r.open.pop_back();
    return add_event(r, {SeqKind::block_end, {}});
  }
  if (s.starts_with("else ")) {
    if (r.open.empty() || r.open.back().keyword != "alt" || r.open.back().had_else) return std::unexpected(kNo);
    r.open.back().had_else = true;
    auto text = checked(s.substr(5));
    if (!text) return std::unexpected(text.error());
    return add_event(r, {SeqKind::else_branch, "else " + *text});
  }
  const std::size_t space = s.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view word = s.substr(0, space);
    for (std::string_view keyword : {"alt", "opt", "loop", "break", "critical"}) {
      if (word != keyword) continue;
      auto text = checked(s.substr(space + 1));
      if (!text) return std::unexpected(text.error());
      if (r.open.size() >= kMaxDepth) return std::unexpected(DiagramRefusal::too_large);
      r.open.push_back({keyword, false});
      return add_event(r, {SeqKind::block_start, std::string(keyword) + " " + *text});
    }
  }
  if (s.starts_with("Note over ") || s.starts_with("note over ")) {
    std::string_view cursor = s.substr(10);
    auto a = take_participant(cursor, r);
    if (!a) return std::unexpected(a.error());
    std::size_t b = *a;
    cursor = trim_white_space_start(cursor);
    if (cursor.starts_with(',')) {
      cursor.remove_prefix(1);
      auto second = take_participant(cursor, r);
      if (!second) return std::unexpected(second.error());
      b = *second;
    }
    auto text = colon_text(cursor);
    if (!text) return std::unexpected(text.error());
    return add_event(r, {SeqKind::note, std::move(*text), std::min(*a, b), std::max(*a, b)});
  }
  std::string_view cursor = s;
  auto from = take_participant(cursor, r);
  if (!from) return std::unexpected(from.error());
  cursor = trim_white_space_start(cursor);
  const SeqArrow* arrow = nullptr;
  for (const SeqArrow& candidate : kArrows)
    if (cursor.starts_with(candidate.text)) {
      arrow = &candidate;
      break;
    }
  if (!arrow) return std::unexpected(kNo);
  cursor.remove_prefix(arrow->text.size());
  auto to = take_participant(cursor, r);
  if (!to) return std::unexpected(to.error());
  auto text = colon_text(cursor);
  if (!text) return std::unexpected(text.error());
  return add_event(r, {SeqKind::message, std::move(*text), *from, *to, arrow->head, arrow->dashed});
}

struct SeqLayout {
  std::size_t label_width = 0;
  std::size_t half_box = 0;
  std::size_t spacing = 0;
  std::size_t width = 0;  // W
  std::size_t x(std::size_t i) const { return half_box + 10 + i * spacing; }
};

void set(std::vector<DiagramCell>& row, std::size_t column, char32_t ch, CellKind kind) {
  if (column < row.size()) row[column] = {ch, kind};
}

struct SeqDrawer {
  const SeqLayout& l;
  const std::vector<SeqParticipant>& participants;
  DiagramGrid grid;
  std::size_t depth = 0;

  std::size_t event_rows(std::size_t count) {
    const std::size_t r = grid.rows.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::vector<DiagramCell> row(l.width);
      for (std::size_t i = 0; i < participants.size(); ++i) set(row, l.x(i), U'│', CellKind::line);
      for (std::size_t k = 0; k < depth; ++k) {
        set(row, 2 * k, U'│', CellKind::frame);
        set(row, l.width - 1 - 2 * k, U'│', CellKind::frame);
      }
      grid.rows.push_back(std::move(row));
    }
    return r;
  }

  void frame_line(std::size_t r, std::size_t d, char32_t left, char32_t right) {
    auto& row = grid.rows[r];
    const std::size_t a = 2 * d - 2, b = l.width - 2 * d + 1;
    for (std::size_t c = a; c <= b; ++c) set(row, c, U'─', CellKind::frame);
    set(row, a, left, CellKind::frame);
    set(row, b, right, CellKind::frame);
  }

  void frame_sides(std::size_t r, std::size_t d, char32_t ch) {
    for (std::size_t k = r + 1; k <= r + 2; ++k) {
      set(grid.rows[k], 2 * d - 2, ch, CellKind::frame);
      set(grid.rows[k], l.width - 2 * d + 1, ch, CellKind::frame);
    }
  }

  void header() {
    for (std::size_t n = 0; n < 3; ++n) grid.rows.emplace_back(l.width);
    for (std::size_t i = 0; i < participants.size(); ++i) {
      const std::size_t left = l.x(i) - l.half_box, right = left + l.label_width + 3;
      for (std::size_t c = left; c <= right; ++c) {
        set(grid.rows[0], c, U'─', CellKind::frame);
        set(grid.rows[2], c, U'─', CellKind::frame);
      }
      set(grid.rows[0], left, U'┌', CellKind::frame);
      set(grid.rows[0], right, U'┐', CellKind::frame);
      set(grid.rows[2], left, U'└', CellKind::frame);
      set(grid.rows[2], right, U'┘', CellKind::frame);
      set(grid.rows[1], left, U'│', CellKind::frame);
      set(grid.rows[1], right, U'│', CellKind::frame);
      (void)put_text(grid.rows[1], left + 2, participants[i].label);
    }
  }

  void note(const SeqEvent& e) {
    const std::string shown = "Note: " + e.text;
    const std::size_t r = event_rows(3);
    const std::size_t a = l.x(e.from), b = std::max(l.x(e.to), a + text_display_width(shown) + 3);
    for (std::size_t c = a; c <= b; ++c) {
      set(grid.rows[r], c, U'─', CellKind::frame);
      set(grid.rows[r + 2], c, U'─', CellKind::frame);
      set(grid.rows[r + 1], c, U' ', CellKind::frame);
    }
    set(grid.rows[r], a, U'┌', CellKind::frame);
    set(grid.rows[r], b, U'┐', CellKind::frame);
    set(grid.rows[r + 2], a, U'└', CellKind::frame);
    set(grid.rows[r + 2], b, U'┘', CellKind::frame);
    set(grid.rows[r + 1], a, U'│', CellKind::frame);
    set(grid.rows[r + 1], b, U'│', CellKind::frame);
    (void)put_text(grid.rows[r + 1], a + 2, shown);
  }

  void message(const SeqEvent& e) {
    const std::size_t xs = l.x(e.from), xt = l.x(e.to);
    const char32_t run = e.dashed ? U'┄' : U'─';
    const char32_t head = e.head == U'▶' && xs >= xt ? U'◀' : e.head;
    const std::size_t r = event_rows(e.from == e.to ? 4 : 3);
    (void)put_text(grid.rows[r], std::min(xs, xt) + 2, e.text);
    auto& arrow = grid.rows[r + 1];
    if (e.from != e.to) {
      for (std::size_t c = std::min(xs, xt); c <= std::max(xs, xt); ++c) set(arrow, c, run, CellKind::line);
      for (std::size_t i = 0; i < participants.size(); ++i)
        if (l.x(i) > std::min(xs, xt) && l.x(i) < std::max(xs, xt)) set(arrow, l.x(i), U'┼', CellKind::line);
      set(arrow, xs, xs < xt ? U'├' : U'┤', CellKind::line);
      set(arrow, xt, head, CellKind::line);
      return;
    }
    for (std::size_t c = xs; c < xs + 4; ++c) {
      set(arrow, c, run, CellKind::line);
      set(grid.rows[r + 2], c, run, CellKind::line);
    }
    set(arrow, xs, U'├', CellKind::line);
    set(arrow, xs + 4, U'┐', CellKind::line);
    set(grid.rows[r + 2], xs + 4, U'┘', CellKind::line);
    set(grid.rows[r + 2], xs, head, CellKind::line);
  }

  void event(const SeqEvent& e) {
    switch (e.kind) {
      case SeqKind::block_start: {
        const std::size_t r = event_rows(3);
        ++depth;
        frame_line(r, depth, U'┌', U'┐');
        frame_sides(r, depth, U'│');
        (void)put_text(grid.rows[r], 2 * depth, e.text);
        break;
      }
      case SeqKind::else_branch: {
        const std::size_t r = event_rows(3);
        frame_line(r, depth, U'├', U'┤');
        frame_sides(r, depth, U'│');
        (void)put_text(grid.rows[r], 2 * depth, e.text);
        break;
      }
      case SeqKind::block_end: {
        const std::size_t r = event_rows(3);
        frame_line(r, depth, U'└', U'┘');
        frame_sides(r, depth, U' ');
        --depth;
        break;
      }
      case SeqKind::note: note(e); break;
      case SeqKind::message: message(e); break;
    }
  }
};

std::size_t event_text_width(const SeqEvent& e) {
  switch (e.kind) {
    case SeqKind::block_end: return 0;
    case SeqKind::note: return text_display_width(e.text) + 6;
    default: return text_display_width(e.text);
  }
}

}  // namespace

Drawn<std::vector<DiagramLine>> draw_sequence(const std::vector<std::string_view>& statements, std::size_t width) {
  Reading r;
  for (std::string_view s : statements)
    if (auto ok = read_seq_statement(s, r); !ok) return std::unexpected(ok.error());
  if (!r.open.empty() || r.participants.empty()) return std::unexpected(kNo);

  SeqLayout l;
  std::size_t event_width = 0;
  for (const SeqParticipant& p : r.participants) l.label_width = std::max(l.label_width, text_display_width(p.label));
  for (const SeqEvent& e : r.events) event_width = std::max(event_width, event_text_width(e));
  l.half_box = (l.label_width + 4) / 2;
  l.spacing = std::max(l.label_width + 6, event_width + 4);
  const std::size_t last = l.x(r.participants.size() - 1);
  l.width = std::max(l.label_width + last + 14 - l.half_box, event_width + last + 14);  // last ≥ half_box
  if (l.width * (4 * r.events.size() + 3) > kMaxCells) return std::unexpected(DiagramRefusal::too_large);

  SeqDrawer drawer{l, r.participants, make_grid(0, l.width, false)};
  drawer.header();
  for (const SeqEvent& e : r.events) drawer.event(e);
  for (const auto& row : drawer.grid.rows)
    for (std::size_t c = width; c < row.size(); ++c)
      if (row[c].ch != U' ') return std::unexpected(DiagramRefusal::too_wide);  // the second half of a wide character too
  return grid_lines(drawer.grid);
}

}  // namespace tovrin::tui::mermaid
