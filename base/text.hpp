// Text helpers shared by every screen and report: digit grouping, amounts in
// millionths, local dates and times, display width and graphemes, Unicode white
// space, line clipping and the shortest decimal form of a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// ---- numbers and amounts ----

/// The count in plain decimal with a comma before every group of three digits
/// counted from the right (1234567 gives "1,234,567"). No locale. Never fails.
std::string digits_with_commas(std::uint64_t count);

/// "1 {singular}" for a count of 1, else "{count} {plural}": every counted line says it this way.
std::string count_words(std::uint64_t count, std::string_view singular, std::string_view plural);

/// Bytes as gigabytes of 10^9 with one decimal: "1.5 GB". Every size shown in
/// gigabytes says it this way.
std::string gigabytes_text(std::uint64_t bytes);
/// "no files changed" for 0, "1 file changed" for 1, else "{count} files changed":
/// the end of a run's summary line and the session's done line and notice.
std::string files_changed_words(std::uint64_t count);

/// An amount in millionths as a short decimal: the whole part, a point and six
/// fraction digits, with trailing zeros and then a trailing point removed
/// (1500000 gives "1.5", 10000000 gives "10"). No grouping. Never fails.
std::string format_micro_amount(std::uint64_t micros);

/// A number of credits as whole millionths: times 1,000,000, halves rounded
/// away from zero; negative and NaN give 0, at or past 2^64 the largest value.
/// Every amount typed in credits becomes millionths here. Pure.
std::uint64_t credits_to_micros(double credits);

/// The shortest decimal text that reads back to the same double, never in
/// exponent form: 5 gives "5", 0.5 "0.5", 1e21 "1000000000000000000000",
/// 1e-7 "0.0000001". -0.0 gives "-0"; NaN "NaN"; infinities "inf" and "-inf".
std::string shortest_decimal(double value);

// ---- local dates and times ----

struct MonthDay {
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  bool operator==(const MonthDay&) const = default;
};

struct HourMinute {
  unsigned hour = 12;   // 0 to 23
  unsigned minute = 0;  // 0 to 59
  bool operator==(const HourMinute&) const = default;
};

/// Sets (or clears, with nullopt) a process-wide fixed offset from UTC in
/// minutes that every local date and time helper uses in place of the system's
/// time zone. Thread-safe (an atomic); readers see it on their next call.
void set_fixed_utc_offset_minutes(std::optional<std::int32_t> minutes);
/// The fixed offset set for the process, if any.
std::optional<std::int32_t> fixed_utc_offset_minutes();

/// The month and day of month of `seconds` since 1970 in the local zone (the C
/// library's localtime_r, or the fixed offset when one is set); 1 January when
/// the conversion fails. Never fails.
MonthDay local_month_day(std::int64_t seconds);

/// The hour and minute of `seconds` since 1970 in the same zone as
/// `local_month_day`; 12:00 when the conversion fails. Never fails.
HourMinute local_hour_minute(std::int64_t seconds);

/// "Jan" … "Dec" for months 1 to 12; month 0 gives "Jan" and anything above 12
/// gives "Dec".
std::string_view month_name(unsigned month);

/// The local day of month and short month name of a time in milliseconds since
/// 1970 ("5 Jan"); "1 Jan" when the local time can't be had. Never fails.
std::string format_month_day(std::uint64_t ms);

/// The local time of day of a time in milliseconds since 1970 as "HH:MM"
/// ("09:05"); "12:00" when the local time can't be had. Never fails.
std::string format_clock_time(std::uint64_t ms);

// ---- UTF-8, graphemes and display width ----

/// Decodes the character at byte `pos` and advances `pos` past it. An invalid
/// sequence reads as one U+FFFD for its longest valid beginning (at least one
/// byte), as the Unicode standard recommends. Requires pos < text.size().
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
/// The same for a text the caller gives up: valid text comes back as it is, uncopied.
std::string into_valid_utf8(std::string&& text);
/// The length in bytes of the longest beginning of `text` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view text);
/// Whether the whole text is valid UTF-8.
inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }
/// ASCII letters turned small (or capital); every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
/// The first `count` characters (not bytes) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t count);
/// `text` whole when it has at most `n` characters, else its first `n` and "…".
std::string cut_with_ellipsis(std::string_view text, std::size_t n);
/// Each tab turned into spaces up to the next column that is a multiple of 4,
/// columns counted in characters from the start of each line; line breaks and
/// every other character kept. A text without a tab comes back as it is.
std::string expand_tabs(std::string_view text);

/// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t c);

/// The end (byte offset) of the extended grapheme cluster that starts at byte
/// `start`. Requires start < text.size().
std::size_t next_grapheme_end(std::string_view text, std::size_t start);

/// The text cut into extended grapheme clusters, in order; views into `text`.
std::vector<std::string_view> split_graphemes(std::string_view text);

