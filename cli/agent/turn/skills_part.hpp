// What the turn keeps of the task's skills between the gathering, the tools
// and the end of a turn. The rules are the skills' (cli/agent/skills), which
// define the functions declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {

struct TurnState;

/// One use of a skill in the person's message: read by the model or run by
/// the person, and how many commands the message had run before it.
struct SkillMessageUse {
  std::string name;
  std::string how;  // "read" or "ran"
  std::size_t runs_before = 0;
  std::size_t checkpoints_before = 0;  // the task's checkpoints when it came
};

/// What a skill draft is made from: the tasks' messages (two for a
/// repetition, one for the last message here whose tests passed), the
/// commands as they ran and as shown ("FILE" where the tasks differ), the
/// skill's name and whether the person gave it.
struct DraftSource {
  std::vector<std::string> tasks;
  std::vector<std::string> commands_as_run;
  std::vector<std::string> commands;
  std::string name;
  bool named = false;  // the model's name is ignored and `name` is used
};

/// The last message of this task whose tests passed, with its commands.
struct PassedMessage {
  std::string task_id;
  std::string message;
  std::vector<std::string> commands_as_run;
  std::vector<std::string> commands;
};

/// A drafted skill that passed its checks and waits for the person's word:
/// what it says, its draft file outside the project, the commands it came
/// from, what its step cost and the step's number.
struct WaitingDraft {
  std::string name;
  std::string description;
  std::string instructions;
  std::size_t lines_left_out = 0;
  std::filesystem::path draft_path;
  std::vector<std::string> commands;
  std::uint64_t cost = 0;
  std::uint32_t step = 0;
  bool fact = false;  // made without the model, from the files a command wrote
};

/// A fix to a skill that failed right after a use, waiting for the person's yes.
struct WaitingFix {
  std::string name;
  std::filesystem::path skill_path;
  std::string text_when_offered;
  std::string fixed_text;
  std::vector<std::string> commands;
  bool outside_project = false;
};

/// The turn's part of the skills.
struct SkillsPart {
  std::vector<Skill> set_aside;               // named as set aside by the use record
  std::vector<SkillMessageUse> message_uses;  // this message's, taken at its end
  std::vector<std::string> used;              // every skill the task used, in order
  std::optional<DraftSource> last_offer;      // the last offer made in this task
  std::optional<PassedMessage> last_passed;
  std::optional<DraftSource> pending_draft;   // shown by /skills new, waiting to be drafted
  std::optional<WaitingDraft> waiting_draft;
  std::optional<WaitingFix> waiting_fix;
  std::vector<std::string> record_trouble_said;  // each reason the use record wasn't kept, told once
};

/// Tells the person, once for each distinct text, that the skills-use record
/// couldn't be kept (`why`: the change's error). Async thread.
void turn_skills_record_trouble(TurnState& state, const std::string& why);

/// Notes that the model read the skill in this message (an offered skill only).
void turn_skill_read(TurnState& state, const std::string& name);

/// The person undid the change whose "after" checkpoint is `checkpoint`: the
/// uses of skills made with it count against them ("you undid it"). Gives the
/// skills' names, or the error of a record that can't be kept (which then
/// changes nothing). Blocking.
Result<std::vector<std::string>> turn_skills_undone(TurnState& state, const std::string& checkpoint);

}  // namespace tovrin::agent
