// Helpers, plans, trees, whole-task diffs and diagrams in the transcript.
#include <algorithm>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/clean.hpp"
#include "cli/tui/markdown/code.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;
constexpr std::size_t kHelperReportLines = 3;
constexpr std::size_t kTaskDiffLines = 400;
constexpr std::size_t kTreeNameColumns = 7;

// The helper's status words and their kind.
StyledSpan helper_status(const HelperResultItem& item) {
  const std::string steps = count_words(item.steps, "step", "steps");
  if (item.outcome == "done") return {fmt::format("reported after {}", steps), K::Muted};
  if (item.outcome == "steps") return {fmt::format("reported at a limit, {}", steps), K::Muted};
  if (item.outcome == "budget") {
    if (!trim_white_space(item.report).empty()) return {fmt::format("reported as its share ran out, {}", steps), K::Muted};
    return {fmt::format("its share ran out, {}", steps), K::Alert};
  }
  if (item.outcome == "stopped") return {fmt::format("(-_-) stopped by you, {}", steps), K::Muted};
  return {fmt::format("failed, {}", steps), K::Alert};
}

ColourKind diff_line_kind(std::string_view line, std::uint8_t& mark) {
  mark = 0;
  if (line.size() >= 10 && line.starts_with("diff --git")) return K::TextBold;
  if (line.empty() || line == "@@") return K::Muted;
  if (line.size() >= 3 && (line.starts_with("+++") || line.starts_with("---"))) return K::TextBold;
  if (line.starts_with("@@") || (line.size() >= 6 && line.starts_with("index "))) return K::Muted;
  if (line.front() == '+') {
    mark = 1;
    return K::TextBold;
  }
  if (line.front() == '-') return K::MutedStruck;
  return K::Muted;
}

}  // namespace

void paint_item(const HelperResultItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::vector<std::string> task_lines = outside_text_lines(item.task);
  StyledSpan status = helper_status(item);
  status.text = unbreakable(status.text);
  const SpanLine body{{fmt::format("{}  ", item.number), K::TextBold},
                      {task_lines.empty() ? std::string() : task_lines.front(), K::Text},
                      {"  ", K::Muted},
                      status};
  const SpanLine right =
      item.no_cost ? SpanLine{} : SpanLine{{credits_three_places(item.cost) + " credits", K::Amber}};
  append_lines(out, gutter_line("HELPER", K::MutedBold, body, right, width));
  const std::string_view report = trim_white_space(item.report);
  const std::size_t c = std::max<std::size_t>(10, width > 8 ? width - 8 : 0);
  const std::vector<SpanLine> lines =
      text_needs_cleaning(report) ? markdown_lines(strip_terminal_controls(report), c) : markdown_lines(report, c);
  for (std::size_t i = 0; i < lines.size() && i < kHelperReportLines; ++i) {
    WrappedLine line{{{"       ", K::Text}}, {}, 0};
    line.left.insert(line.left.end(), lines[i].begin(), lines[i].end());
    out.push_back(std::move(line));
  }
  if (lines.size() > kHelperReportLines)
    out.push_back(plain_line("       the whole report is in the tree: ctrl+t", K::Muted));
}

