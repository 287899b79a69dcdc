// The cards of the task's skills in the transcript: a use counted for or
// against a skill, a skill set aside or listed again, an offer to draft one
// with its commands, and a fix waiting for the person's yes, each painted as a
// card with its label in the gutter and its blocks under the text.
#pragma once

#include <cstddef>
#include <vector>

#include "cli/agent/turn/event.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::rozadu {

/// One skill event as its card: "SKILL" (a use, an offer, a note) or "FIX" (a
/// change waiting for a yes), wrapped to `width`. The changed lines of a fix
/// carry mark 1 when added. Pure.
std::vector<PaintedLine> skill_card_lines(const agent::events::Skill& event, std::size_t width);

}  // namespace tovrin::tui::rozadu
