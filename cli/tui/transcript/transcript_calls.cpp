// Tool calls and their results in the transcript: reads, writes and edits,
// MCP calls, calls that didn't run or work, and commands with their output.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;
constexpr std::size_t kWholeOutputLines = 400;
constexpr std::string_view kTenSpaces = "          ";

WrappedLine dim_line(std::string_view text) { return plain_line(std::string(kTenSpaces) + std::string(text), K::Muted); }

bool background_outcome_alert(std::string_view outcome) {
  return (outcome.starts_with("exit ") && outcome != "exit 0") || outcome == "ended by a signal" ||
         outcome.starts_with("past its time");
}

}  // namespace

void paint_item(const ReadCallItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  SpanLine body;
  for (std::size_t i = 0; i < item.names.size(); ++i) {
    if (i) body.push_back({" \u00B7 ", K::Muted});
    body.push_back({outside_line_text(item.names[i]), K::Text});
  }
  append_lines(out, gutter_line("READ", K::MutedBold, body, step_stamp(item.stamp), width));
}

void paint_item(const FileWriteItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string detail = item.new_file ? "  " + count_words(item.added, "line", "lines")
                                           : added_removed_text(item.added, item.removed);
  append_lines(out, gutter_line(item.new_file ? "NEW" : "EDIT", K::MutedBold,
                                {{outside_line_text(item.path), K::TextBold}, {detail, K::Muted}}, step_stamp(item.stamp),
                                width));
  diff_excerpt_lines(item.excerpt, out, width);
  if (item.excerpt.empty()) return;
  std::uint64_t shown = 0;
  for (const ChangeLine& line : item.excerpt)
    if (line.marker == '+' || line.marker == '-') ++shown;
  const std::uint64_t total = item.added > UINT64_MAX - item.removed ? UINT64_MAX : item.added + item.removed;
  if (shown < total) out.push_back(dim_line(count_words(total - shown, "more changed line", "more changed lines")));
}

void paint_item(const McpCallItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("MCP", K::MutedBold, {{outside_line_text(item.text), K::Text}}, step_stamp(item.stamp),
                                width));
}

void paint_item(const CallNotDoneItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  SpanLine body;
  if (!item.target.empty()) body = {{outside_line_text(item.target), K::TextBold}, {"  ", K::Text}};
  body.push_back(item.not_run ? StyledSpan{"not run", K::Muted} : StyledSpan{"didn't work", K::Alert});
  append_lines(out, gutter_line(outside_line_text(item.label), K::MutedBold, body, step_stamp(item.stamp), width));
  if (!item.reason.empty()) append_lines(out, item_paragraph({{outside_line_text(item.reason), K::Muted}}, width));
}

void paint_item(const CommandRunItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  SpanLine body;
  if (item.tests) body.push_back({"the tests: ", K::Muted});
  body.push_back({outside_line_text(item.command), K::Text});
  body.push_back({"  ", K::Muted});
  body.push_back({unbreakable(fmt::format("{}{} \u00B7 ", item.in_sandbox ? "in the sandbox \u00B7 " : "",
                                          seconds_words(rounded_seconds(item.duration)))),
                  K::Muted});
  if (item.timed_out) body.push_back({unbreakable("past its time limit"), K::Alert});
  else if (item.stopped) body.push_back({"stopped", K::Muted});
  else if (item.exit_code && *item.exit_code == 0) body.push_back({unbreakable("exit 0"), K::Muted});
  else if (item.exit_code) body.push_back({unbreakable(fmt::format("exit {}", *item.exit_code)), K::Alert});
  else body.push_back({unbreakable("ended by a signal"), K::Alert});
  append_lines(out, gutter_line("RUN", K::MutedBold, body, step_stamp(item.stamp), width));
  if (item.lines_before > 0) out.push_back(dim_line(count_words(item.lines_before, "line before", "lines before")));
  for (const std::string& line : item.tail) out.push_back(dim_line(outside_line_text(line)));
}

void paint_item(const BackgroundCommandItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  SpanLine body{{outside_line_text(item.command), K::Text}, {"  ", K::Muted}};
  const std::string name = outside_line_text(item.name);
  if (!item.outcome) {
    body.push_back({unbreakable(fmt::format("in the background as {}{}", name,
                                            item.in_sandbox ? " \u00B7 in the sandbox" : "")),
                    K::Muted});
  } else {
    const std::string outcome = outside_line_text(*item.outcome);
    body.push_back({unbreakable(fmt::format("{} ended \u00B7 {} \u00B7 {}", name,
                                            seconds_words(rounded_seconds(item.duration)), outcome)),
                    background_outcome_alert(outcome) ? K::Alert : K::Muted});
  }
  append_lines(out, gutter_line("RUN", K::MutedBold, body, step_stamp(item.stamp), width));
  if (item.outcome && item.count > 0) out.push_back(dim_line(count_words(item.count, "line before", "lines before")));
  for (const std::string& line : item.lines) out.push_back(dim_line(outside_line_text(line)));
  if (!item.outcome && item.count > 0) out.push_back(dim_line(count_words(item.count, "more line", "more lines")));
}

void paint_item(const WholeOutputItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("RUN", K::MutedBold,
                                {{outside_line_text(item.command), K::Text}, {"  the whole output", K::Muted}}, {}, width));
  const std::vector<std::string> lines = outside_text_lines(item.output);
  for (std::size_t i = 0; i < lines.size() && i < kWholeOutputLines; ++i) out.push_back(dim_line(lines[i]));
  if (lines.size() > kWholeOutputLines)
    out.push_back(dim_line(count_words(lines.size() - kWholeOutputLines, "more line", "more lines") + " after these"));
}

void paint_item(const EditDiffItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  std::uint64_t added = 0, removed = 0;
  for (const ChangeLine& line : item.lines) {
    if (line.marker == '+') ++added;
    else if (line.marker == '-') ++removed;
  }
  append_lines(out, gutter_line("EDIT", K::MutedBold,
                                {{outside_line_text(item.path), K::TextBold},
                                 {added_removed_text(added, removed), K::Muted},
                                 {"  the whole change", K::Muted}},
                                {}, width));
  diff_excerpt_lines(item.lines, out, width);
}

}  // namespace tovrin::tui::paint
