// The friends' hours page and the full-screen showing of a page.
#include "cli/app/groups/hours_page.hpp"

#include <chrono>
#include <variant>

#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/draw/simple_page.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/live/term_start.hpp"

namespace tovrin::app::groups {

void friends_hours_draw(tui::Buffer& buf, const FriendsHoursView& view, const tui::Theme& theme) {
  using tui::ColourKind;
  const std::size_t content = tui::simple_page_content_width(buf.area().width);
  std::vector<tui::SpanLine> body;
  auto add = [&](std::vector<tui::SpanLine> lines) { body.insert(body.end(), lines.begin(), lines.end()); };
  if (view.owner && !view.rows.empty()) {
    add(tui::simple_page_paragraph(
        "Each friend may use this much of each of your computers' time, and has this much left today on this one:",
        ColourKind::Muted, content));
    body.emplace_back();
    std::vector<std::string> names;
    for (const auto& r : view.rows) names.push_back(r.name);
    const std::size_t column = tui::simple_page_name_column(names, content);
    for (const auto& r : view.rows) {
      add(tui::simple_page_row(r.name, r.hours, column, content));
      tui::SpanLine left;
      tui::line_push_span(left, std::string(column, ' '), ColourKind::Text);
      tui::line_push_span(left, r.left, ColourKind::Muted);
      add(tui::wrap_text(left, content, content, column));
    }
    body.emplace_back();
  } else if (view.owner) {
    add(tui::simple_page_paragraph("No friend has a computer in private group " + view.group +
                                       " yet: tovrin group invite " + view.group + " --friend NAME lets one in.",
                                   ColourKind::Text, content));
    body.emplace_back();
  } else {
    add(tui::simple_page_paragraph("Your hours on each of its owner's computers in private group " + view.group +
                                       ": " + view.yours.value_or("as its owner gives them") + ".",
                                   ColourKind::Text, content));
    body.emplace_back();
  }
  add(tui::simple_page_paragraph("A friend uses them only while a computer shares: while you're away from it (5 "
                                 "minutes, plugged in), or always if it's set to always on.",
                                 ColourKind::Muted, content));
  const std::string footer = view.owner ? "change them: tovrin group hours " + view.group +
                                              " NAME --hour 30m --day 6h · esc leaves"
                                        : std::string("esc leaves");
  tui::draw_simple_page(buf, " · friends' hours", "private group " + view.group + " · free", body, footer, theme);
}

Status page_full_screen_show(const std::function<void(tui::Buffer&, const tui::Theme&)>& draw) {
  // A page sends no notices; the title's and tmux's questions are the session's.
  const TerminalSignals signals = terminal_signals_from_env(process_env_reader());
  const tui::ScreenNotes notes = tui::set_terminal_title(static_cast<std::uint8_t>(NotifyStyle::Off),
                                                         signals.in_tmux, signals.title_allowed);
  return tui::screen_full_start([&](tui::ScreenParts& parts) -> Status {
    const tui::Theme theme = tui::terminal_theme();
    auto fill = [&]() -> Status {
      const tui::TermSize size = TOVRIN_TRY(parts.tty.size());
      return tui::live_area_recreate(parts.term, size.rows);
    };
    TOVRIN_TRY_STATUS(fill());
    TOVRIN_TRY_STATUS(parts.term.draw([&](tui::Buffer& buf) { draw(buf, theme); }));
    for (;;) {
      auto event = TOVRIN_TRY(parts.tty.read_event(std::chrono::milliseconds(1000)));
      if (!event) continue;
      if (std::holds_alternative<tui::QuitSignalEvent>(*event)) return {};
      if (std::holds_alternative<tui::ResizeEvent>(*event)) {
        TOVRIN_TRY_STATUS(fill());
        TOVRIN_TRY_STATUS(parts.term.draw([&](tui::Buffer& buf) { draw(buf, theme); }));
        continue;
      }
      if (const auto* key = std::get_if<tui::KeyEvent>(&*event)) {
        if (key->kind == tui::KeyKind::Release) continue;
        if (key->code == tui::KeyCode::Enter || key->code == tui::KeyCode::Esc) return {};
        if (key->code == tui::KeyCode::Char && (key->ch == 'q' || key->ch == 'Q') && key->mods == 0) return {};
        if (key->code == tui::KeyCode::Char && key->ch == 'c' && (key->mods & tui::kModCtrl)) return {};
      }
    }
  }, notes);
}

}  // namespace tovrin::app::groups
