// Models, the model switch, the session's status, the task list and the
// task report in the transcript.
#include <fmt/format.h>

#include <algorithm>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;

std::string window_k(std::uint32_t window) { return fmt::format("{}k", window / 1000); }

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

void paint_item(const ModelListItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string place = outside_line_text(item.place);
  append_lines(out, gutter_line("MODELS", K::MutedBold, {{"in " + place, K::Text}}, {}, width));
  if (item.models.empty()) {
    append_lines(out, item_paragraph({{fmt::format("none is served in {} right now", place), K::Muted}}, width));
    return;
  }
  for (std::size_t i = 0; i < item.models.size(); ++i) {
    const ModelRow& m = item.models[i];
    if (m.heading) append_lines(out, item_paragraph({{outside_line_text(*m.heading), K::Muted}}, width));
    std::vector<std::string> parts;
    if (m.current) parts.push_back("the task is on it");
    if (m.window_known) parts.push_back(window_k(m.window) + " context");
    for (const std::string& d : m.details) parts.push_back(outside_line_text(d));
    SpanLine row{{fmt::format("{}\u00A0\u00A0", i + 1), K::Muted},
                 {unbreakable(outside_line_text(m.name)), m.current ? K::TextBold : K::Text}};
    if (!parts.empty()) {
      std::string joined;
      for (const std::string& p : parts) joined += " \u00B7 " + p;
      row.push_back({joined, K::Muted});
    }
    append_lines(out, item_paragraph(row, width));
  }
  append_lines(out, item_paragraph({{"/model N, or a part of its name, switches to it from the next step", K::Muted}},
                                   width));
}

void paint_item(const ModelSwitchItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string model = outside_line_text(item.model), place = outside_line_text(item.place);
  std::string body;
  if (item.moved) {
    body = fmt::format("to {}, on {}, from the next step", place, model);
  } else {
    const bool on = place.starts_with("this computer") || place.starts_with("your server");
    body = fmt::format("{} {} {}, from the next step", model, on ? "on" : "in", place);
  }
  SpanLine right;
  if (item.price) right = {{outside_line_text(*item.price), K::Muted}};
  else if (item.is_public) right = {{"each step costs credits", K::Amber}};
  else right = {{"free", K::Muted}};
  append_lines(out, gutter_line(item.moved ? "MOVED" : "MODEL", K::MutedBold, {{body, K::TextBold}}, right, width));
  const auto note = [&](const std::string& text) { append_lines(out, item_paragraph({{text, K::Muted}}, width)); };
  if (item.not_served)
    note(fmt::format("{} isn't served in {}, so {} answers there.", outside_line_text(*item.not_served), place, model));
  if (item.tools_changed) {
    std::vector<std::string> tools, missing;
    for (const std::string& t : item.tools) tools.push_back(outside_line_text(t));
    for (const std::string& t : item.missing_tools) missing.push_back(outside_line_text(t));
    std::string text = "It changes files with " + join_words(tools);
    if (!missing.empty())
      text += fmt::format("; the steps above used {}, which it doesn't have, and it's told so with your next message",
                          join_words(missing));
    note(text + ".");
  }
  std::string size = fmt::format("The conversation is about {} tokens, of the {} it holds.",
                                 tokens_short(item.conversation), window_k(item.window));
  if (item.conversation > item.summarise_threshold) size += " Its next step summarises the older steps, to fit.";
  else if (item.conversation > item.clear_threshold) size += " Its next step clears older results, to fit.";
  note(size);
  if (item.memories_left_out > 0)
    note(fmt::format("{} tovrin code learned in a private group came out of the conversation first.",
                     count_words(item.memories_left_out, "memory", "memories")));
  if (item.is_public)
    note(std::string(agent::kPublicNetworkDisclosure));
  for (const std::string& n : item.notes) note(outside_line_text(n));
}

