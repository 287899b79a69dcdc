// The terminal layer of a full-screen session: raw mode and its restore, the
// modes a session turns on (keyboard enhancement, bracketed paste, focus
// reports, the saved window title, progress reports, mouse reporting), the
// switches read from the environment, and the restore that runs on every way
// out, a fatal signal or std::terminate included. No curses: the session keeps
// the normal screen and its scrollback.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::tui {

// --- Sequences ------------------------------------------------------------

inline constexpr std::string_view kKeyboardFlagsPush = "\x1b[>1u";  // only "disambiguate escape codes"
inline constexpr std::string_view kKeyboardFlagsPop = "\x1b[<1u";
inline constexpr std::string_view kModesOn = "\x1b[?2004h\x1b[?1004h";  // bracketed paste, focus reports
inline constexpr std::string_view kModesOff = "\x1b[?2004l\x1b[?1004l\x1b[?25h";
inline constexpr std::string_view kTitleSave = "\x1b[22;0t";
inline constexpr std::string_view kTitleGiveBack = "\x1b]0;\x07\x1b[23;0t";
inline constexpr std::string_view kProgressBusy = "\x1b]9;4;3;0\x07";
inline constexpr std::string_view kProgressNone = "\x1b]9;4;0;0\x07";
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";

// --- Environment switches ---------------------------------------------------

/// True when the variable is set to exactly three characters reading "off" in
/// any ASCII case, untrimmed. Unset, not UTF-8 or anything else: false.
bool env_word_is_off(const char* name);
/// True when the variable, trimmed of white space, reads "off" in any ASCII case.
bool env_word_is_off_trimmed(const char* name);
/// False exactly when TOVRIN_MOTION is "off".
bool motion_allowed();

struct ProgressSettings {
  bool supported = false;
  bool in_tmux = false;
};
/// Whether the terminal shows progress reports, and whether they go through tmux.
ProgressSettings progress_settings();
/// TOVRIN_PROGRESS ("on"/"off", trimmed), then the terminal's own words.
bool progress_supported();
/// Whether `version` is at least major.minor.patch; an unset version or one of
/// fewer than two numeric parts fails. Pure.
bool version_at_least(const std::optional<std::string>& version, unsigned major, unsigned minor, unsigned patch);
/// The text that shows one progress payload: unchanged, or tmux's pass-through
/// form with every ESC doubled. Pure.
std::string terminal_progress_report(std::string_view payload, bool in_tmux);
/// A QR code's line painted dark on light, in true colour or 256 colours. Pure.
std::string qr_line_paint(std::string_view line, bool use_256);

// --- Process-wide flags -----------------------------------------------------

/// What the exit path and the fatal-error clean-up must undo. Any thread reads
/// them; the clean-up takes them with atomic swaps.
struct TerminalFlags {
  std::atomic<bool> keyboard_flags_pushed{false};
  std::atomic<bool> title_saved{false};
  std::atomic<bool> progress_shown{false};
  std::atomic<bool> progress_in_tmux{false};
  // A full-screen application on the alternate screen with the mouse on and
  // the terminal's background set: all three are undone on every way out.
  std::atomic<bool> full_screen_on{false};
};
TerminalFlags& terminal_flags();

// --- Writing ----------------------------------------------------------------

/// Writes all of `bytes` to a descriptor with write(2), retrying on EINTR.
Status fd_write_all(int fd, std::string_view bytes);
/// Writes to standard output; errors are returned.
Status terminal_write(std::string_view bytes);

// --- Raw mode and restore ---------------------------------------------------

/// Puts the terminal on standard input into raw mode. The first call keeps the
/// modes it found, which every restore puts back.
Status raw_mode_enable();
/// Puts back the modes kept by the first `raw_mode_enable`; nothing when raw
/// mode was never enabled. Errors are ignored.
void raw_mode_disable();
/// Gives every terminal mode back: cooked mode, keyboard flags popped when they
/// were pushed, bracketed paste and focus reports off, the cursor shown. Never
/// fails.
void terminal_restore();
/// Writes the keyboard push sequence again when the flags were pushed at start
/// (after a resume or a child program); the terminal's error when it can't be written.
Status keyboard_flags_push_again();
/// Raw mode, bracketed paste and focus reports on, keyboard flags again: after
/// the editor and after coming back from Ctrl+Z. The caller redraws.
Status terminal_modes_reenter();
/// Turns mouse reporting on or off, unless TOVRIN_MOUSE is "off". Errors ignored.
void mouse_reporting_set(bool on);
/// Leaves a full-screen application's terminal when one is on (the flag is
/// taken): mouse reporting off, the terminal's own background back
/// ("\e]111\a"), so no later theme counts on the terminal's default
/// background (`background_confirmed` cleared), the alternate screen left.
/// write(2) only. Never fails.
void full_screen_give_back() noexcept;

/// Gives back the window title saved on the terminal's title stack, when one was
/// saved (the flag is taken). Errors ignored.
void title_give_back();
/// Clears a progress report that shows (the flag is taken). Errors ignored.
void progress_clear();

// --- Every way out ----------------------------------------------------------

/// What runs when the program stops on a fatal error: `terminal_restore`, the
/// title given back, the progress report cleared, with write(2) and tcsetattr
/// only, so it is safe in a signal handler; it runs at most once until
/// `fatal_cleanup_rearm`.
void fatal_error_cleanup_hook() noexcept;
void fatal_cleanup_rearm();

/// Installs the fatal-error hooks: a std::terminate handler and handlers of
/// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that run `fatal_error_cleanup_hook`
/// and then hand over to what they replaced (the terminate handler calls the old
/// one; a signal handler puts the old action back and raises the signal again).
/// Installing twice keeps the first replaced hooks.
void fatal_hooks_install();
/// Puts back the hooks that `fatal_hooks_install` replaced.
void fatal_hooks_remove();

}  // namespace tovrin::tui
