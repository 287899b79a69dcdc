// Help and keys, the words, undo and redo, memories and the doctor's report in
// the transcript.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/transcript/transcript_kinds.hpp"

namespace tovrin::tui::paint {
namespace {

using K = ColourKind;

struct HelpGroup {
  std::string_view name;
  std::string_view commands;
};
constexpr HelpGroup kHelpGroups[] = {
    {"modes", "/plan /ask /go /mode /think /budget"},
    {"undo", "/undo /redo /rewind /try /attempts /fork"},
    {"review", "/diff /review /second-look /goal /commit /pr /keep"},
    {"the task", "/new /resume /name /status /stop /report /export /copy /aside /jobs /tree /watch /credits /quit"},
    {"context", "/context /compact /prompt /add-dir /rules /init /remember /memory /learn /promote"},
    {"agents", "/agents /helper /helpers"},
    {"models", "/model /connect /disconnect /group /public"},
    {"safety", "/permissions /trust /sandbox /privacy"},
    {"extending", "/skills /plugins /hooks /mcp /view"},
    {"help", "/help /words /doctor /config /feedback /colours"},
};

// "       ", the name (spaces as U+00A0) in TextBold, then spaces to `column`
// columns from the name's start (at least 2), then the rest.
SpanLine help_row(std::string_view name, std::size_t column, const std::string& rest) {
  const std::size_t w = text_display_width(name);
  return {{"       ", K::Text},
          {unbreakable(name), K::TextBold},
          {std::string(w + 2 <= column ? column - w : 2, ' '), K::Text},
          {rest, K::Text}};
}

// The report's own face for the level, in the transcript's colour for it.
StyledSpan doctor_face(FindingLevel level) {
  const std::string face = std::string(finding_face(level)) + "  ";
  switch (level) {
    case FindingLevel::Fine: return {face, K::Muted};
    case FindingLevel::Note: return {face, K::Text};
    case FindingLevel::Problem: break;
  }
  return {face, K::Alert};
}

}  // namespace

void paint_item(const HelpAndKeysItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("HELP", K::MutedBold,
                                {{"the commands, by what they're for; type / for each one's words", K::Muted}}, {},
                                width));
  for (const HelpGroup& g : kHelpGroups)
    append_lines(out, hanging_block(help_row(g.name, 12, std::string(g.commands)), width, 29, 19));
  out.emplace_back();
  append_lines(out, gutter_line("KEYS", K::MutedBold, {}, {}, width));
  for (const KeyBindingRow& b : item.bindings) {
    const std::string action = outside_line_text(b.action);
    append_lines(out, hanging_block(help_row(outside_line_text(b.key), 25,
                                             b.yours ? fmt::format("{} (yours, from keys.json)", action) : action),
                                    width, 42, 32));
  }
  for (const std::string& note : item.notes) append_lines(out, item_paragraph({{outside_line_text(note), K::TextBold}}, width));
  std::string actions;
  for (std::size_t i = 0; i < item.action_names.size(); ++i)
    actions += (i ? ", " : "") + outside_line_text(item.action_names[i]);
  append_lines(out, item_paragraph(
                        {{fmt::format("Change them in ~/.tovrin/keys.json, as Claude Code's keybindings file: "
                                      "{{\"bindings\": [{{\"context\": \"input\", \"bindings\": {{\"ctrl+e\": "
                                      "\"editor\"}}}}]}}, naming {}. The commands: type / and a list of them opens "
                                      "under the input, each with its words. The words tovrin uses, each with its one "
                                      "meaning: /words.",
                                      actions),
                          K::Muted}},
                        width));
}

void paint_item(const WordsListItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("WORDS", K::MutedBold, {}, {}, width));
  for (const std::string& raw : item.lines) {
    // A definition is told by the line as written: two spaces first, not a tab
    // that the cleaning widens into spaces.
    const bool definition = raw.size() >= 2 && raw.starts_with("  ");
    const std::string line = outside_line_text(raw);
    append_lines(out, item_paragraph({{std::string(trim_white_space(line)), definition ? K::Text : K::Muted}}, width));
  }
}

void paint_item(const UndoRedoItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  const auto joined = [](const std::vector<std::string>& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + outside_line_text(files[i]);
    return text;
  };
  std::string body;
  if (!item.conflicts.empty())
    body = fmt::format("Nothing was put back: you changed {} since tovrin code did. /undo anyway puts back tovrin code's "
                       "version of every file.",
                       joined(item.conflicts));
  else if (!item.done.empty())
    body = fmt::format("{} {}", joined(item.done),
                       item.redo ? "brought back" : item.done.size() == 1 ? "put back as it was" : "put back as they were");
  else body = item.redo ? "Nothing to bring back." : "Nothing to put back.";
  append_lines(out, gutter_line(item.redo ? "REDO" : "UNDO", K::MutedBold, {{body, K::Text}}, {}, width));
}

void paint_item(const MemoryListItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("MEMORY", K::MutedBold,
                                {{count_words(item.memories.size(), "memory to keep", "memories to keep"), K::Text}}, {},
                                width));
  for (const MemoryRow& m : item.memories)
    append_lines(out, item_paragraph({{fmt::format("{}\u00A0", m.number), K::TextBold},
                                      {outside_line_text(m.scope) + ": ", K::Muted},
                                      {outside_line_text(m.text), K::Text}},
                                     width));
  append_lines(out, item_paragraph({{"/memory keep N keeps one; /memory forget N drops it", K::Muted}}, width));
}

void paint_item(const DoctorReportItem& item, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line("DOCTOR", K::MutedBold, {{"the checks tovrin doctor makes, on this computer", K::Text}},
                                {}, width));
  const std::string* last_area = nullptr;
  std::string previous;
  for (const DoctorFinding& f : item.findings) {
    const std::string area = outside_line_text(f.area);
    if (last_area ? area != previous : !area.empty())
      append_lines(out, item_paragraph({{doctor_area_heading(area), K::TextBold}}, width));
    previous = area;
    last_area = &previous;
    append_lines(out, hanging_block({{"       ", K::Text}, doctor_face(f.level), {outside_line_text(f.words), K::Text}},
                                    width, 24, 14));
    if (f.fix)
      append_lines(out, hanging_block({{std::string(14, ' '), K::Text}, {outside_line_text(*f.fix), K::Muted}}, width, 24, 14));
  }
  append_lines(out, item_paragraph({{doctor_summary_line(item.findings), K::Muted}}, width));
}

}  // namespace tovrin::tui::paint
