// The programs a session hands work to: the person's editor (which takes the
// terminal for a while), the clipboard programs, and the browser opener
// (xdg-open, or Windows' own through PowerShell under WSL). Also which rules
// file the session edits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/tui/term/term_frame.hpp"

namespace tovrin::tui {

/// The editor command: VISUAL, else EDITOR, else "vi". A variable set to an
/// empty text counts as unset (an empty command would run the file itself), and
/// so does a VISUAL that isn't UTF-8 text.
std::string editor_command();
/// Runs the editor on `path` with the terminal given back to it, then takes the
/// terminal again and clears the viewport in place. An editor that can't start
/// or ends with a failure is an error ("{} ended with {}"); an error of taking
/// the terminal back comes first. SIGINT and SIGQUIT don't reach this program
/// while the editor runs.
Status editor_edit_text(InlineTerminal& term, const std::filesystem::path& path);
/// The editor on `path` with the terminal as it is (the caller has given it
/// back), interrupts ignored here while it runs: "{editor} ended with {how}"
/// when it failed.
Status editor_run_on(const std::filesystem::path& path);

/// What editing the typed message gave: its new text, or the notice to show.
struct MessageEdit {
  std::optional<std::string> text;
  std::optional<std::string> notice;  // "the editor didn't open: {}", shown as trouble
};
/// Writes `text` to a new private file (a random name "tovrin-message-*.md" in
/// TMPDIR or /tmp, created exclusively, links not followed, 0600), runs the
/// editor on it, reads it back and removes it. Nothing here ends the session.
MessageEdit message_edit_in_editor(InlineTerminal& term, std::string_view text);
/// The same file handling with any editor run (for tests): `edit` gets the path.
MessageEdit message_edit_with(std::string_view text, const std::function<Status(const std::filesystem::path&)>& edit);

/// Puts the text on the clipboard with pbcopy, wl-copy or xclip, the first
/// that takes it; false when none does.
bool clipboard_copy(std::string_view text);

/// What the clipboard gave when asked for a picture: the picture's bytes (at
/// most `kClipboardPictureCap`; a longer one gives that many and one more), or
/// nothing when it holds no picture; an error when it couldn't be read.
using ClipboardPicture = Result<std::optional<std::string>>;
inline constexpr std::size_t kClipboardPictureCap = 40 * 1024 * 1024;
/// The clipboard's reader of pictures where this system offers one: wl-paste
/// under Wayland, xclip under X, found on PATH when the session starts; none
/// elsewhere. Each program it runs gets 5 s.
std::function<ClipboardPicture()> clipboard_picture_reader();

/// Whether the address may be opened: https with a host, or http to localhost,
/// 127.x.x.x or [::1]. Pure.
bool url_is_openable(std::string_view address);
/// Checks the address and opens it on a thread of its own; true when handed over.
bool open_url_thread(std::string_view address);

/// Whether the text, trimmed and in lower case, begins with http:// or https://.
bool is_web_address(std::string_view text);
/// One way to open an address: a program, its arguments, its added environment.
struct OpenerCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const OpenerCommand&) const = default;
};
/// The openers to try in order. Under WSL, PowerShell's Start-Process first, the
/// address in single quotes with each single quote inside, the typographic ones
/// (U+2018 to U+201B) too, written twice (never for an address with a control
/// character or a double quote); then wslview; always xdg-open last. Pure.
std::vector<OpenerCommand> browser_open_commands(std::string_view address, bool wsl, std::string_view powershell);
/// Opens a web address with the first opener that ends with status 0.
bool browser_open(std::string_view address);

/// AGENTS.md in the folder, or TOVRIN.md when only that exists.
std::filesystem::path session_rules_file_names(const std::filesystem::path& folder);

}  // namespace tovrin::tui
