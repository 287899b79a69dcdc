// The skills' cards in the transcript.
#include "cli/session/skill_cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/transcript/paragraphs.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui::rozadu {
namespace {

using K = ColourKind;

// A card's head: the label in the gutter (muted, bold), then its text; the
// right-hand spans always on the first line, which wraps narrower to leave
// them room (17 columns at least), however narrow the window.
std::vector<WrappedLine> card_head_lines(std::string_view label, const SpanLine& body, const SpanLine& right,
                                         std::size_t width) {
  return labelled_paragraph(label, body, right, width);
}

// A block under the card's text: seven spaces, then the spans wrapped.
std::vector<WrappedLine> card_block_lines(const SpanLine& spans, std::size_t width) {
  return item_paragraph(spans, width);
}

void card_append(std::vector<WrappedLine>& out, std::vector<WrappedLine> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string card_tabs_out(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') out += "    ";
    else out += c;
  }
  return out;
}

// A changed line of a fix: "- " removed (struck, "−"), any other added ("+").
std::vector<WrappedLine> card_change_lines(std::string_view change, std::size_t width) {
  const bool removed = change.starts_with("- ");
  if (removed || change.starts_with("+ ")) change.remove_prefix(2);
  const std::size_t w2 = std::max<std::size_t>(width > 0 ? width - 1 : 0, 19);
  const SpanLine spans{{std::string("       ") + (removed ? "\u2212 " : "+ "), K::Muted},
                       {outside_line(card_tabs_out(change)), removed ? K::MutedStruck : K::TextBold}};
  std::vector<WrappedLine> out;
  for (SpanLine& line : wrap_text(spans, w2, w2, 9)) {
    WrappedLine painted;
    painted.left = spans_plain_spaces(std::move(line));
    painted.mark = removed ? 0 : 1;
    out.push_back(std::move(painted));
  }
  return out;
}

std::string card_use_words(const agent::events::Skill& e, const std::string& name, const std::string& why) {
  if (e.state == "for") return fmt::format("a use of {} counted for it: {}", name, why);
  if (e.state == "against") return fmt::format("a use of {} counted against it: {}", name, why);
  if (e.state == "restored") return fmt::format("{} is listed again", name);
  if (e.state == "set_aside")
    return fmt::format("{} is set aside, so it isn't listed: {}; /skills restore {} lists it again", name, why, name);
  return fmt::format("{}: {}, {}", name, outside_line(e.state), why);
}

void card_numbered_commands(std::vector<WrappedLine>& out, const std::vector<std::string>& commands,
                            std::size_t width) {
  for (std::size_t i = 0; i < commands.size(); ++i)
    card_append(out, card_block_lines({{fmt::format("{}. ", i + 1), K::Muted}, {outside_line(commands[i]), K::Text}},
                                    width));
}

// The tasks a draft comes from, each in curly quotes.
std::string card_tasks_words(const std::vector<std::string>& tasks) {
  if (tasks.empty()) return "this task";
  std::string quoted;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    quoted += (i ? " and " : "") + ("\u201c" + outside_line(tasks[i]) + "\u201d");
  return (tasks.size() == 1 ? "the task " : "the tasks ") + quoted;
}

// A line of the draft as the card shows it: tabs as four spaces, cut with "…"
// to the room the card leaves.
std::string card_draft_line(std::string_view line, std::size_t room) {
  const std::string text = outside_line(card_tabs_out(line));
  if (text_display_width(text) <= room) return text;
  std::string kept;
  std::size_t used = 0;
  for (std::string_view g : split_graphemes(text)) {
    const std::size_t w = grapheme_display_width(g);
    if (used + w + 1 > room) break;
    kept += g;
    used += w;
  }
  return kept + "\u2026";
}

std::vector<WrappedLine> card_draft_in_file(const worker_events::SkillDraft& r, std::size_t width) {
  std::vector<WrappedLine> out;
  SpanLine right;
  if (r.cost_known && r.cost_micro > 0) right.push_back({credits_three_places(r.cost_micro) + " credits", K::Amber});
  card_append(out, card_head_lines("DRAFT",
                               {{fmt::format("{}: ready for your yes, kept as {}", outside_line(r.name),
                                             outside_line(r.path)),
                                 K::Text}},
                               right, width));
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < r.text.size();) {
    const std::size_t end = std::min(r.text.find('\n', at), r.text.size());
    lines.push_back(std::string_view(r.text).substr(at, end - at));
    at = end + 1;
  }
  const std::size_t room = width > 10 ? width - 10 : 0;
  for (std::size_t i = 0; i < lines.size() && i < 24; ++i) {
    WrappedLine line;
    line.left = {{"         ", K::Text}, {card_draft_line(lines[i], room), K::Text}};
    out.push_back(std::move(line));
  }
  if (lines.size() > 24)
    card_append(out, card_block_lines({{fmt::format("{} more lines after these", lines.size() - 24), K::Muted}}, width));
  if (r.lines_left_out > 0)
    card_append(out, card_block_lines({{fmt::format("its last {} lines were left out, for length: a skill is best kept "
                                                  "short",
                                                  r.lines_left_out),
                                      K::Muted}},
                                    width));
  card_append(out, card_block_lines({{"Read it first: it waits in a file of yours, and e opens it in your editor.",
                                    K::Muted}},
                                  width));
  return out;
}

}  // namespace

