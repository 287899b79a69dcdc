// The prompt view's words: the kinds' shown words and groups, short token
// counts, the change line, a part's line, the cost line and a part laid out
// for reading.
#include <fmt/format.h>

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/prompt/prompt_view.hpp"

namespace tovrin::tui {
namespace {

constexpr std::string_view kFull = "\u2588", kDark = "\u2593", kMedium = "\u2592", kLight = "\u2591";

struct PwRow {
  std::string_view kind;
  PartGroup group;
};

constexpr std::array<PwRow, 22> kPwTable{{
    {"instructions", {kFull, "tovrin code's", ColourKind::Muted, "instructions"}},
    {"tools", {kFull, "tovrin code's", ColourKind::Muted, "tools"}},
    {"project", {kFull, "tovrin code's", ColourKind::Muted, "project"}},
    {"map", {kFull, "the project's", ColourKind::Bright, "map"}},
    {"outline", {kFull, "the project's", ColourKind::Bright, "map"}},
    {"card", {kFull, "the project's", ColourKind::Bright, "memories"}},
    {"notes", {kFull, "the project's", ColourKind::Bright, "rules"}},
    {"skills", {kFull, "the project's", ColourKind::Bright, "skills"}},
    {"context", {kFull, "the project's", ColourKind::Bright, "date and git"}},
    {"yours", {kFull, "yours", ColourKind::TextBold, "you"}},
    {"hooks", {kFull, "yours", ColourKind::TextBold, "hooks"}},
    {"pinned", {kFull, "yours", ColourKind::TextBold, "pinned"}},
    {"picture", {kFull, "yours", ColourKind::TextBold, "picture"}},
    {"attached", {kFull, "yours", ColourKind::TextBold, "attached"}},
    {"calls", {kDark, "the model's", ColourKind::Text, "calls"}},
    {"answer", {kDark, "the model's", ColourKind::Text, "answer"}},
    {"thinking", {kDark, "the model's", ColourKind::Text, "thinking"}},
    {"result", {kMedium, "results", ColourKind::Text, "result"}},
    {"summary", {kDark, "summary", ColourKind::Bright, "summary"}},
    {"cleared", {kLight, "cleared", ColourKind::Dim, "cleared"}},
    {"skill", {kMedium, "added by tovrin code", ColourKind::Muted, "skill"}},
    {"schema", {kMedium, "added by tovrin code", ColourKind::Muted, "answer form"}},
}};

std::uint64_t pw_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Each line of the text without controls, for the terminal.
std::string pw_lines_cleaned(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out += outside_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

// The JSON written with an indent of two spaces per level, when the text is JSON.
std::optional<std::string> pw_json_laid_out(std::string_view text) {
  auto parsed = json::parse_strict_ordered(text);
  if (!parsed) return std::nullopt;
  return parsed->dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

}  // namespace

PartGroup prompt_part_group(std::string_view kind) {
  for (const PwRow& row : kPwTable)
    if (row.kind == kind) return row.group;
  return PartGroup{kMedium, "added by tovrin code", ColourKind::Muted, "tovrin code"};
}

std::string prompt_change_line(const std::optional<PromptCompare>& compare) {
  if (!compare) return "nothing came before it to compare with";
  return fmt::format("+{} new since step {} \u00b7 \u2212{} out", tokens_short_text(compare->new_tokens),
                     compare->since_step, tokens_short_text(compare->out_tokens));
}

std::string prompt_micro_credits_text(std::uint64_t millionths) {
  return fmt::format("{}.{:06} credits", millionths / 1'000'000, millionths % 1'000'000);
}

std::string prompt_part_line(std::optional<std::uint64_t> price, const PromptViewPart& part) {
  const std::string step = part.step ? fmt::format("step {}'s ", *part.step) : std::string();
  std::string line = fmt::format("{}{}: {} \u00b7 {} tokens", step, prompt_part_group(part.kind).shown,
                                 outside_line(part.text), digits_with_commas(part.tokens));
  if (price) line += fmt::format(" \u00b7 {} credits", credits_short_text(pw_mul(part.tokens, *price)));
  return line;
}

SpanLine prompt_view_cost_spans(const NextMessagePreview& snap) {
  const std::string where = snap.place ? place_where_words(*snap.place) : std::string("where it runs");
  if (!snap.price) return {StyledSpan{fmt::format("{}: tovrin charges nothing there", where), ColourKind::Muted}};
  std::string amount = credits_short_text(pw_mul(snap.tokens, *snap.price)) + " credits";
  std::string kept;
  for (char c : amount) kept += c == ' ' ? std::string("\u00a0") : std::string(1, c);
  return {StyledSpan{fmt::format("{}, reading it costs about ", where), ColourKind::Muted},
          StyledSpan{std::move(kept), ColourKind::Amber},
          StyledSpan{fmt::format(", at {} credits a million tokens read", *snap.price), ColourKind::Muted}};
}

std::string prompt_part_reading_lines(const PromptViewPart& part) {
  if (part.kind == "tools" || part.kind == "calls")
    if (std::optional<std::string> laid = pw_json_laid_out(part.content))
      return "(laid out for reading: the model reads it on one line)\n\n" + pw_lines_cleaned(*laid);
  return pw_lines_cleaned(expand_tabs(to_valid_utf8(part.content)));
}

}  // namespace tovrin::tui
