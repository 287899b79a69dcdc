// The skills' cards in the transcript.
#include "cli/session/skill_cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui::rozadu {
namespace {

using K = ColourKind;

void card_append(std::vector<PaintedLine>& out, std::vector<PaintedLine> more) {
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
std::vector<PaintedLine> card_change_lines(std::string_view change, std::size_t width) {
  const bool removed = change.starts_with("- ");
  if (removed || change.starts_with("+ ")) change.remove_prefix(2);
  const std::size_t w2 = std::max<std::size_t>(width > 0 ? width - 1 : 0, 19);
  const SpanLine spans{{std::string("       ") + (removed ? "\u2212 " : "+ "), K::Muted},
                       {outside_line(card_tabs_out(change)), removed ? K::MutedStruck : K::TextBold}};
  std::vector<PaintedLine> out;
  for (SpanLine& line : wrap_text(spans, w2, w2, 9)) {
    PaintedLine painted;
    painted.left = nbsp_to_spaces(std::move(line));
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

}  // namespace

std::vector<PaintedLine> skill_card_lines(const agent::events::Skill& e, std::size_t width) {
  const std::string name = outside_line(e.name), why = outside_line(e.why);
  std::vector<PaintedLine> out;
  if (e.state == "offered") {
    card_append(out, gutter_line("SKILL", K::MutedBold, {{fmt::format("a draft can be written: {}", why), K::Text}}, {},
                                 width));
    for (std::size_t i = 0; i < e.commands.size(); ++i)
      card_append(out, indented_block({{fmt::format("{}. ", i + 1), K::Muted}, {outside_line(e.commands[i]), K::Text}},
                                      width));
    // A generated-files skill is drafted already, without the model: it waits to be kept.
    const std::string next =
        e.why.ends_with(" in a run that passed")
            ? std::string("/skills keep keeps it (its draft waits in a file of yours); /skills drop drops it")
            : fmt::format("/skills new shows what its one step costs, then drafts it as {} for your yes", name);
    card_append(out, indented_block({{next, K::Muted}}, width));
    return out;
  }
  if (e.state == "fix") {
    card_append(out, gutter_line("FIX", K::MutedBold,
                                 {{fmt::format("a change to the skill {}, for your yes: {}", name, why), K::Text}}, {},
                                 width));
    for (const std::string& change : e.change) card_append(out, card_change_lines(change, width));
    card_append(out,
                indented_block({{"/skills fix yes changes the skill; /skills fix no leaves it", K::Muted}}, width));
    return out;
  }
  if (e.state == "fixed") {
    card_append(out, gutter_line("SKILL", K::MutedBold, {{why, K::Text}}, {}, width));
    for (const std::string& change : e.change) card_append(out, card_change_lines(change, width));
    return out;
  }
  card_append(out, gutter_line("SKILL", K::MutedBold, {{card_use_words(e, name, why), K::Text}}, {}, width));
  return out;
}

}  // namespace tovrin::tui::rozadu