void paint_item(const StatusViewItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const SpanLine head = item.task_name ? SpanLine{{outside_line_text(*item.task_name), K::TextBold}}
                                       : SpanLine{{"a new task: it's named from your first message", K::Muted}};
  append_lines(out, gutter_line("STATUS", K::MutedBold, head, {}, width));
  const auto row = [&](std::string_view label, const SpanLine& value) { append_lines(out, status_row(label, value, width)); };
  row("model", {{unbreakable(outside_line_text(item.model)), K::Text},
                {" \u00B7 thinking " + outside_line_text(item.thinking), K::Muted}});
  const std::string place = outside_line_text(item.place);
  StyledSpan cost{"free", K::Muted};
  if (item.is_public) cost = {"each step costs credits", K::Amber};
  else if (item.billing != StatusBilling::None) cost = {"billed to your key", K::Muted};
  else if (place.starts_with("your server")) cost = {"no credits", K::Muted};
  row("where it runs", {{place, K::Text}, {" \u00B7 ", K::Muted}, cost});
  row("mode", {{item.mode == StatusMode::PlanMode   ? "plan mode"
                : item.mode == StatusMode::AskFirst ? "ask first"
                                                    : "go ahead",
                K::Text}});
  row("context", {{fmt::format("{} of {} tokens", tokens_short(item.conversation), window_k(item.window)), K::Text}});
  if (item.billing == StatusBilling::ProviderKeyDollars) {
    row("credits", {{dollars_from_micro(item.micro_dollars), K::Text},
                    {" so far, an estimate; your provider's bill is the real figure", K::Muted}});
  } else if (item.spent > 0 || item.is_public) {
    row("credits", {{credits_three_places(item.spent), K::Amber},
                    {" spent \u00B7 ", K::Muted},
                    {credits_three_places(item.spent > item.budget ? 0 : item.budget - item.spent), K::Amber},
                    {" left of a budget of ", K::Muted},
                    {format_micro_amount(item.budget), K::Amber}});
  }
  row("permissions", {{item.permissions == 0   ? std::string("none yet \u00B7 /permissions says how to keep one")
                       : item.permissions == 1 ? std::string("1 in force \u00B7 /permissions to see it")
                                               : fmt::format("{} in force \u00B7 /permissions to see them", item.permissions),
                       K::Text}});
  row("this folder", {{item.folder_trust == FolderTrust::NoOwnFiles ? "it has no files of its own to trust"
                       : item.folder_trust == FolderTrust::Trusted  ? "trusted: its own files are used"
                                                                    : "not trusted: its own files aren't used \u00B7 /trust",
                       K::Text}});
  std::vector<std::string> servers;
  for (const StatusMcpServer& s : item.mcp_servers)
    servers.push_back(unbreakable(s.started ? fmt::format("{}, running with {}", outside_line_text(s.name),
                                                          count_words(s.tools, "tool", "tools"))
                                            : fmt::format("{}, starts when first used", outside_line_text(s.name))));
  if (item.mcp_waiting > 0)
    servers.push_back(unbreakable(fmt::format("{} waiting for your yes \u00B7 /mcp", count_words(item.mcp_waiting, "more", "more"))));
  std::string mcp;
  for (std::size_t i = 0; i < servers.size(); ++i) mcp += (i ? " \u00B7\u00A0" : "") + servers[i];
  row("MCP servers", {{servers.empty() ? std::string("none") : mcp, K::Text}});
  std::vector<std::string> skills;
  for (const std::string& s : item.skills) skills.push_back(outside_line_text(s));
  std::string skill_text = "none";
  if (skills.size() > 8) {
    skill_text.clear();
    for (std::size_t i = 0; i < 8; ++i) skill_text += (i ? ", " : "") + skills[i];
    skill_text = fmt::format("{} and {} more", skill_text, skills.size() - 8);
  } else if (!skills.empty()) {
    skill_text = join_words(skills);
  }
  row("skills", {{skill_text, K::Text}});
}

void paint_item(const TaskListItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string head = item.query ? fmt::format("\u201C{}\u201D fits {} tasks in this folder",
                                                    outside_line_text(*item.query), item.matches)
                                      : std::string("earlier in this folder, newest first");
  append_lines(out, gutter_line("TASKS", K::MutedBold, {{head, K::Text}}, {}, width));
  for (const TaskListRow& t : item.tasks) {
    SpanLine spans{{"       ", K::Text},
                   {fmt::format("{}\u00A0\u00A0", t.number), K::Muted},
                   {unbreakable(outside_line_text(t.name)), K::TextBold}};
    if (t.current) detail_append(spans, "the task you're in", K::Muted);
    detail_append(spans, count_words(t.steps, "step", "steps"), K::Muted);
    if (t.cost > 0) detail_append(spans, credits_three_places(t.cost) + " credits", K::Amber);
    else detail_append(spans, "free", K::Muted);
    detail_append(spans, fmt::format("{} {}", format_month_day(t.started_ms), format_clock_time(t.started_ms)), K::Muted);
    const std::size_t d = decimal_digits(t.number);
    append_lines(out, hanging_block(spans, width, d + 19, d + 9));
  }
  if (item.older > 0)
    append_lines(out, item_paragraph({{fmt::format("and {}, each found by its name too",
                                                   count_words(item.older, "older task", "older tasks")),
                                       K::Muted}},
                                     width));
  append_lines(out, item_paragraph({{item.query ? "/resume N picks one up; or say more of its name"
                                                : "/resume N, or a part of its name, picks one up",
                                     K::Muted}},
                                   width));
}

