// Wrapping the program's own lines for a terminal's standard error.
#pragma once

#include <string>

namespace tovrin::app {

/// The text wrapped by `tui::wrap_hanging` to the terminal's width when standard
/// error is a terminal whose width can be read and isn't 0; otherwise the text
/// unchanged.
std::string wrap_for_stderr(const std::string& text);

}  // namespace tovrin::app
