// Finding where a text starts going round the same words: a repeating tail, a
// line seen six times, or a paragraph seen three times; the earliest cut wins.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/schema/answer_schema.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/stuck.hpp"

namespace tovrin::agent {
namespace {

constexpr std::size_t kMinTail = 240;
constexpr std::size_t kMaxPeriod = 400;

bool is_cut_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(text[at])) --at;
  return at;
}

std::size_t distinct_chars(std::string_view unit) {
  std::set<char32_t> seen;
  for (std::size_t i = 0; i < unit.size();) seen.insert(decode_utf8_at(unit, i));
  return seen.size();
}

// Detector 1: the shortest period whose repeats fill the end of the text.
std::optional<std::size_t> repeating_tail(std::string_view whole) {
  const std::string_view text = trim_white_space_end(whole);
  const std::size_t length = text.size();
  if (length < 4) return std::nullopt;
  const std::size_t most = std::min(length / 4, kMaxPeriod);
  for (std::size_t p = 1; p <= most; ++p) {
    std::size_t start = length - p;  // every byte from `start` to length-p-1 equals the one p later
    while (start > 0 && text[start - 1] == text[start - 1 + p]) --start;
    const std::size_t stretch = length - start;
    if (stretch < kMinTail || stretch < 4 * p) continue;
    const std::size_t unit_from = char_start(text, start), unit_to = char_start(text, start + p);
    if (distinct_chars(text.substr(unit_from, unit_to - unit_from)) < 3) continue;
    for (std::size_t m = start + p; m < start + 2 * p; ++m)
      if (is_cut_space(text[m - 1]) || is_cut_space(text[m])) return m;
    return start + 2 * p;
  }
  return std::nullopt;
}

bool mostly_letters_and_digits(std::string_view line) {
  std::size_t chars = 0, alnum = 0;
  for (std::size_t i = 0; i < line.size(); ++chars) alnum += char_is_letter_or_number(decode_utf8_at(line, i)) ? 1 : 0;
  return 2 * alnum >= chars;
}

// Detector 2: a line of words seen for the sixth time.
std::optional<std::size_t> repeated_line(std::string_view text) {
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> tally;  // count, second start
  bool fenced = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
    } else if (!line.empty() && !fenced && line.size() >= 16 && mostly_letters_and_digits(line)) {
      auto& [count, second] = tally[line];
      ++count;
      if (count == 2) second = start;
      if (count == 6) return second;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Detector 3: a paragraph seen for the third time.
std::optional<std::size_t> repeated_paragraph(std::string_view text) {
  std::map<std::string, std::size_t> seen_twice, counts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t found = text.find("\n\n", start);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    const std::string_view paragraph = text.substr(start, end - start);
    std::string normal = collapse_white_space(paragraph);
    if (normal.size() >= 40 && !normal.starts_with("```")) {
      const std::size_t count = ++counts[normal];
      if (count == 2) seen_twice[normal] = start + (paragraph.size() - trim_white_space_start(paragraph).size());
      if (count == 3) return seen_twice[normal];
    }
    if (found == std::string_view::npos) break;
    start = end + 2;
  }
  return std::nullopt;
}

void tell(TurnState& state, const std::string& said, bool stopped) {
  turn_record(state, "stuck", json::Json{{"step", state.steps}, {"said", said}, {"stopped", stopped}});
}

}  // namespace

std::optional<std::size_t> find_repeat_cut(std::string_view text) {
  std::optional<std::size_t> cut;
  for (std::optional<std::size_t> found : {repeating_tail(text), repeated_line(text), repeated_paragraph(text)})
    if (found && (!cut || *found < *cut)) cut = found;
  if (!cut) return std::nullopt;
  return char_start(text, std::min(*cut, text.size()));
}

std::optional<std::size_t> cut_repeated_text(std::string& text) {
  const std::optional<std::size_t> cut = find_repeat_cut(text);
  if (!cut) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = *cut; i < text.size(); ++chars) (void)decode_utf8_at(text, i);
  text = std::string(trim_white_space_end(std::string_view(text).substr(0, *cut)));
  return chars;
}

AnswerRepeat stuck_check_answer(TurnState& state, std::string& answer, std::string& thinking,
                                 bool report_repetition) {
  stuck_count_answer(state.stuck);
  if (const std::optional<std::size_t> thought = cut_repeated_text(thinking))
    turn_emit(state, turn_note_info(fmt::format(
                         "its thinking went round the same words; {} characters of it were cut from what goes back to "
                         "the model",
                         *thought)));
  const std::optional<std::size_t> cut = cut_repeated_text(answer);
  if (!cut) return std::monostate{};
  const std::string cut_words =
      fmt::format("the answer went round the same words, so it was cut after the first copy ({} characters)", *cut);
  if (!report_repetition) {
    turn_emit(state, turn_note_info(cut_words));
    return std::monostate{};
  }
  LoopVerdict verdict = loop_check_tell(state.stuck, loop_cause::RepeatedAnswer{});
  if (verdict.stop) {
    tell(state, verdict.note, true);
    turn_emit(state, turn_note_info(cut_words));
    turn_emit(state, turn_note_error(verdict.note));
    return TaskOutcome::limit;
  }
  const std::string said = cut_words + "; it was told to try another way";
  tell(state, said, false);
  turn_emit(state, turn_note_info(said));
  return verdict.advice;
}

}  // namespace tovrin::agent
