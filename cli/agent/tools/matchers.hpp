// Loose matching of a model's copied text against a file: the eight strategies,
// the replacement adapted to the place found, and indentation carried over.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::tools {

/// A byte range [start, end) of a text.
struct Place {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Place&, const Place&) = default;
};

/// One line of a text: where it starts and its text without the "\n".
struct LineInfo {
  std::size_t start = 0;
  std::string_view text;
};

/// The text split at every "\n" (a "\r" stays with its line; a final "\n"
/// gives an empty last line).
std::vector<LineInfo> line_table(std::string_view text);

/// Matches of a needle of n lines whose window starts at a line from `first` to
/// `last` (both included), where the compared text lines equal the compared
/// needle lines byte for byte; overlapping windows all count.
std::vector<Place> line_window_matches(const std::vector<LineInfo>& lines, const std::vector<std::string>& text,
                                       const std::vector<std::string>& needle, std::size_t first, std::size_t last);
/// The same walk over window starts, with `test` (given a window's first line)
/// in place of line equality; `n` is the needle's line count.
std::vector<Place> window_matches_where(const std::vector<LineInfo>& lines, std::size_t first, std::size_t last,
                                        const std::function<bool(std::size_t)>& test, std::size_t n);
/// The successive matches of the words joined by runs of white space in `piece`
/// (the text of line `base_line`) that stand at word bounds within it, as byte
/// ranges of the whole text.
std::vector<Place> word_bounded_matches(const std::vector<std::string_view>& words, std::string_view piece,
                                        std::size_t base_line, const std::vector<LineInfo>& lines);

/// How the model's indentation relates to the file's.
struct Reindent {
  enum class Kind { None, AddPrefix, RemovePrefix, Levels, FirstLine };
  Kind kind = Kind::None;
  std::string prefix;           // AddPrefix, RemovePrefix
  std::string from, to;         // FirstLine
  bool spaces_to_tabs = false;  // Levels
  std::size_t width = 0;        // Levels
  long offset = 0;              // Levels
};

/// (model line's leading white space, file line's leading white space).
using IndentPair = std::pair<std::string, std::string>;

/// Pairs of the lines in [from, to) where neither line is blank. The lines may
/// be borrowed or owned, on either side; the pairs are the same.
std::vector<IndentPair> indent_pairs(const std::vector<std::string_view>& model,
                                     const std::vector<std::string_view>& file, std::size_t from, std::size_t to);
std::vector<IndentPair> indent_pairs(const std::vector<std::string>& model, const std::vector<std::string>& file,
                                     std::size_t from, std::size_t to);
std::vector<IndentPair> indent_pairs(const std::vector<std::string>& model,
                                     const std::vector<std::string_view>& file, std::size_t from, std::size_t to);
/// The one relation that turns the first of every pair into the second, or None.
Reindent infer_reindent(const std::vector<IndentPair>& pairs);
/// Per pair, the offset in levels between tabs and spaces of `width`; nothing
/// when some spaces count is not a multiple of the width.
std::optional<std::vector<long>> indent_level_offsets(const std::vector<IndentPair>& pairs, bool spaces_to_tabs,
                                                      std::size_t width);
/// Applies the relation to the model's new lines in place; true when any changed.
bool apply_reindent(const Reindent& reindent, std::vector<std::string>& lines);

/// Places of `old` in `file` under strategy 0..7, sorted, without duplicates;
/// for strategies 3, 5 and 6 a place holding another is dropped. Pure.
std::vector<Place> find_loose_matches(int strategy, std::string_view file, std::string_view old);

struct Adapted {
  std::string text;
  bool reindented = false;
  bool unescaped = false;
  bool starts_ignored = false;
};

/// The new text to put at a place found by `strategy`. Pure.
Adapted adapt_replacement(int strategy, std::string_view file, Place place, std::string_view old,
                          std::string_view new_text);

/// False when the range starts with a word character right after one, or ends
/// with one right before one.
bool at_word_boundaries(std::string_view text, std::size_t start, std::size_t end);
/// \n \t \r and escaped \\ ` " ' $ and backslash-newline read as what they stand for.
std::string unescape_copied_text(std::string_view text);
/// Count of leading white-space characters.
std::size_t leading_space_width(std::string_view line);
std::vector<std::string_view> drop_blank_edge_lines(const std::vector<std::string_view>& lines);
std::vector<std::string> strip_indent_width(const std::vector<std::string_view>& lines, std::size_t width);

}  // namespace tovrin::tools
