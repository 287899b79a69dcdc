// The hidden-character finder, as the session names it: the terminal layer's
// (cli/tui/draw/hidden_spans.hpp), which the HTML export uses as well.
#pragma once

#include "cli/tui/draw/hidden_spans.hpp"

namespace tovrin::tui::rozadu {

using tui::HiddenSpan;
using tui::hidden_char_label;
using tui::hidden_char_spans;
using tui::reveal_hidden_chars;

}  // namespace tovrin::tui::rozadu
