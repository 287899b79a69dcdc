// The host screen: the mascot and the hosting state on the left, the earnings
// sections under them, the last day's moments beside them on a wide window or
// under them on a narrow one, and the keys on the foot line.
#include "cli/app/hosting/host_screen.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/sprite.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::app::hosting {
using tui::ColourKind;

namespace {

std::uint16_t host_screen_u16(long long v) {
  return static_cast<std::uint16_t>(std::clamp<long long>(v, 0, 0xFFFF));
}

void host_screen_text(tui::Buffer& buf, long long x, long long y, std::string_view text, ColourKind kind,
                      const tui::Theme& theme) {
  if (x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF) return;
  tui::draw_text_clipped(buf, std::uint16_t(x), std::uint16_t(y), text, tui::theme_colour(theme, kind));
}

// One wrapped line of spans from column x; returns nothing.
void host_screen_spans(tui::Buffer& buf, long long x, long long y, const tui::SpanLine& line,
                       const tui::Theme& theme) {
  for (const auto& span : line) {
    host_screen_text(buf, x, y, span.text, span.kind, theme);
    x += static_cast<long long>(text_display_width(span.text));
  }
}

tui::SpanLine host_section_line(const std::vector<HostSpan>& spans) {
  tui::SpanLine line;
  for (const auto& span : spans) line_push_span(line, span.text, span.kind);
  return line;
}

}  // namespace

HostScreenView host_screen_view_of(const HostView& view) {
  HostScreenView s;
  if (view.paused_by_you) {
    s.pause = view.paused_by_you->until_ms ? HostScreenPause::until_time : HostScreenPause::until_resumed;
    s.until_ms = view.paused_by_you->until_ms.value_or(0);
  }
  s.title = outside_line(view.name);
  s.status = view.line.text;
  s.jobs = view.line.jobs;
  s.since = view.line.since;
  s.mood = static_cast<std::uint8_t>(view.line.kind);
  s.moments = view.moments;
  s.serves_from = view.hours;
  s.hosting = view.hosting;
  s.at_login = view.service;
  s.species = static_cast<std::uint8_t>(view.species);
  s.sections = host_view_sections(view);
  return s;
}

std::vector<std::string> host_notes(const HostScreenView& view) {
  std::vector<std::string> notes;
  if (view.serves_from) notes.push_back(fmt::format("serves from {}", *view.serves_from));
  if (view.at_login) notes.emplace_back("starts at every login");
  if (view.pause == HostScreenPause::until_resumed) notes.emplace_back("paused by you until you resume");
  if (view.pause == HostScreenPause::until_time)
    notes.push_back(fmt::format("paused by you until {}", format_clock_time(view.until_ms)));
  return notes;
}

