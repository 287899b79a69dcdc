// Checks on a changed file: a change that would open a triple-quoted string and
// never close it is refused before writing, and a change that leaves the file
// with more syntax errors gets a note saying where it stopped parsing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::tools {

/// True when the path (inside one pair of matching quotes, if it has them)
/// holds a control character, |, ", *, <, > or ?.
bool path_has_bad_characters(std::string_view path);

struct LineRange {
  std::size_t first = 1;
  std::size_t last = 1;
};

/// The lines of `new_text` that differ from `old_text` (1-based, first ≤ last): the
/// lines shared at the start and at the end left out, never overlapping. A final
/// line feed ends the last line; an unchanged text gives the line just past its end.
LineRange changed_line_range(std::string_view old_text, std::string_view new_text);

/// The refusal of a change that would open a triple-quoted string and leave it
/// open, in a file of a known language that parsed cleanly before; or nothing.
std::optional<std::string> unclosed_triple_quote_check(const std::filesystem::path& path, std::string_view old_text,
                                                       std::string_view new_text);

/// A note (beginning with a line feed) when the new text has more syntax errors
/// than the old; nothing otherwise, and for files of no known language.
std::optional<std::string> changed_file_parse_note(const std::filesystem::path& path, std::string_view old_text,
                                                   std::string_view new_text);

/// Excerpt lines of `text` from line `first` (1-based), `count` of them (fewer
/// at the end), each "{mark}{n}\t{line}\n". `mark` is called with the line number
/// and gives the mark ("" for none).
std::string excerpt_lines(std::string_view text, std::size_t first, std::size_t count,
                          std::string (*mark)(std::size_t n, std::size_t a, std::size_t b), std::size_t a,
                          std::size_t b);
/// "{n}\t{line}\n" for each line from `first`, `count` of them.
std::string numbered_excerpt_lines(std::string_view text, std::size_t first, std::size_t count);
/// ">{n}\t{line}\n": the same with every line marked.
std::string marked_numbered_lines(std::string_view text, std::size_t first, std::size_t count);
/// The same with ">" before line `marked` and a space before the others.
std::string excerpt_marking_line(std::string_view text, std::size_t first, std::size_t count, std::size_t marked);
/// The same with ">" before every line from `first` to `last`.
std::string excerpt_marking_range(std::string_view text, std::size_t from, std::size_t count, std::size_t first,
                                  std::size_t last);
/// The first `count` lines of `window` (a part of a text that begins at a line
/// start), numbered from `first_number`, as numbered_excerpt_lines numbers them.
std::string numbered_window_lines(std::string_view window, std::size_t first_number, std::size_t count);

}  // namespace tovrin::tools
