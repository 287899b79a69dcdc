// The skills commands the session worker answers between turns: /skills (the
// list with each skill's uses), /skills check, /skills restore NAME, a draft's
// card, drafting, keeping and dropping, the answer to a fix, and the
// preparing of a skill the person runs as /NAME.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/skills/growing.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::tui::rozadu {

/// What /skills with a word it doesn't know says.
inline constexpr std::string_view kSkillsUsage = "/skills lists them; /skills check, /skills new [NAME], /skills restore NAME";

/// The Skills command's forms, in its byte.
inline constexpr std::uint8_t kSkillsListForm = 0;
inline constexpr std::uint8_t kSkillsNewForm = 1;    // NAME, when given, in its text
inline constexpr std::uint8_t kSkillsDraftForm = 2;  // the drafting step: a job of the worker's
inline constexpr std::uint8_t kSkillsKeepForm = 3;
inline constexpr std::uint8_t kSkillsRereadForm = 4;  // the draft's file changed in the editor
inline constexpr std::uint8_t kSkillsDropForm = 5;
inline constexpr std::uint8_t kSkillsFixForm = 6;  // "yes" or "no" in its text
inline constexpr std::uint8_t kSkillsRestoreForm = 7;  // NAME in its text
inline constexpr std::uint8_t kSkillsCheckForm = 8;

/// The drafting step (the person's yes to a draft's offer), raced by the
/// worker against the screen's commands: tells the screen drafting has begun
/// and gives the draft, or the words why not.
Task<std::variant<agent::DraftOutcome, std::string>> skill_draft_job(agent::TurnState& task,
                                                                    std::shared_ptr<agent::ModelClient> client,
                                                                    StopSignal stop,
                                                                    const QueueSender<WorkerEvent>& events);

/// What came of the drafting step, sent once its race is over and its stop put
/// away (so a keep pressed on seeing the card is a keep): the draft's card, or
/// the words why not (with what a paid step cost) and drafting ended; none (a
/// job that ended badly) gives drafting ended alone.
void skill_draft_end_send(const QueueSender<WorkerEvent>& events,
                          const std::optional<std::variant<agent::DraftOutcome, std::string>>& drafted);

/// The path of a draft made without the model that waits for the person, if
/// one does. Pure.
std::optional<std::filesystem::path> skills_made_draft_path(const agent::TurnState& task);

/// After a turn: a draft made without the model that wasn't waiting before it
/// (`before`, `skills_made_draft_path` at the turn's start) is shown as its
/// card, for the person's k, e or d. Reads the draft's file on the blocking pool.
Task<void> skills_made_draft_show(agent::TurnState& task, std::optional<std::filesystem::path> before,
                                  const QueueSender<WorkerEvent>& events);

/// Runs one Skills command on the task: the check, an offer, a draft's card
/// and the answers as skills reports, the list and failures as notices.
Task<void> skills_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events);

/// The words after a slash command's own: the line trimmed, cut after its
/// first (Unicode) white-space character and trimmed again; empty for a line
/// of one word.
std::string slash_argument_text(std::string_view line);

/// A typed "/NAME ARGUMENTS": when NAME (its leading "/"s skipped), or
/// `skill` when the screen named the skill the word found, is one of the
/// task's skills its text is set to go with the message and true comes back,
/// so the caller starts the turn with the typed text; otherwise the notice is
/// sent and false.
Task<bool> skill_run_command(agent::TurnState& task, std::string_view typed, const QueueSender<WorkerEvent>& events,
                             std::string_view skill = {});

}  // namespace tovrin::tui::rozadu
