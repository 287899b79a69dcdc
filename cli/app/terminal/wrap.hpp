// Wrapping the program's own lines for a terminal's standard error.
#pragma once

#include <string>

namespace tovrin::app {

/// Breaks every line wider than `width` columns at spaces; continuation lines are
/// indented past a leading face ("(x_x)  ") or a leading number and two spaces,
/// never more than half the width. Pure.
std::string wrap_lines(const std::string& text, size_t width);

/// `wrap_lines` at the terminal's width less one (at least 20) when standard error
/// is a terminal whose width can be read; otherwise the text unchanged.
std::string wrap_for_stderr(const std::string& text);

}  // namespace tovrin::app