std::vector<WrappedLine> live_check_skill_lines(const worker_events::SkillDraft& r, std::size_t width) {
  using Kind = worker_events::SkillDraft::Kind;
  std::vector<WrappedLine> out;
  switch (r.kind) {
    case Kind::Check:
      card_append(out, card_head_lines("CHECK", {{"the skills, and what needs a look", K::Text}}, {}, width));
      for (const std::string& line : r.lines) card_append(out, card_block_lines({{outside_line(line), K::Text}}, width));
      return out;
    case Kind::Offer: {
      SpanLine body{{fmt::format("a skill drafted from what {} ran, in one step, as {}: ", card_tasks_words(r.tasks),
                                 outside_line(r.name)),
                     K::Text}};
      if (r.charges) {
        body.push_back({"up to ", K::Text});
        body.push_back({format_micro_amount(r.cost_micro) + "\u00a0credits", K::Amber});
      } else {
        body.push_back({std::string(kNoCreditsHere), K::Text});
      }
      card_append(out, card_head_lines("DRAFT", body, {}, width));
      card_numbered_commands(out, r.lines, width);
      card_append(out, card_block_lines({{"It reads these commands and the tasks' names, never your files. Nothing is "
                                        "kept without your yes.",
                                        K::Muted}},
                                      width));
      return out;
    }
    case Kind::Draft: return card_draft_in_file(r, width);
    case Kind::Text:
      card_append(out, card_head_lines("SKILL", {{outside_line(r.text), K::Text}}, {}, width));
      return out;
    case Kind::Drafting:
    case Kind::Ended:
    case Kind::List: return out;  // the list is the skills listing, not a card
  }
  return out;
}

std::vector<WrappedLine> live_check_skill_lines(const agent::events::Skill& e, std::size_t width) {
  const std::string name = outside_line(e.name), why = outside_line(e.why);
  std::vector<WrappedLine> out;
  if (e.state == "offered") {
    card_append(out, card_head_lines("SKILL", {{fmt::format("a draft can be written: {}", why), K::Text}}, {},
                                 width));
    card_numbered_commands(out, e.commands, width);
    // A generated-files skill is drafted already, without the model: it waits to be kept.
    const std::string next =
        e.why.ends_with(" in a run that passed")
            ? std::string("/skills keep keeps it (its draft waits in a file of yours); /skills drop drops it")
            : fmt::format("/skills new shows what its one step costs, then drafts it as {} for your yes", name);
    card_append(out, card_block_lines({{next, K::Muted}}, width));
    return out;
  }
  if (e.state == "fix") {
    card_append(out, card_head_lines("FIX",
                                 {{fmt::format("a change to the skill {}, for your yes: {}", name, why), K::Text}}, {},
                                 width));
    for (const std::string& change : e.change) card_append(out, card_change_lines(change, width));
    return out;
  }
  if (e.state == "fixed") {
    card_append(out, card_head_lines("SKILL", {{fmt::format("{} changed: {}", name, why), K::Text}}, {},
                                 width));
    for (const std::string& change : e.change) card_append(out, card_change_lines(change, width));
    return out;
  }
  card_append(out, card_head_lines("SKILL", {{card_use_words(e, name, why), K::Text}}, {}, width));
  return out;
}

}  // namespace tovrin::tui::rozadu
