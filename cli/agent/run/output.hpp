// A command's output as the model and the person read it: cleaning terminal sequences,
// the live line, the bounded buffer of one run, and the outcome's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin::agent {

/// A finished command's outcome.
struct ToolOutcome {
  std::string output;                // cleaned text, or the start failure's text
  std::optional<int> exit_code;      // only when the process exited normally
  double seconds = 0;
  bool timed_out = false;            // stopped because it ran past its time limit
  bool stopped = false;              // stopped because the person stopped the step
  bool started = true;               // false: the command never started; `output` says why
  std::string note;                  // tovrin's own words after the output, for the model
};

/// Drops terminal escape sequences; a CR not followed by LF becomes LF; CR LF stays.
std::string clean_command_output(std::string_view text);

/// The last line of a command's output worth showing: the last non-blank line among
/// the last 4,096 bytes of `output`, escape sequences removed, its trailing white
/// space removed and cut to 200 characters; nothing when every line there is blank.
/// The live view of a running command (LiveLine) shows it.
std::optional<std::string> last_output_line(std::string_view output);

/// Decides when the person is shown a running command's newest line: at most once per
/// 300 ms, and only when it changed. The clock is passed in, so tests need no sleeps.
class LiveLine {
 public:
  using Clock = std::chrono::steady_clock;
  /// Called when a chunk has arrived; gives the line to send, or nothing.
  std::optional<std::string> offer(std::string_view output, Clock::time_point now);

 private:
  std::optional<std::string> last_;
  Clock::time_point sent_at_{};
};

/// The output of one foreground run, bounded: the first `head_cap` bytes and the last
/// `tail_cap` bytes are kept, with a count of what was left out between them.
class BoundedOutput {
 public:
  static constexpr std::size_t kDefaultCap = 4 * 1024 * 1024;
  explicit BoundedOutput(std::size_t head_cap = kDefaultCap, std::size_t tail_cap = kDefaultCap);
  void append(std::string_view chunk);
  /// The newest `bytes` bytes kept (fewer when less was written), for the live line.
  std::string newest(std::size_t bytes = 4096) const;
  /// The kept bytes decoded and cleaned; a line names the bytes left out in the middle.
  std::string text() const;
  /// The kept bytes as they came (head and tail joined), for a command moved elsewhere.
  std::string raw() const;
  std::uint64_t total_bytes() const { return total_; }

 private:
  std::size_t head_cap_, tail_cap_;
  std::string head_;
  std::string tail_;  // a ring flattened on demand would cost more than this shifting
  std::uint64_t total_ = 0;
  std::uint64_t left_out_ = 0;
};

/// The output cut for the model: whole when at most 8,192 bytes and 200 lines, else a
/// head and a tail (each at most 100 lines and 4,096 bytes) around a note of what is left out.
std::string output_head_tail(std::string_view output);

/// The model's text of an outcome: how it ended, its seconds, the (cut) output;
/// `run_number` names where the whole output is kept, and tovrin's `note` follows. A
/// command that never started reads as its start failure (and the note).
std::string command_result_text(const ToolOutcome& outcome, std::uint32_t run_number);

/// Seconds with exactly one decimal: 0.04 gives "0.0".
std::string one_decimal(double seconds);
/// "exit N" for a command that exited, "no exit code" for one that didn't.
std::string exit_words_or_text(std::optional<int> exit_code);
/// Whether two command texts are the same once trimmed of white space at both ends.
bool texts_equal_normalised(std::string_view a, std::string_view b);

/// "{n} s" below 60, "1 minute" below 120, else "{m} minutes".
std::string duration_words(std::uint64_t seconds);

/// A text's first line, without its line break (and a CR just before it).
std::string_view first_line(std::string_view text);
/// The text unchanged, with a copy of its first line (the rule of `first_line`).
std::pair<std::string, std::string> first_line_split(std::string text);

/// A tool call's reply: text for the model, one line for the person, whether it went well.
struct ToolReply {
  std::string text;
  std::string summary;
  bool ok = false;
};

/// The reply of a plain text: its summary is the first line in the person's words, not ok.
ToolReply first_line_reply(std::string text);

}  // namespace tovrin::agent
