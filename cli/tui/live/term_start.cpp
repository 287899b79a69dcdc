// The full-screen start and its way out.
#include "cli/tui/live/term_start.hpp"

#include <chrono>
#include <exception>

#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

Status screen_full_start(const ScreenLoop& loop, ScreenNotes notes, bool quit_signals) {
  fatal_hooks_install();
  if (Status raw = raw_mode_enable(); !raw) {
    fatal_hooks_remove();
    return raw;
  }
  const ProbeResult probe = terminal_probe(std::chrono::milliseconds(250));
  // The theme keeps the first background found for the rest of the run.
  if (probe.background_known) reported_background_keep(probe.background_rgb);
  TerminalFlags& flags = terminal_flags();
  const bool push = probe.extended_keys_supported && !env_word_is_off("TOVRIN_EXTENDED_KEYS");
  flags.keyboard_flags_pushed.store(push);
  if (push) (void)terminal_write(kKeyboardFlagsPush);
  if (Status on = terminal_write(kModesOn); !on) {
    terminal_restore();
    fatal_hooks_remove();
    return on;
  }
  (void)title_save_sequence(notes);
  std::optional<std::string> parting;
  Status result;
  // What the loop throws is an internal fault. The caller catches it and ends
  // with it as an error, so no fatal-error hook runs: the terminal is given
  // back here as on every other way out, and then the exception goes on.
  std::exception_ptr thrown;
  try {
    TtyTerminal tty;
    result = tty.watch_signals(quit_signals);
    std::optional<InlineTerminal> term;
    if (result) {
      Result<InlineTerminal> made = InlineTerminal::create(tty, kLiveAreaStartHeight);
      if (made) term.emplace(std::move(*made));
      else result = std::unexpected(std::move(made).error());
    }
    if (term) {
      ScreenParts parts{*term, tty, probe, notes, parting};
      try {
        result = loop(parts);
      } catch (...) {
        thrown = std::current_exception();
        // A screen over the session may have been open: its mouse and its
        // alternate screen go first, so what follows lands on the session's.
        mouse_reporting_set(false);
        tty.write("\x1b[?1049l");
        (void)tty.flush();
      }
      live_area_leave(*term);
    }
    term.reset();
    (void)tty.flush();
  } catch (...) {
    if (!thrown) thrown = std::current_exception();
  }
  terminal_restore();
  if (notes.title_saved_here) {
    notes.title_saved_here = false;
    notes.last_title.reset();
    title_give_back();
  }
  progress_clear();
  fatal_hooks_remove();
  if (thrown) std::rethrow_exception(thrown);
  if (parting) (void)terminal_write(*parting + "\n");
  return result;
}

}  // namespace tovrin::tui
