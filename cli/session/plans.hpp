// Plans on the screen: the plan a plan-mode turn proposes waits as the plan
// choice; the person may change it in their editor, then has it carried out
// (asking first, going ahead, or in a fresh task) or keeps planning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

/// Why "go ahead" makes the changes asking first: commands have no sandbox here.
inline constexpr std::string_view kGoNeedsSandbox =
    "go ahead needs a sandbox for commands, and there's none here: every command asks first";

/// The text's lines (a "\r" before each line end dropped) with the leading
/// white space that every non-blank line shares taken off; blank lines come
/// back empty. Pure.
std::vector<std::string> dedent_lines(std::string_view text);

/// The plan file's text without its first line, trimmed; nothing when it
/// can't be read as text. Blocking (a small file).
std::optional<std::string> plan_file_text(const std::string& path);

/// The plan as it stands now: the plan file's text when it reads back not
/// empty (changed when it differs from what was written), else `plan` as it is.
std::pair<std::string, bool> plan_as_now(const SessionState& state, const std::string& plan);

/// The steps of a plan text as the task follows them: the first is the one
/// worked on now, the others come next.
std::vector<agent::PlanStep> plan_steps_list(std::string_view plan);

/// Whether there is at least one step and every one is done.
bool plan_steps_all_done(const std::vector<agent::PlanStep>& steps);

/// The message to the model with the note on marking steps, when the plan has steps.
std::string plan_message_with_steps_note(std::string message, std::string_view plan);

/// The batch that starts carrying a plan out: a new task when fresh, the mode,
/// the plan's steps, and the message.
SessionCommand plan_carry_out(SessionState& state, const std::string& plan, bool changed,
                              std::optional<std::string> attached, std::uint8_t mode, bool fresh, std::uint64_t now);

/// A key while the plan waits for its answer: true when it was taken here.
bool plan_choice_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms, std::optional<SessionCommand>& out);

/// A line while the plan waits: one of its letters alone answers it (the plan
/// file opens only on the full screen); any other line leaves the plan and
/// is for the typing area. True when the line was the answer.
bool plan_choice_line(SessionState& state, std::string_view line, std::uint64_t now_ms);

/// A plan-mode turn ended done: when it proposed a plan the plan choice waits.
void plan_choice_offer(SessionState& state, const std::string& answer, std::uint64_t now_ms);

/// The plan file the turn wrote: kept with the text it was written with.
void plan_file_written(SessionState& state, const std::string& path);

/// After the editor closed on the plan file: the plan as it now reads, in the
/// transcript when it changed, and one notice saying which.
void plan_after_edit(SessionState& state, std::uint64_t now_ms);

/// One row of the plan's steps in the live view: a summary ("done" or
/// "next" with its words) or a step with its state ("done", "now", "next").
struct PlanStepRow {
  std::string state, text;
  bool summary = false;
  bool operator==(const PlanStepRow&) const = default;
};
/// The rows the live view lists of the plan being carried out, fitted to the screen.
std::vector<PlanStepRow> plan_steps_of_session(const SessionState& state);

}  // namespace tovrin::tui::rozadu