void draw_host_screen(tui::Buffer& buf, const HostScreenView& view, const tui::Theme& theme, std::uint64_t frame) {
  const long long W = buf.area().width, H = buf.area().height;
  const long long M = tui::screen_margin(buf.area().width);
  auto text = [&](long long x, long long y, std::string_view t, ColourKind kind) {
    host_screen_text(buf, x, y, t, kind, theme);
  };

  // 1. The header and its rule.
  tui::paint_screen(buf, theme);
  text(M - 1, 0, "t\u25CEvrin", ColourKind::TextBold);
  text(M - 1 + 6, 0, " \u00B7 host", ColourKind::Muted);
  const std::string name = tui::theme_name_text(theme);
  text(W - M + 1 - static_cast<long long>(text_display_width(name)), 0, name, ColourKind::Muted);
  tui::draw_rule_line(buf, 1, theme);

  // 2. Sizes.
  const bool wide = W >= 150 && H >= 36;
  const long long mascot = wide ? 26 : 13;
  const long long section_top = wide ? 18 : 11;
  const bool panel = W >= 140;
  const long long C = panel ? std::max(W / 2, 94LL) + 6 : 0;
  const long long left_end = panel ? C : W;

  // 3. The mascot.
  tui::sprite_draw_small(buf, host_screen_u16(M + 1), 3, std::min<std::uint8_t>(view.species, 2),
                         std::min<std::uint8_t>(view.mood, 4), frame, theme, wide);

  // 4–5. The text column and the title.
  const long long X = M + mascot + 4;
  const long long T = std::max(0LL, std::min(left_end - (mascot + M + 7), 90LL));
  const long long Y = wide ? 5 : 3;
  text(X, Y, view.title, ColourKind::TextBold);
  text(X + static_cast<long long>(text_display_width(view.title)), Y,
       fmt::format(" \u00B7 {} \u00B7 {}", host_species_words(view.species), host_mood_words(view.mood)),
       ColourKind::Muted);

  // 6. The status, less the mood's own word.
  std::string_view status = view.status;
  const std::string lead = fmt::format("{}: ", host_mood_words(view.mood));
  if (status.starts_with(lead)) status.remove_prefix(lead.size());
  const auto status_rows = tui::lay_out_rows(status, std::size_t(T), 2);
  long long last_row = Y;
  for (const auto& row : status_rows) text(X, ++last_row, row, ColourKind::Text);

  // 7. The notes.
  std::vector<std::string> notes = host_notes(view);
  if (view.since)
    notes.push_back(fmt::format("{} {} since {}", digits_with_commas(view.jobs), view.jobs == 1 ? "job" : "jobs",
                                *view.since));
  if (!notes.empty()) {
    std::string joined;
    for (const auto& note : notes) joined += (joined.empty() ? "" : " \u00B7 ") + note;
    const auto lines = tui::wrap_list_items({{joined, ColourKind::Muted}}, std::size_t(T), 0);
    long long row = last_row + 2;
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) host_screen_spans(buf, X, row++, lines[i], theme);
  }

  // 8–9. The sections.
  const long long S = panel ? std::min(C - (M + 16), 90LL) : std::max(0LL, W - 2 * M - 13);
  long long row = section_top;
  for (const auto& section : view.sections) {
    if (row >= H - 2) break;
    text(M, row, section.title, ColourKind::MutedBold);
    for (const auto& spans : section.lines) {
      for (const auto& line : tui::wrap_list_items(host_section_line(spans), std::size_t(std::max(0LL, S)), 0)) {
        if (row >= H - 2) break;
        host_screen_spans(buf, M + 13, row++, line, theme);
      }
    }
  }

  // 10. The moments.
  const long long label_row = panel ? 3 : row;
  const long long label_col = panel ? C : M;
  const long long first = panel ? 5 : row;
  const long long P = panel ? C + 9 : M + 13;
  if (label_row < H - 2) {
    text(label_col, label_row, "MOMENTS", ColourKind::MutedBold);
    if (view.moments.empty()) {
      text(P, first, "nothing yet in the last day", ColourKind::Muted);
    } else {
      long long room = (H - 2) - first;
      const std::size_t width = std::size_t(std::max(0LL, W - P - 9));
      std::vector<std::pair<const HostEventLine*, std::vector<std::string>>> taken;
      for (auto it = view.moments.rbegin(); it != view.moments.rend(); ++it) {
        auto rows = tui::lay_out_rows(host_event_words(it->event), width, 2);
        if (rows.empty()) rows.emplace_back();
        if (static_cast<long long>(rows.size()) > room) break;
        room -= static_cast<long long>(rows.size());
        taken.emplace_back(&*it, std::move(rows));
      }
      long long r = first;
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        text(P, r, format_clock_time(it->first->at_ms), ColourKind::Muted);
        for (const auto& words : it->second) text(P + 7, r++, words, ColourKind::Text);
      }
    }
  }

  // 11–12. The foot.
  if (H >= 2) tui::draw_rule_line(buf, host_screen_u16(H - 2), theme);
  if (view.notice) {
    const bool alert = view.notice->size() >= 8 && view.notice->starts_with("couldn't");
    text(M, H - 1, *view.notice, alert ? ColourKind::Alert : ColourKind::Muted);
  } else if (view.hosting) {
    text(M, H - 1, "p pause an hour \u00B7 r resume \u00B7 s stop hosting \u00B7 esc leave: it keeps serving",
         ColourKind::Muted);
  } else {
    text(M, H - 1, "esc leave \u00B7 tovrin host --gguf <model file> starts hosting", ColourKind::Muted);
  }
}

bool host_screen_same_news(const HostScreenView& shown, const HostScreenView& incoming) {
  if (shown.mood != incoming.mood || shown.status != incoming.status) return false;
  if (!shown.since && !incoming.since) return true;
  return shown.since && incoming.since && *shown.since == *incoming.since && shown.jobs == incoming.jobs;
}

void host_screen_take(HostScreenView& shown, HostScreenView incoming) {
  if (host_screen_same_news(shown, incoming)) incoming.notice = shown.notice;
  shown = std::move(incoming);
}

HostScreenKey host_screen_key_of(const tui::KeyEvent& key) {
  if (key.code == tui::KeyCode::Esc) return HostScreenKey::leave;
  if (key.code != tui::KeyCode::Char) return HostScreenKey::other;
  // Of the modifiers only Ctrl counts: Alt+p pauses as p does, Ctrl+p is no key here.
  const bool ctrl = (key.mods & tui::kModCtrl) != 0;
  if (key.ch == U'q') return HostScreenKey::leave;
  if (ctrl) return HostScreenKey::other;
  if (key.ch == U'p') return HostScreenKey::pause;
  if (key.ch == U'r') return HostScreenKey::resume;
  if (key.ch == U's') return HostScreenKey::stop;
  return HostScreenKey::other;
}

HostKeyOutcome host_screen_key(HostScreenView& view, bool& stop_armed, HostScreenKey key) {
  const bool armed = stop_armed;
  stop_armed = false;
  HostKeyOutcome out;
  switch (key) {
    case HostScreenKey::leave:
      view.notice.reset();
      out.leave = true;
      return out;
    case HostScreenKey::other:
      view.notice.reset();
      return out;
    case HostScreenKey::pause:
    case HostScreenKey::resume:
    case HostScreenKey::stop:
      break;
  }
  if (!view.hosting) {
    view.notice = "this computer isn't hosting: tovrin host --gguf <model file> starts it";
    return out;
  }
  if (key == HostScreenKey::pause) {
    out.act = HostScreenAct::pause_hour;
    view.notice = "paused for an hour, with the model kept loaded; r resumes";
  } else if (key == HostScreenKey::resume) {
    out.act = HostScreenAct::resume;
    view.notice = "your pause is lifted: it serves again while you're away";
  } else if (!armed) {
    stop_armed = true;
    view.notice = "s again stops hosting and frees the model; any other key keeps it";
  } else {
    out.act = HostScreenAct::stop;
    view.notice = "stopping: it tells tovrin' server, then frees the model";
  }
  return out;
}

}  // namespace tovrin::app::hosting
