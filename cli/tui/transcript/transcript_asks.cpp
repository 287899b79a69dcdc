// Questions, stops, trust and cards in the transcript.
#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;

void dotted_rule(std::size_t width, std::vector<WrappedLine>& out) {
  std::string rule = " ";
  for (std::size_t i = 3; i < width; ++i) rule += "\u2504";
  out.push_back(plain_line(rule, K::Rule));
}

std::string remove_unknown_status(std::string text) {
  constexpr std::string_view kUnknown = " <unknown status code>";
  for (std::size_t at; (at = text.find(kUnknown)) != std::string::npos;) text.erase(at, kUnknown.size());
  return text;
}

std::string pad_to(std::string_view text, std::size_t columns) {
  std::string out(text);
  for (std::size_t w = text_display_width(text); w < columns; ++w) out += ' ';
  return out;
}

std::string_view trust_item_kind_text(TrustKind kind) {
  switch (kind) {
    case TrustKind::Rules: return "rules";
    case TrustKind::Import: return "import";
    case TrustKind::Skill: return "skill";
    case TrustKind::Helper: return "helper";
    case TrustKind::Hooks: return "hooks";
    case TrustKind::Mcp: return "MCP";
    case TrustKind::Plugin: return "plugin";
    case TrustKind::Script: return "script";
    case TrustKind::Check: return "check";
  }
  return "rules";
}

std::string trust_entry_text(const TrustEntry& e, std::string_view what) {
  const std::string name = outside_line_text(e.name);
  const std::string files = count_words(e.count, "file", "files");
  switch (e.kind) {
    case TrustKind::Rules: return name;
    case TrustKind::Import: return name + ": from outside the project, read with the file that imports it";
    case TrustKind::Skill: return fmt::format("{}, {}", name, files);
    case TrustKind::Helper: return name + ": a kind of helper's instructions";
    case TrustKind::Hooks: return name + ": runs commands as you, outside the sandbox";
    case TrustKind::Mcp: return name + ": starts servers as you, outside the sandbox";
    case TrustKind::Plugin: return fmt::format("{}, {}: its programs run as you, outside the sandbox", name, files);
    case TrustKind::Script:
      if (e.count == 1) return fmt::format("{}: what {} run", name, what);
      return fmt::format("{}, {} files: what {} run", name, e.count, what);
    case TrustKind::Check: return name + ": a check /review's helpers read";
  }
  return name;
}

}  // namespace

void paint_item(const QuestionCardItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, card_draw(item.card, item.flag != 0, width));
}

void paint_item(const StopItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string text = remove_unknown_status(outside_line_text(item.text));
  append_lines(out, gutter_line("STOP", K::Alert, {{text, K::Text}}, {}, width));
  if (std::optional<std::string> advice = stop_advice(text)) append_lines(out, item_paragraph({{*advice, K::Muted}}, width));
}

void paint_item(const PlanApprovalItem&, std::size_t width, std::vector<WrappedLine>& out) {
  dotted_rule(width, out);
  append_lines(out, gutter_line("ASK", K::MutedBold, {{"Make the changes?", K::TextBold}}, {}, width));
  append_lines(out, item_paragraph({{"A fresh start makes them as a new task with only the plan, which costs less.", K::Muted}},
                                   width));
}

