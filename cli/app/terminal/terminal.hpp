// What a command asks of the person's terminal: the colour scheme, whether to
// colour at all, desktop notifications, whether the window title may be set, and
// one line typed as an answer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app {

/// The colour scheme a command draws in: the drawing's own theme modes.
using ColourScheme = tui::ThemeMode;
/// How a desktop notification is asked for; its code is the style the
/// session's `notification_escape` (cli/tui) makes the bytes in.
enum class NotifyStyle { Osc9 = 0, Osc777 = 1, Off = 2 };

/// Maps a variable's name to its value; nothing when unset or not valid text.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
/// The process environment as an EnvReader.
EnvReader process_env_reader();

/// "clock", "night"/"cyanotype", "day"/"whiteprint", "terminal", trimmed and
/// without regard to ASCII case; anything else gives nothing. Pure. (The
/// drawing's reader: the session's /colours reads the same words.)
using tui::parse_colours_word;
/// The canonical word of a scheme: clock, night, day or terminal.
std::string_view colours_word(ColourScheme scheme);

/// Stores the process-wide colours choice. An atomic cell: any thread.
void set_colours_choice(ColourScheme scheme);
/// The chosen scheme, or nothing while none was chosen (drawn as Clock).
std::optional<ColourScheme> colours_choice();

/// Sets the colours choice from TOVRIN_VIEW when it is set and valid text
/// (an unknown word there changes nothing and does not fall back), else from
/// the view setting. Never fails. Blocking (reads the settings).
void view_colours_choice(const std::filesystem::path& home);

/// True when not plain, writing to a terminal, TERM is not exactly "dumb" and
/// NO_COLOR is unset or empty.
bool colours_allowed(bool plain, bool to_terminal);

/// How the terminal is asked for a desktop notification. Pure given `env`.
NotifyStyle terminal_notify_style(const EnvReader& env);

/// The full-screen session's title and notification state.
struct TerminalSignals {
  NotifyStyle notify_style = NotifyStyle::Off;
  bool in_tmux = false;
  bool title_allowed = true;
  std::optional<std::string> title_written;
  bool title_pushed = false;
  std::optional<bool> focused;
  bool noted_while_away = false;
};
/// TerminalSignals with its three environment fields filled. Pure given `env`.
TerminalSignals terminal_signals_from_env(const EnvReader& env);

/// One line typed at the terminal: seven blanks and `prompt` go to standard error
/// (no line end, flushed), one line is read from standard input and given trimmed.
/// "no terminal to ask in: {no_terminal}" when standard input isn't a terminal; a
/// failed write or read is the error. Blocking: call it on the blocking pool.
Result<std::string> ask_line_if_terminal(std::string_view prompt, std::string_view no_terminal);

/// One line of standard input, its line end removed; nothing when the input ends before
/// any character of it. Read through C's `stdin`, whose buffer the other readers of
/// standard input share. A failed read is the error. Blocking.
Result<std::optional<std::string>> read_stdin_line();

/// The rest of standard input, through `stdin`. A failed read is the error. Blocking.
Result<std::string> read_stdin_all();

/// What standard output is given of `text`: to a terminal, DEL and the C1
/// controls as JSON's \u escapes. Plain text from outside has lost them before
/// it comes here; a JSON answer (`--json`) keeps them in its strings, which
/// JSON lets stand as they are and a terminal would act on. A file or a pipe
/// gets the text unchanged.
std::string stdout_text(std::string_view text, bool terminal);

/// The text written to standard output (as `stdout_text` gives it), or standard
/// error, and flushed at once. Every command's output to standard output goes
/// through `write_stdout`.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace tovrin::app
