// What the turn keeps of the task's skills between the gathering, the tools
// and the end of a turn. The rules are the skills' (cli/agent/skills), which
// define the functions declared here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

/// An offer to draft a skill from commands two tasks both ran and passed.
struct SkillDraftOffer {
  std::string name;
  std::vector<std::string> commands_run;
  std::vector<std::string> commands;  // as shown: "FILE" where the tasks differ
  std::vector<std::string> tasks;     // the two runs' names
};

/// The turn's part of the skills.
struct SkillsPart {
  std::vector<Skill> set_aside;               // named as set aside by the use record
  std::vector<SkillMessageUse> message_uses;  // this message's, taken at its end
  std::vector<std::string> used;              // every skill the task used, in order
  std::optional<SkillDraftOffer> waiting_offer;
};

/// Notes that the model read the skill in this message (an offered skill only).
void turn_skill_read(TurnState& state, const std::string& name);

/// The person undid the change whose "after" checkpoint is `checkpoint`: the
/// uses of skills made with it count against them ("you undid it"). Gives the
/// skills' names; a record that can't be kept changes nothing. Blocking.
std::vector<std::string> turn_skills_undone(TurnState& state, const std::string& checkpoint);

}  // namespace tovrin::agent