/// The width of one character in terminal columns: U+0000–U+001F and
/// U+007F–U+009F take 0, U+0020–U+007E take 1, others their Unicode width
/// (East Asian ambiguous characters are narrow; Hangul medial vowels and final
/// consonants take 0, as they join the syllable before them).
std::size_t char_display_width(char32_t c);

/// The width of one grapheme cluster: emoji sequences (joined with U+200D,
/// with skin tones or U+FE0F) and flag pairs take 2 columns; other clusters the
/// sum of their characters' widths.
std::size_t grapheme_display_width(std::string_view cluster);

/// The width of a whole text in terminal columns, cluster by cluster.
std::size_t text_display_width(std::string_view text);

/// The longest prefix of whole grapheme clusters whose display width is at
/// most `columns`.
std::string_view cut_to_width(std::string_view text, std::size_t columns);

/// One line for a narrow place: the words of `text` (split at white space)
/// joined by single spaces, as many as fit within `columns` display columns.
/// When the next word would pass that, the line stops before it and "…"
/// follows; a first word wider than `columns` is cut to `columns` − 1 columns
/// before the "…". Never fails.
std::string clip_line(std::string_view text, std::size_t columns);
/// The token estimate of plain text from its length: the bytes divided by 3,
/// any remainder counting as one more. No tokenizer is run anywhere.
constexpr std::uint64_t bytes_token_estimate(std::uint64_t bytes) { return bytes / 3 + (bytes % 3 != 0 ? 1 : 0); }

// ---- text from outside ----

/// Text from outside the program (a server, a provider, a file, a peer, a
/// model, a hook) made safe for a terminal: invalid UTF-8 repaired, and every
/// C0 control, DEL, C1 control and so every escape sequence's ESC removed;
/// line feeds and tabs stay. Never fails.
std::string outside_text(std::string_view text);
/// outside_text for one line of a message: line feeds, carriage returns, tabs,
/// vertical tabs, form feeds and next-line controls (U+0085) become one space
/// each, so the words they parted stay apart; other controls go.
std::string outside_line(std::string_view text);
/// Whether the text holds a C0 control, DEL or a C1 control (decoded as UTF-8).
bool has_control_characters(std::string_view text);
/// A word the person typed, quoted for an error line: in double quotes, invalid
/// UTF-8 repaired, quotes and backslashes escaped, \n \r \t as such and every
/// other control (C0, DEL, C1), and every character that prints nothing of its
/// own (format characters such as the direction overrides, the line and
/// paragraph separators, private use), as \u{hex}.
std::string quoted_word(std::string_view word);

/// Whether `word` is one of `set`: a braced list of words or any range of them.
template <class Set = std::initializer_list<std::string_view>>
bool one_of(std::string_view word, const Set& set) {
  for (std::string_view w : set)
    if (w == word) return true;
  return false;
}

// ---- white space ----

/// Whether `c` has the Unicode White_Space property (U+0009–U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

/// The text without Unicode white space at both ends (a view into `text`).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

/// The words of `text` split at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);
/// Where the first character with the White_Space property begins in `text`
/// (a byte offset; npos when there is none).
std::size_t white_space_find(std::string_view text);
/// Those words joined by one space each: runs of white space become one space, and
/// none is left at either end.
std::string collapse_white_space(std::string_view text);
/// "", "a", "a and b", "a, b and c": texts as words, all but the last joined
/// by ", ", then " and " and the last. Pure.
std::string join_words(const std::vector<std::string>& items);

// ---- scanning large texts ----

/// How many times the byte `c` occurs in `text` (sixteen bytes at a time).
std::size_t count_byte(std::string_view text, char c);
/// Whether `text` may be handed to tree-sitter as this build links it (0.20.7):
/// that library corrupts its heap, and the program aborts, once one parse holds
/// 65,535 comments (a 16-bit count of them overflows). Every comment of the
/// grammars here begins with "#", "/", "\\", "<!--" or "=begin", so a text with
/// fewer than 60,000 of those (a run of one, such as "//" or a banner of "#",
/// counted once) can't hold so many; one with more is parsed by
/// none of tree-sitter's users (syntax checks, the map, highlighting).
bool tree_sitter_may_parse(std::string_view text);
/// Where `needle` first occurs in `text` at or after `from` (npos when nowhere):
/// `std::string_view::find` with the C library's search for long texts.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from = 0);
/// The offsets of every byte `c` in `text`, in order (sixteen bytes at a time).
std::vector<std::size_t> byte_offsets(std::string_view text, char c);
/// The offset where line `n` (1-based, lines ending at "\n") begins, or the
/// text's size when it has fewer lines. Line 1 begins at 0.
std::size_t line_start_offset(std::string_view text, std::size_t n);
/// Lines split at "\n", no empty line after a final "\n" ("" has none); a "\r"
/// ending a line is dropped, on a last line without "\n" only when `last_cr`.
std::vector<std::string_view> text_lines_without_cr(std::string_view text, bool last_cr = true);
/// Decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> plus_decimal_u64(std::string_view text);

}  // namespace tovrin
