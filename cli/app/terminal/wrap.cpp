// Wrapping the program's own lines for a terminal's standard error, with the
// one hanging wrapper every plain message uses.
#include "cli/app/terminal/wrap.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/tui/draw/text.hpp"

namespace tovrin::app {

std::string wrap_for_stderr(const std::string& text) {
  if (!isatty(2)) return text;
  winsize ws{};
  if (ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return text;
  return tui::wrap_hanging(text, ws.ws_col);
}

}  // namespace tovrin::app
