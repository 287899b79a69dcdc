// The passes of the tree view on the terminal, and the tree command's own
// full screen around them.
#include "cli/tui/tree/tree_loop.hpp"

#include "base/text.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/term_probe.hpp"

namespace tovrin::tui {

Status tree_view_passes(TreeView& view, const Theme& theme, std::chrono::milliseconds wait,
                        const std::function<bool(const TreeAction&)>& on_action) {
  TtyTerminal tty(0, 1);
  TOVRIN_TRY_STATUS(tty.watch_signals(true));
  auto size = terminal_size(1);
  if (!size) return std::unexpected(std::move(size).error());
  std::optional<Buffer> last;
  for (;;) {
    tree_view_reload_if_changed(view);
    if (std::exchange(view.redraw_all, false)) {
      last.reset();
      tty.write("\x1b[2J");
    }
    Buffer buf(Rect{0, 0, size->columns, size->rows});
    tree_view_draw(view, buf, theme);
    tty.write(buffer_diff(last ? &*last : nullptr, buf, 0));
    TOVRIN_TRY_STATUS(tty.flush());
    last = std::move(buf);
    auto event = tty.read_event(wait);
    if (!event) return std::unexpected(std::move(event).error());
    if (!*event) continue;
    TreeAction action;
    if (const auto* key = std::get_if<KeyEvent>(&**event)) {
      if (key->kind != KeyKind::Press) continue;
      action = tree_view_key(view, *key);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&**event)) {
      action = tree_view_mouse(view, *mouse);
    } else if (std::holds_alternative<ResizeEvent>(**event)) {
      auto now = terminal_size(1);
      if (!now) return std::unexpected(std::move(now).error());
      size = now;
      last.reset();
      tty.write("\x1b[2J");
      continue;
    } else if (std::holds_alternative<QuitSignalEvent>(**event)) {
      return Status{};
    } else {
      continue;
    }
    if (action.kind != TreeActionKind::Stay && on_action(action)) return Status{};
  }
}

namespace {

// The editor on the rules file, with the terminal given back while it runs;
// the project surveyed again after.
void tree_command_rules_edit(TreeView& view) {
  const std::filesystem::path path = session_rules_file_names(view.project.folder);
  mouse_reporting_set(false);
  (void)terminal_write("\x1b[?25h\x1b[?1049l");
  raw_mode_disable();
  const Status edited = editor_run_on(path);
  const Status raw = raw_mode_enable();
  (void)terminal_write("\x1b[?1049h\x1b[?25l\x1b[2J");
  mouse_reporting_set(true);
  view.redraw_all = true;
  if (!raw) {
    view.notice = raw.error().text();
    return;
  }
  // The rules as they are now, whatever the editor did. The tree command has
  // no stop to give: Ctrl+C is a key here, read only between passes, and no
  // signal is listened for, so each git question ends at its own limit.
  tree_view_project_refresh(view, rules_files_survey(view.project.folder, {}, view.project.home));
  view.notice = edited ? std::string("the rules are saved; the next task reads them")
                       : "the editor didn't open: " + outside_line(edited.error().text());
}

}  // namespace

Status tree_view_loop(TreeView& view) {
  const Theme theme = TOVRIN_TRY(full_screen_terminal_enter());
  mouse_reporting_set(true);
  Status done;
  // A fault thrown in the view becomes the command's error on the way up, so
  // no fatal-error hook runs: the terminal is given back here first.
  try {
    done = tree_view_passes(view, theme, std::chrono::milliseconds(500), [&](const TreeAction& action) {
      if (action.kind == TreeActionKind::Close) return true;
      // The rules in the person's editor, the screen left while it runs; the
      // other actions are the live session's.
      if (action.kind == TreeActionKind::EditRules) tree_command_rules_edit(view);
      return false;
    });
  } catch (...) {
    full_screen_terminal_leave();
    throw;
  }
  full_screen_terminal_leave();
  return done;
}

}  // namespace tovrin::tui
