// Messages, replies, notes and turn ends in the transcript.
#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/clean.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;
constexpr std::size_t kEarlierAnswerLines = 8;

// Markdown from outside: cleaned first (only when it needs it: a long reply
// costs one scan), then laid out.
std::vector<SpanLine> outside_markdown_lines(std::string_view text, std::size_t width) {
  if (text_needs_cleaning(text)) return markdown_lines(strip_terminal_controls(text), width);
  return markdown_lines(text, width);
}

void message_lines(std::string_view text, const SpanLine& first_right, std::size_t width,
                   std::vector<WrappedLine>& out) {
  const std::vector<std::string> lines = outside_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    append_lines(out, gutter_line(i == 0 ? "you" : "", K::MutedBold, {{lines[i], K::Text}}, i == 0 ? first_right : SpanLine{},
                                  width));
}

std::size_t markdown_width(std::size_t width) { return std::max<std::size_t>(10, width > 8 ? width - 8 : 0); }

// The cost part of a turn's end: the dollar estimate, the credits, or nothing
// on a free place that cost nothing; each followed by " · " in `dot_kind`.
void turn_cost(SpanLine& spans, std::uint64_t micro_dollars, std::uint64_t micro_credits, bool free_place,
               ColourKind text_kind) {
  if (micro_dollars != 0) {
    line_push_span(spans, dollars_from_micro(micro_dollars) + " estimated", text_kind);
    line_push_span(spans, " \u00B7 ", text_kind);
  } else if (!(free_place && micro_credits == 0)) {
    line_push_span(spans, credits_three_places(micro_credits) + " credits", K::Amber);
    line_push_span(spans, " \u00B7 ", text_kind);
  }
}

void changed_things(const std::vector<ChangedThing>& changed, std::size_t width, std::vector<WrappedLine>& out) {
  for (const ChangedThing& c : changed)
    append_lines(out, item_paragraph({{outside_line_text(c.name), K::TextBold},
                                      {" changed: " + outside_line_text(c.what), K::Text}},
                                     width));
}

}  // namespace

void paint_item(const YourMessageItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  message_lines(item.text, item.joined ? SpanLine{{"joined while it worked", K::Muted}} : SpanLine{}, width, out);
}

void paint_item(const EarlierExchangeItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  message_lines(item.text, {{"earlier", K::Muted}}, width, out);
  const std::vector<SpanLine> answer = outside_markdown_lines(trim_white_space(item.answer), markdown_width(width));
  for (std::size_t i = 0; i < answer.size() && i < kEarlierAnswerLines; ++i) {
    WrappedLine line{{{"       ", K::Text}}, {}, 0};
    for (const StyledSpan& s : answer[i]) line.left.push_back({s.text, K::Muted});
    out.push_back(std::move(line));
  }
  if (answer.size() > kEarlierAnswerLines)
    out.push_back(plain_line(fmt::format("       {}: ctrl+t shows them in the tree",
                                         count_words(answer.size() - kEarlierAnswerLines, "more line", "more lines")),
                             K::Muted));
}

std::vector<SpanLine> reply_markdown_lines(std::string_view text, std::size_t width) {
  return outside_markdown_lines(text, markdown_width(width));
}

void paint_item(const ReplyItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  paint_reply(item, reply_markdown_lines(item.text, width), width, out);
}

void paint_reply(const ReplyItem& item, std::vector<SpanLine> lines, std::size_t width, std::vector<WrappedLine>& out) {
  const std::size_t c = markdown_width(width);
  const SpanLine stamp = step_stamp(item.stamp);
  const std::size_t first = out.size();
  out.reserve(out.size() + lines.size() + 1);
  for (SpanLine& line : lines) {
    WrappedLine& painted = out.emplace_back();
    painted.left.reserve(line.size() + 1);
    painted.left.push_back({"       ", K::Text});
    painted.left.insert(painted.left.end(), std::make_move_iterator(line.begin()), std::make_move_iterator(line.end()));
  }
  if (stamp.empty()) return;
  if (!lines.empty() && c >= line_display_width(out[first].left) - 7 + line_display_width(stamp) + 2) out[first].right = stamp;
  else out.push_back({{}, stamp, 0});
}

void paint_item(const DimNoteItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, item_paragraph({{outside_line_text(item.text), K::Muted}}, width));
}

void paint_item(const StampedNoteItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("NOTE", K::MutedBold, {{outside_line_text(item.text), K::Text}}, step_stamp(item.stamp),
                                width));
}

void paint_item(const AwayNoteItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("NOTE", K::MutedBold, away_summary_spans(item.away), {}, width));
}

void paint_item(const TurnDoneItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  std::vector<std::string> parts;
  parts.push_back(files_changed_words(item.files_changed));
  if (item.tests == TestsRun::Passed) parts.push_back("the tests pass");
  else if (item.tests == TestsRun::Failed) parts.push_back("the tests fail");
  parts.push_back(count_words(item.steps, "step", "steps"));
  std::string joined;
  for (const std::string& p : parts) joined += p + " \u00B7 ";
  SpanLine body{{"(^_^)", K::TextBold}, {"  ", K::Text}, {joined, K::Text}};
  turn_cost(body, item.micro_dollars, item.micro_credits, item.free_place, K::Text);
  line_push_span(body, seconds_words(item.seconds), K::Text);
  append_lines(out, gutter_line("DONE", K::MutedBold, body, {}, width));
  changed_things(item.changed, width, out);
}

void paint_item(const TurnEndedItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  SpanLine spans{{fmt::format("{} \u00B7 {} \u00B7 ", outside_line_text(item.headline),
                              count_words(item.steps, "step", "steps")),
                  K::Muted}};
  turn_cost(spans, item.micro_dollars, item.micro_credits, item.free_place, K::Muted);
  line_push_span(spans, seconds_words(item.seconds), K::Muted);
  if (item.changes_stay) line_push_span(spans, " \u00B7 your changes stay; /undo puts them back", K::Muted);
  append_lines(out, item_paragraph(spans, width));
  changed_things(item.changed, width, out);
}

void paint_item(const GoneBackItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("BACK", K::MutedBold,
                                {{fmt::format("to your message {}, \u201C{}\u201D: the files are as they were then, and "
                                              "the earlier attempt stays in the task's record; edit it below and send",
                                              item.message_number, outside_line_text(item.message_text)),
                                  K::Text}},
                                {}, width));
}

}  // namespace tovrin::tui::paint