void paint_item(const PlanStepsItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  std::vector<SpanLine> steps;
  std::size_t sum = 0;
  for (const PlanStep& step : item.steps) {
    const std::string text = outside_line_text(step.text);
    SpanLine spans;
    if (step.state == "now") spans = {{"\u25C9 ", K::Bright}, {text, K::TextBold}};
    else if (step.state == "done") spans = {{"\u25CF ", K::Muted}, {text, K::Muted}};
    else spans = {{"\u25CB ", K::Text}, {text, K::Text}};
    sum += line_display_width(spans);
    steps.push_back(std::move(spans));
  }
  const SpanLine stamp = step_stamp(item.stamp);
  const std::size_t w0 = std::max<std::size_t>(17, width > 0 ? width - 1 : 0);
  const std::size_t sw = line_display_width(stamp);
  const std::size_t w = sw == 0 ? w0 : (w0 > sw + 2 ? std::max<std::size_t>(17, w0 - sw - 2) : 17);
  const std::size_t gaps = steps.empty() ? 0 : 3 * (steps.size() - 1);
  const std::size_t first = out.size();
  if (w < gaps + sum + 7) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SpanLine head{{" ", K::Text}, {i == 0 ? "PLAN  " : "      ", K::MutedBold}};
      head.insert(head.end(), steps[i].begin(), steps[i].end());
      for (SpanLine& line : wrap_text(head, i == 0 ? w : w0, w0, 9)) {
        line = spans_plain_spaces(std::move(line));
        out.push_back({std::move(line), {}, 0});
      }
    }
  } else {
    SpanLine line{{" ", K::Text}, {"PLAN  ", K::MutedBold}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i) line.push_back({"   ", K::Text});
      line.insert(line.end(), steps[i].begin(), steps[i].end());
    }
    line_trim_end(line);
    out.push_back({std::move(line), {}, 0});
  }
  if (out.size() == first) out.push_back({{{" ", K::Text}, {"PLAN", K::MutedBold}}, {}, 0});
  out[first].right = stamp;
}

void paint_item(const TreeViewItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("TREE", K::MutedBold, {{outside_line_text(item.heading), K::TextBold}}, {}, width));
  // The details stand in one column, at least one blank after the widest name.
  std::vector<std::string> names;
  std::size_t column = kTreeNameColumns;
  for (const TreeEntry& entry : item.entries) {
    names.push_back(outside_line_text(entry.name));
    column = std::max(column, text_display_width(names.back()) + 1);
  }
  const std::size_t hang = 10 + column;
  for (std::size_t i = 0; i < item.entries.size(); ++i) {
    std::string name = std::move(names[i]);
    name.append(column - text_display_width(name), ' ');
    const SpanLine spans{{i + 1 == item.entries.size() ? "       \u2514\u2500 " : "       \u251C\u2500 ", K::Rule},
                         {std::move(name), K::MutedBold},
                         {outside_line_text(item.entries[i].detail), K::Text}};
    append_lines(out, hanging_block(spans, width, std::max<std::size_t>(27, hang + 10), hang));
  }
}

void paint_item(const TaskDiffItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::vector<std::string> lines = outside_text_lines(item.diff);
  std::uint64_t files = 0;
  for (const std::string& line : lines)
    if (line.starts_with("diff --git")) ++files;
  append_lines(out, gutter_line("DIFF", K::MutedBold,
                                {{fmt::format("everything tovrin code changed in this task, {}",
                                              count_words(files, "file", "files")),
                                  K::Text}},
                                {}, width));
  for (std::size_t i = 0; i < lines.size() && i < kTaskDiffLines; ++i) {
    std::uint8_t mark = 0;
    const ColourKind kind = diff_line_kind(lines[i], mark);
    out.push_back({{{"       " + lines[i], kind}}, {}, mark});
  }
  if (lines.size() > kTaskDiffLines)
    out.push_back(plain_line(
        "       " + count_words(lines.size() - kTaskDiffLines, "more line", "more lines") + " after these", K::Muted));
}

void paint_item(const DiagramItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("DIAGRAM", K::MutedBold, {{"its Mermaid source, as the model wrote it", K::Muted}}, {},
                                width));
  std::string_view source = item.source;
  while (source.ends_with('\n')) source.remove_suffix(1);
  if (source.empty()) return;
  const std::size_t w = std::max<std::size_t>(10, width > 11 ? width - 11 : 0);
  for (std::string_view rest = source;;) {
    const std::size_t at = rest.find('\n');
    const std::string line = outside_line_text(rest.substr(0, at));
    for (SpanLine& wrapped : wrap_text(code_block_lines(line, "mermaid"), w, w, 2)) {
      SpanLine row{{"          ", K::Text}};
      row.insert(row.end(), wrapped.begin(), wrapped.end());
      row = spans_plain_spaces(std::move(row));
      out.push_back({std::move(row), {}, 0});
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
}

}  // namespace tovrin::tui::paint
