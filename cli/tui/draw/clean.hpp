// Cleaning text that comes from outside the program before it reaches the
// terminal: the one cleaner lives in base (the agent cleans plugins' words and
// output with it too); the screens name it here.
#pragma once

#include "base/terminal_clean.hpp"

namespace tovrin::tui {

using tovrin::output_tail_lines;
using tovrin::strip_terminal_controls;

}  // namespace tovrin::tui
