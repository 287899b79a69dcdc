// The screen's side of the skill prompts: the offer to draft a skill (y or
// n), the draft waiting in its file (k, e or d) and a fix to a skill (y or
// n); what the worker's skills reports and the turn's fix offers show.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/agent/turn/event.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// No key answers a skill prompt sooner than this after it came.
inline constexpr std::uint64_t kSkillKeysAfterMs = 300;

/// A key while a skill prompt waits: taken (with the command to send when it
/// answers the prompt), or not taken. One prompt at a time: the offer, else
/// the draft, else the fix.
struct SkillKey {
  bool taken = false;
  std::optional<SessionCommand> command;
};
SkillKey skill_offer_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms);

/// A line typed in plain lines while a skill prompt waits: one of the
/// prompt's letters (y or n; k, e or d) or "esc" answers it as the key would,
/// and true comes back; any other line is left to be a message.
bool skill_prompt_line(SessionState& state, std::string_view line, std::uint64_t now_ms);

/// What one of the worker's skills reports shows: its card, and the prompt it
/// opens or closes.
void skill_event_apply(SessionState& state, worker_events::SkillDraft report, std::uint64_t now_ms);

/// The turn's skill event: its card, and for a fix the prompt that waits for
/// the person's yes.
void skill_status_apply(SessionState& state, const agent::events::Skill& event, std::uint64_t now_ms);

/// The prompt that waits, for the live area's words and keys; none when none waits.
std::optional<SkillPrompt> skill_prompt_shown(const SessionState& state);

}  // namespace tovrin::tui::rozadu
