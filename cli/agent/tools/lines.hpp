// Small text helpers the file tools share: characters, lines, the quoted form of
// a line inside a message, punctuation folding and line similarity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::tools {

/// The characters of a UTF-8 text (invalid bytes read as U+FFFD).
std::u32string to_chars(std::string_view text);
/// The UTF-8 form of characters.
std::string from_chars(std::u32string_view chars);
/// Number of characters (not bytes) in a UTF-8 text.
std::size_t char_count(std::string_view text);
/// The first `n` characters of a text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

/// A character with the Alphabetic property (letters, letter numbers, and the
/// vowel signs and other marks that are Other_Alphabetic), a number, or "_".
bool is_word_char(char32_t c);

/// The text between double quotes with backslash escapes: \" \\ \t \r \n \0,
/// other control and non-printing characters as \u{hex}.
std::string quoted_form(std::string_view text);

/// Every "\n" written as "\r\n" (a "\r\n" already there gets a second "\r").
std::string lf_to_crlf(std::string_view text);

/// Pieces of a text split at every "\n" (a final "\n" gives an empty last piece).
std::vector<std::string_view> split_pieces(std::string_view text);
/// Text lines: split at "\n", no empty piece after a final "\n"; "" has none.
std::vector<std::string_view> split_text_lines(std::string_view text);
/// Number of text lines as `split_text_lines` counts them.
std::size_t text_line_count(std::string_view text);
/// Pieces joined with `sep`.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join_views(const std::vector<std::string_view>& parts, std::string_view sep);

/// The leading Unicode white space of a line (a view into it).
std::string_view leading_white_space(std::string_view line);
/// Whether the line is empty after trimming Unicode white space.
bool is_blank(std::string_view line);

/// Dashes, minus, wide and no-break spaces, curly quotes made plain, as the
/// patch's line rules read them.
std::string fold_punctuation(std::string_view text);
/// The typographic folding of the loose edit strategies (a narrower set).
std::string fold_typography(std::string_view text);

/// How alike two lines are, 0 to 1: one minus the character edit distance of
/// the trimmed texts over the longer one's length; 1 for two blank texts.
double line_similarity(std::string_view a, std::string_view b);

/// line_similarity when it is at least `least`, else nothing; cheaper, as it
/// stops once the edit distance passes what `least` allows.
std::optional<double> line_similarity_at_least(std::string_view a, std::string_view b, double least);

/// A new text told by what it is made of, in order: spans of an old text and
/// words of its own. It can be written out, or shown in part, without being made
/// whole, so a large file's edit holds one copy of its text. The old text must
/// outlive the plan's use.
struct TextPlan {
  struct Piece {
    std::size_t from = 0, to = 0;  // a span of the old text, unless `own`
    std::string words;
    bool own = false;
  };
  std::vector<Piece> pieces;
  std::size_t size = 0;

  /// Adds bytes [from, to) of the old text (joined to the span before when adjacent).
  void span(std::size_t from, std::size_t to);
  /// Adds words of its own.
  void words(std::string text);
  /// The whole new text.
  std::string whole(std::string_view old) const;
  /// The pieces as views, in order.
  std::vector<std::string_view> views(std::string_view old) const;
  /// The new text from byte `start` until `lines` line ends ("\n") have passed, or to its end.
  std::string lines_from(std::string_view old, std::size_t start, std::size_t lines) const;
};

/// Whether `text` starts with `prefix`.
inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace tovrin::tools
