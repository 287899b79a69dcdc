// The home application on the real terminal: raw mode and the alternate
// screen, the background probe and colour, the mouse, the fatal-error hooks;
// the loop's passes; and every way out giving the terminal back.
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "cli/app/home/home_loop.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/term/term_frame.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/term_probe.hpp"

namespace tovrin::app::home {
namespace {

using namespace std::chrono_literals;

// Whether the terminal was asked for its background yet: once per process,
// its answer kept as the drawing layer's reported background.
bool& home_background_probed() {
  static bool probed = false;
  return probed;
}

std::optional<std::uint32_t> home_probe_background() {
  const auto reply = tui::probe_exchange(tui::kProbeBackgroundQuery, 150ms);
  if (!reply) return std::nullopt;
  return tui::parse_background_reply(*reply);
}

bool home_close_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(x - y) > 3) return false;
  }
  return true;
}

void home_write(std::string_view bytes) { (void)tui::terminal_write(bytes); }

// Puts the terminal back: the mouse off and the terminal's own background
// first, while raw mode still keeps a late mouse report off the screen, then
// the normal screen, the cursor shown and raw mode left.
void home_give_back() {
  tui::full_screen_give_back();
  home_write("\x1b[?25h");
  tui::raw_mode_disable();
}

Result<HomeOutcome> home_loop(HomeLoop& loop) {
  tui::TtyTerminal tty(0, 1);
  TOVRIN_TRY_STATUS(tty.watch_signals(true));
  std::optional<tui::Buffer> last;
  auto size = tui::terminal_size(1);
  if (!size) return std::unexpected(std::move(size).error());
  for (;;) {
    loop.drain();
    loop.advance(std::chrono::steady_clock::now());
    if (loop.st.ending) return *loop.st.ending;
    if (loop.st.dirty) {
      const tui::Theme theme = tui::terminal_theme();
      if (const std::optional<std::string> bytes = loop.background_write(theme)) home_write(*bytes);
      tui::Buffer buf(tui::Rect{0, 0, size->columns, size->rows});
      loop.draw(buf, theme);
      tty.write(tui::buffer_diff(last ? &*last : nullptr, buf, 0));
      TOVRIN_TRY_STATUS(tty.flush());
      last = std::move(buf);
      loop.drawn();
    }
    // What the person just did comes back through the inbox (a copy's toast)
    // and ends the wait, so it is drawn at once.
    auto event = tty.read_event(loop.wait_limit(), loop.launch.inbox->wake_fd());
    if (!event) return std::unexpected(std::move(event).error());
    if (!*event) continue;
    if (std::holds_alternative<tui::ResizeEvent>(**event)) {
      auto now = tui::terminal_size(1);
      if (!now) return std::unexpected(std::move(now).error());
      size = now;
      last.reset();
      tty.write("\x1b[2J");
    }
    loop.handle(**event);
    if (loop.st.ending) return *loop.st.ending;
  }
}

}  // namespace

Result<HomeOutcome> home_app_run(HomeLaunch launch) {
  TOVRIN_TRY_STATUS(tui::raw_mode_enable());
  tui::fatal_hooks_install();
  tui::terminal_flags().full_screen_on.store(true);
  home_write("\x1b[?1049h\x1b[?25l\x1b[2J");
  if (!home_background_probed()) {
    tui::reported_background_keep(home_probe_background());
    home_background_probed() = true;
  }
  // A theme that paints its own background asks the terminal to take it as
  // its default; only a terminal that then reports it counts as having taken it.
  const tui::Theme first = tui::terminal_theme();
  std::optional<std::uint32_t> set_at_start;
  if (first.own_background && !tui::background_confirmed()) {
    const std::uint32_t colour = home_page_colour(first);
    terminal_background_set(true, colour);
    set_at_start = colour;
    const auto again = home_probe_background();
    tui::background_confirmed_set(again && home_close_colour(*again, colour));
  }
  tui::mouse_reporting_set(true);
  HomeLoop loop(std::move(launch), tui::motion_allowed());
  // The first drawing writes the colour again only when it differs from this one.
  loop.st.background_set = set_at_start;
  // A fault thrown in the loop becomes the command's error on the way up, so no
  // fatal-error hook runs: the terminal is given back here first.
  std::optional<Result<HomeOutcome>> done;
  try {
    done.emplace(home_loop(loop));
  } catch (...) {
    loop.launch.inbox->close();
    home_give_back();
    throw;
  }
  // The screen has gone: the tasks that feed it hear so at their next post.
  loop.launch.inbox->close();
  home_give_back();
  return std::move(*done);
}

}  // namespace tovrin::app::home