void paint_item(const TrustQuestionItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  dotted_rule(width, out);
  std::size_t plugins = 0;
  for (const TrustEntry& e : item.entries) plugins += e.kind == TrustKind::Plugin;
  const std::string heading = plugins == 0                     ? "This folder has files of its own that tovrin code would use:"
                              : plugins == item.entries.size() ? "Plugins that tovrin code would use:"
                                                               : "This folder's own files, and plugins, that tovrin code would use:";
  append_lines(out, gutter_line("TRUST", K::MutedBold, {{heading, K::TextBold}}, {}, width));
  std::string_view what = "its hooks or servers";
  for (const TrustEntry& e : item.entries) {
    const std::string_view state = e.state == TrustState::New ? "new" : e.state == TrustState::Changed ? "changed" : "unchanged";
    const SpanLine spans{{"       ", K::Text},
                         {pad_to(state, 11), e.state == TrustState::Unchanged ? K::Muted : K::TextBold},
                         {pad_to(trust_item_kind_text(e.kind), 8), K::Muted},
                         {trust_entry_text(e, what), K::Text}};
    append_lines(out, hanging_block(spans, width, 37, 26));
    if (e.kind == TrustKind::Hooks) what = "those commands";
    else if (e.kind == TrustKind::Mcp) what = "those servers";
  }
  append_lines(out, item_paragraph({{"Use them? Your yes counts for these files as they are now: if one changes, or a new "
                                     "one comes, tovrin code asks again. Until you say yes, this task runs without them.",
                                     K::Muted}},
                                   width));
}

void paint_item(const PublicQuestionItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string place = outside_line_text(item.place);
  append_lines(out, gutter_line("PUBLIC", K::MutedBold,
                                {{fmt::format("Move this task from {} to the public network?", place), K::TextBold}}, {},
                                width));
  std::vector<std::string> parts{count_words(item.messages, "message of yours", "messages of yours")};
  if (!item.files_read.empty()) {
    std::string names;
    for (std::size_t i = 0; i < item.files_read.size() && i < 3; ++i) names += (i ? ", " : "") + outside_line_text(item.files_read[i]);
    const std::string more =
        item.files_read.size() > 3 ? fmt::format(" and {} more", item.files_read.size() - 3) : std::string();
    parts.push_back(fmt::format("the {} it read ({}{})", count_words(item.files_read.size(), "file", "files"), names, more));
  }
  if (item.printed) parts.push_back("what its commands printed");
  append_lines(out, item_paragraph({{fmt::format("A computer on the public network answers each step, and can read all "
                                                 "of the task: {}, about {} tokens.",
                                                 join_words(parts), tokens_short(item.tokens)),
                                     K::Text}},
                                   width));
  append_lines(out, item_paragraph(
                        {{fmt::format("{} answers there, and each step costs credits: the next may cost up to ",
                                      outside_line_text(item.model)),
                          K::Text},
                         {unbreakable(credits_three_places(item.next_cost) + " credits"), K::Amber},
                         {fmt::format(". This task has {} of its {} credits left", credits_short_text(item.left),
                                      format_micro_amount(item.budget)),
                          K::Text},
                         {item.balance ? fmt::format("; you have {} credits.", credits_short_text(*item.balance))
                                       : std::string("."),
                          K::Text}},
                        width));
  if (item.memories > 0)
    append_lines(out, item_paragraph({{fmt::format("{} tovrin code learned in a private group {} out of it.",
                                                   count_words(item.memories, "memory", "memories"),
                                                   item.memories == 1 ? "stays" : "stay"),
                                       K::Muted}},
                                     width));
  append_lines(out, item_paragraph({{fmt::format("/public yes moves it; until then it stays in {}, free.", place), K::Muted}},
                                   width));
}

void paint_item(const InfoSheet& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line(outside_line_text(item.label), K::MutedBold, {{outside_line_text(item.text), K::Text}}, {},
                                width));
  for (const auto& [text, dim] : item.lines)
    append_lines(out, item_paragraph({{outside_line_text(text), dim ? K::Muted : K::Text}}, width));
}

void paint_item(const ReviewPaneItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  if (item.lines) append_lines(out, item.lines(width));
}

void paint_item(const AttemptEntry& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, attempts_card_lines(item.card, width));
}

void paint_item(const TaskCardItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, task_card_lines(item.card, width));
}

void paint_item(const CheckSkillLinesItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  if (item.lines) append_lines(out, item.lines(width));
}

}  // namespace tovrin::tui::paint
