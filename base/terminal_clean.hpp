// Cleaning text that comes from outside the program (answers, files, peers,
// plugins, servers) before it reaches the terminal or the model: every terminal
// sequence and every other control character is taken out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin {

/// The text without terminal sequences (CSI, OSC, DCS, SOS, PM, APC, character
/// set and other escapes, in their 7-bit and 8-bit forms) and without control
/// characters other than tab and line feed; carriage returns, CR LF and the
/// Unicode line and paragraph separators become one line feed. Every other
/// character is copied as it is, so the result is never longer. Invalid UTF-8
/// reads as U+FFFD. Pure; any thread.
std::string strip_terminal_controls(std::string_view text);

/// The last 20 lines of a program's output, cleaned, each without its line
/// feed (a line feed at the very end starts no empty line). Pure.
std::vector<std::string> output_tail_lines(std::string_view bytes);
/// The last `keep` lines of a program's output, cleaned as above, and how many
/// came before them. Pure.
std::pair<std::vector<std::string>, std::uint64_t> output_last_lines(std::string_view bytes, std::size_t keep);

/// A mention as the person types it and the completion offers it: "@{name}:{rest}".
std::string mention_text(std::string_view name, std::string_view rest);

}  // namespace tovrin
