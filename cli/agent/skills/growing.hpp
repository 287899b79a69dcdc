// Growing the project's skills from what its tasks showed: the draft card and
// its cost, the one drafting step and its checks, the draft file kept outside
// the project, keeping a draft (read again from its file) into the project's
// .agents/skills, dropping it, and fixes to a skill that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/skills/drafts.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The most tokens the drafting step writes.
inline constexpr std::uint32_t kDraftAnswerTokens = 4096;

/// What /skills new shows before anything is paid.
struct DraftCard {
  std::string name;
  std::vector<std::string> tasks;
  std::vector<std::string> commands;
  std::uint64_t cost_bound = 0;  // micro-credits
  bool costs_credits = true;
};

/// What drafting gave: a draft kept for the person's yes, or why not.
struct DraftOutcome {
  bool kept = false;
  std::string name;
  std::string text;          // the skill file text
  std::string project_path;  // ".agents/skills/{name}/SKILL.md"
  std::filesystem::path draft_path;
  std::uint32_t step = 0;
  std::uint64_t cost = 0;
  bool costs_credits = true;
  std::size_t lines_left_out = 0;
  std::string why;  // refused: the words for the person
  std::optional<StepUsage> usage;
  bool paid = false;
};

/// The words of a draft that can't be made without a home folder, or without a source.
inline constexpr std::string_view kNoDraftHome = "there's no tovrin home here to keep a draft in";
inline constexpr std::string_view kNothingToDraft =
    "there's nothing to draft from yet: /skills new drafts a skill from the commands of a message whose tests passed "
    "in this task";
inline constexpr std::string_view kNoDraftWaiting = "there's no draft waiting: /skills new drafts one";

/// Whether drafting at the task's place costs credits: everywhere but this
/// computer, the person's own server and a provider with the person's key
/// (`place_label_is_valid`; no place at all counts as an empty key).
bool growing_place_costs_credits(const std::optional<std::string>& place);

/// What a draft would be made from now: the last offer, else the last message
/// whose tests passed; none without either.
std::optional<DraftSource> growing_draft_source(const TurnState& state);

/// The system text and the user text of the drafting request.
std::pair<std::string, std::string> growing_draft_prompt(const DraftSource& source,
                                                         const std::optional<std::string>& test_command);

/// The drafting request: the two messages, no tools, at most 4,096 written
/// tokens, low effort, `budget_left` (micro-credits) as its spending limit.
StepRequest growing_draft_request(const TurnState& state, const DraftSource& source, std::uint64_t budget_left);

/// The card for a source: its cost bound at the task's prices.
DraftCard growing_draft_offer(const TurnState& state, const DraftSource& source);

/// /skills new [NAME]: the card, the source kept to be drafted; or the words why not.
std::variant<DraftCard, std::string> growing_prepare_draft(TurnState& state, const std::optional<std::string>& name);

/// `<home>/code/skills/drafts/<folder key>/<name>.md`.
Result<std::filesystem::path> growing_draft_path(const std::filesystem::path& home, const std::filesystem::path& folder,
                                                 std::string_view name);

/// Writes a private file (0600, its folders 0700) whole.
Status growing_write_private(const std::filesystem::path& path, std::string_view text);

/// The drafting step: the pending source (or the current one) drafted by the
/// model, the answer checked for poisoning, read, checked again and written to
/// the draft file; the draft then waits for the person's word. The errors are
/// those of no source and no home; everything else is a refused outcome.
Task<std::variant<DraftOutcome, std::string>> growing_draft_skill(TurnState& state, std::shared_ptr<ModelClient> client,
                                                                  StopSignal stop);

/// Writes a draft into the project's .agents/skills under a free name (name,
/// name-2, …), never outside the project and never over a skill: the name used
/// and ".agents/skills/{name}/SKILL.md", or the words why not. Blocking.
std::variant<std::pair<std::string, std::string>, std::string> skill_draft_write(
    const std::filesystem::path& folder, const SkillDraftText& draft, const std::vector<std::string>& taken);

/// The waiting draft read again from its file and checked: the card of what
/// would be kept, or the words why it can't be. Blocking.
std::variant<DraftOutcome, std::string> skill_draft_keep(TurnState& state);

/// Keeps the waiting draft: read again from its file (the person's edits
/// count), checked and written into the project; the words for the person, or
/// why not (the draft then waits still). The kept file is pinned in the trust
/// answers only on the person's own yes, never when kept unasked. Blocking.
Result<std::string> growing_keep_skill_draft(TurnState& state, bool persons_yes = true);

/// Tells the host that an offered skill wasn't kept: the skill event for the
/// place it would have had, with the run's command, then the note "the skill
/// wasn't kept: {reason}".
void skill_not_kept_note(TurnState& state, std::string_view name, std::string_view command, std::string_view reason);

/// /skills drop: the waiting draft's file removed; its name, or the refusal that
/// no draft waits (nothing changed). Blocking.
Result<std::string> skill_draft_drop(TurnState& state);

/// Offers a fix to the skill `name` that failed with `failed_command` and
/// passed once the message's later commands ran; the fix waits, or is kept or
/// dropped when nobody is there to answer. Blocking.
void skill_fix_offer(TurnState& state, std::string_view name, std::string_view failed_command,
                     std::string_view failure_output, const std::vector<CheckedRun>& runs);

/// The person's yes or no to the waiting fix. Blocking.
Result<std::string> growing_apply_skill_fix(TurnState& state, bool yes);

/// The "If it fails" step added to a skill's text.
std::string skill_text_render(std::string_view text, std::string_view failure, const std::vector<std::string>& commands);

/// The line of a failed command's output that says what went wrong.
std::string failure_line(std::string_view output);

/// What the turn's finish found in the skills-use record: two tasks that ran
/// the same commands in the same order and passed, their messages in the
/// record's order, the commands as they ran and their FILE forms.
struct Repetition {
  std::vector<std::string> tasks;
  std::vector<std::string> commands_as_run;
  std::vector<std::string> commands;
};

/// The offer of a skill from a repetition: the "offered" skill event, kept as
/// the task's last offer. With nobody watching, then: with drafts made unasked,
/// the drafting at once and the keeping as the person's yes would keep it; else
/// a note.
Task<void> growing_after_turn(TurnState& state, Repetition repetition, std::shared_ptr<ModelClient> client,
                              StopSignal stop);

}  // namespace tovrin::agent
