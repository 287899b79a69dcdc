// Learning memory notes from a task: one paid step asks the model for at most
// three short notes from what the task showed; each readable one waits in the
// project's notes for the person's yes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/memory/note.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The most output tokens of the learn step.
inline constexpr std::uint32_t kLearnAnswerTokens = 800;

/// One note the model proposed, as read from its answer.
struct LearnedLine {
  memory::NoteKind kind = memory::NoteKind::note;
  std::string key;  // the model's key, after "learned: "
  std::string text;
};

/// The first three lines of the answer (LF ends a line, a CR before it goes;
/// every line counts), each read as one JSON object: "kind" (command,
/// constraint, fix or fact; anything else is a note), "key" and "text"; lines
/// that aren't JSON or have a blank text are skipped. Pure.
std::vector<LearnedLine> learn_answer_lines(std::string_view answer);

/// The learn step: refuses without notes or when its estimate passes what is
/// left of the budget (nothing spent then); otherwise takes one step, counts
/// its usage, writes the "learn" record and proposes each note read from the
/// answer (refused ones skipped without a word). Gives the proposals, for
/// the caller to tell the host once the job is over, or the words why not.
/// Runs on the session worker's task; the store's writes go to the blocking pool.
Task<std::expected<std::vector<MemoryProposal>, std::string>> memory_propose_job(
    TurnState& state, std::shared_ptr<ModelClient> client, StopSignal stop);

}  // namespace tovrin::agent
