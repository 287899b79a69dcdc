// The tree view on the real terminal: the alternate screen, the mouse, the
// passes of reload, draw and one event, and the terminal given back.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui {

/// Runs the view on standard input and output (the terminal already in raw
/// mode and on the screen the caller keeps) until an action ends it:
/// `on_action` gets every action but `Stay` and answers whether the view
/// ends. Waits up to `wait` for each event; SIGTERM and SIGHUP end it too.
/// Blocking; the screen thread.
Status tree_view_passes(TreeView& view, const Theme& theme, std::chrono::milliseconds wait,
                        const std::function<bool(const TreeAction&)>& on_action);

/// `tovrin tree` on a terminal: raw mode, the alternate screen and the mouse
/// on, the view (of a project with no live task), each pass every 500 ms; q,
/// Esc or Ctrl+C end it, and the rules open in the person's editor from it.
/// The terminal is given back on every way out. Drawn in the person's
/// `colours` (the terminal's background asked for with their own). Blocking.
Status tree_view_loop(TreeView& view);

}  // namespace tovrin::tui
