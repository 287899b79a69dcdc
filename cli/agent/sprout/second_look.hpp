// The second look: after a turn that used tools, a helper that only looks reads
// what the person asked and what the agent did, and flags what might be missed;
// a report that flags something goes back to the agent, which checks it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/shaped_text.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// The second look's kind: made here, looking only, on the task's model.
AgentKind second_look_prompt();
/// Whether a report says there is nothing to flag: "nothing to flag" (Markdown
/// marks and case aside) followed by nothing but white space and punctuation.
bool second_look_nothing_to_flag(std::string_view report);
/// The text with every "#", "*", "_" and "`" removed.
std::string strip_markdown_marks(std::string_view text);
/// The turn from message `from` on, after the person's message, its oldest
/// messages left out (and counted) while it is over 3,000 tokens.
std::string second_look_transcript(const std::vector<json::Json>& messages, std::size_t from, std::string_view asked);
/// The job text around a transcript.
std::string second_look_job_text(std::string_view transcript);

/// What one second look would read and cost, worked out from its first
/// request and an answer of 1,200 tokens, before it ever runs.
struct SecondLookEstimate {
  bool priced = false;       // the task's place charges credits
  std::uint64_t cost = 0;    // micro-credits, when priced
  std::uint64_t tokens = 0;  // read and written
  std::uint64_t limit = 0;   // micro-credits: a quarter of what is left of the budget
  std::uint8_t on = 0;       // the task's setting when estimated
  bool has_turns = false;    // the task has had a turn
};
/// The estimate over the task's last turn (a full transcript when it has had none).
SecondLookEstimate second_look_estimate(const TurnState& state);

}  // namespace tovrin::agent::sprout