// Who answered a step, in the report's column of 16: padded by the columns it
// takes on the screen, and cut with "…" where it would run past the column.
std::string report_who_cell(std::string_view who) {
  constexpr std::size_t kColumn = 16;
  std::string cell = outside_line_text(who);
  if (text_display_width(cell) > kColumn) cell = std::string(cut_to_width(cell, kColumn - 1)) + "\u2026";
  cell.append(kColumn - std::min(kColumn, text_display_width(cell)), ' ');
  return cell;
}

void paint_item(const TaskReportItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  std::uint64_t read = 0, written = 0, thinking = 0, spent = 0;
  const auto add = [](std::uint64_t& a, std::uint64_t b) { a = b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  for (const ReportStepRow& s : item.steps) add(read, s.read), add(written, s.written), add(thinking, s.thinking), add(spent, s.cost);
  std::string files;
  for (std::size_t i = 0; i < item.files_changed.size(); ++i)
    files += (i ? ", " : "") + outside_line_text(item.files_changed[i]);
  append_lines(out, report_row(width, "TASK", {{outside_line_text(item.task_name), K::Text}}));
  append_lines(out, report_row(width, "CHANGED", {{files.empty() ? std::string("nothing") : files, K::Text}}));
  append_lines(out, report_row(width, "READ",
                               {{fmt::format("{} tokens \u00B7 wrote {}, of which {} were thinking",
                                             digits_with_commas(read), digits_with_commas(written),
                                             digits_with_commas(thinking)),
                                 K::Text}}));
  append_lines(out, report_row(width, "SPENT", {{format_micro_amount(spent) + " credits", K::Amber}}));
  out.emplace_back();
  out.push_back({{{" ", K::Text},
                  {fmt::format("{:<6}{:<16}{:>10}{:>11}{:>9}  CHECK", "STEP", "WHO", "CREDITS", "WITNESSED", "ENTRY"),
                   K::MutedBold}},
                 {},
                 0});
  std::vector<std::string> problems;
  const bool pending = std::any_of(item.ledger.begin(), item.ledger.end(),
                                   [](const LedgerRecordRow& r) { return r.state == LedgerState::Pending; });
  for (const ReportStepRow& s : item.steps) {
    const LedgerRecordRow* record = nullptr;
    if (s.entry)
      for (const LedgerRecordRow& r : item.ledger)
        if (r.entry == *s.entry) record = &r;
    std::string witnessed;
    StyledSpan check{"no entry", K::Muted};
    if (s.entry && !record) check = {"not checked", K::Muted};
    if (record && record->state == LedgerState::Checked) check = {"checked", K::Muted}, witnessed = std::to_string(record->count);
    if (record && record->state == LedgerState::Pending) check = {"not yet signed by the witnesses", K::Muted};
    if (record && record->state == LedgerState::Failed) {
      check = {"failed", K::Alert};
      problems.push_back(fmt::format("entry {}: {}", digits_with_commas(record->entry), outside_line_text(record->reason)));
    }
    out.push_back({{{fmt::format(" {:<6}", s.step), K::Muted},
                    {report_who_cell(s.who), K::Text},
                    {fmt::format("{:>10}", fmt::format("{}.{:06}", s.cost / 1'000'000, s.cost % 1'000'000)), K::Amber},
                    {fmt::format("{:>11}", witnessed), K::Text},
                    {fmt::format("{:>9}", s.entry ? digits_with_commas(*s.entry) : std::string()), K::Text},
                    {"  " + check.text, check.kind}},
                   {},
                   0});
  }
  for (const std::string& p : problems) append_lines(out, gutter_line("STOP", K::Alert, {{p, K::Text}}, {}, width));
  if (pending)
    append_lines(out, item_paragraph({{"An entry not yet signed by the witnesses is in their next signing; tovrin "
                                       "ledger verify ENTRY checks it then.",
                                       K::Muted}},
                                     width));
}

}  // namespace tovrin::tui::paint
