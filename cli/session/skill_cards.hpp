// The cards of the task's skills in the transcript: a use counted for or
// against a skill, a skill set aside or listed again, an offer to draft one
// with its commands, and a fix waiting for the person's yes, each painted as a
// card with its label in the gutter and its blocks under the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/agent/turn/event.hpp"
#include "cli/session/messages.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::rozadu {

/// A skill record as its card, wrapped to `width`; one function for every
/// kind, whichever side sends the record. A skill event (the task's own):
/// "SKILL" (a use, an offer, a kept fix) or "FIX" (a change waiting for a
/// yes), whose changed lines carry mark 1 when added. A report of the skills
/// commands: "CHECK" (the lines of the skills check), "DRAFT" (the offer to
/// draft one, with what its step may cost, or the draft waiting in its file,
/// with what it cost) or, for a text, "SKILL"; drafting begun and ended give
/// no card. Pure.
std::vector<WrappedLine> live_check_skill_lines(const agent::events::Skill& event, std::size_t width);
std::vector<WrappedLine> live_check_skill_lines(const worker_events::SkillDraft& report, std::size_t width);


}  // namespace tovrin::tui::rozadu
