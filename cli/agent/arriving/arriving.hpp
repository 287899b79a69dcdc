// A tool call's JSON arguments read as they arrive, a few characters at a
// time: the finished top-level values by key and the string being written,
// with its head, tail and counts, so the person sees what is written (which
// file, how many lines) without the text being parsed again at every piece.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrin::agent {

inline constexpr std::size_t kArrivingHeadChars = 1000;
inline constexpr std::size_t kArrivingTailBytes = 8192;
inline constexpr std::size_t kArrivingKeyBytes = 200;
inline constexpr std::size_t kArrivingScalarBytes = 64;

/// A top-level string value while and after it arrives.
struct ArrivingValue {
  std::string key;
  std::optional<std::string> head;  // its text while it has at most 1,000 characters
  std::string tail;                 // its last bytes (at most 8,192)
  std::uint64_t chars = 0;          // characters, carriage returns not counted
  std::uint64_t lines = 0;          // line feeds
  bool ends_with_newline = false;
  bool cut = false;  // the front of `tail` was dropped
  /// Lines as a reader shows them: the line feeds, plus one for an unended last line.
  std::uint64_t shown_lines() const { return lines + (chars > 0 && !ends_with_newline ? 1 : 0); }
};

/// One tool call's arguments as they arrive. Owned by one reader; no lock.
struct ArrivingArgs {
  enum class Step : std::uint8_t {
    start, before_key, key, before_colon, before_value, string_value, scalar, nested_value, nested_string,
    after_value, finished
  };
  std::string name;          // the tool's name, set by the caller
  std::uint64_t pieces = 0;  // non-empty pieces fed
  std::map<std::string, json::Json> values;  // finished short strings, numbers, true, false, null
  std::optional<ArrivingValue> current;      // the string value being written
  std::optional<ArrivingValue> last_long;    // the last finished string with a line feed or over 1,000 characters
  std::optional<ArrivingValue> last_ended;   // the last string value whose reading ended, short ones too

  // The scanner's own state.
  Step step = Step::start;
  std::string key_buffer;
  std::string scalar_buffer;
  std::uint32_t depth = 0;
  bool escaped = false;
  int unicode_digits = -1;  // -1: not inside a \u escape
  std::uint32_t unicode_unit = 0;
  std::optional<std::uint32_t> high_surrogate;
  std::string pending;  // the start of a UTF-8 character split between two pieces
};

/// Feeds one piece of the arguments' text. An empty piece changes nothing.
/// Never fails: what isn't JSON is scanned as far as the steps allow.
void arriving_args_feed(ArrivingArgs& args, std::string_view piece);

/// What one character of a JSON string gives: a character, nothing (only the
/// escape state changed), or the string's end.
struct ArrivingChar {
  enum class Kind : std::uint8_t { character, nothing, end } kind = Kind::nothing;
  char32_t c = 0;
};
ArrivingChar arriving_string_char(ArrivingArgs& args, char32_t c);

/// The text value of `key` as far as it came: a finished value, the value
/// being written (its head, or its tail when the head is gone) or the last
/// long one; none when the key has no text value yet.
std::optional<std::string> arriving_text(const ArrivingArgs& args, std::string_view key);
/// The string value of `key` with its counts: the one being written or the
/// last long one, else one made from a finished short value; none otherwise.
std::optional<ArrivingValue> arriving_value(const ArrivingArgs& args, std::string_view key);
/// The finished values and the head of the value being written, as an object.
json::Json arriving_object(const ArrivingArgs& args);

}  // namespace tovrin::agent
