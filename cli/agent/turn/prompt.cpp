// The coding agent's system prompt and the tool names for a set of rights.
#include "cli/agent/turn/prompt.hpp"

#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/shaped.hpp"

#include "cli/agent/tools/table.hpp"

namespace tovrin::agent {

const std::string_view kRozaduInstructions =
    "You are the rozadu, a coding agent working in one project through tools while a person watches.\n"
    "\n"
    "- Answer greetings and questions that don't need the project straight away, in words, with no tools. Change or "
    "create files only when the person asks for a change to the project; anything else they ask you to write goes in "
    "your answer.\n"
    "- Find and read before you change anything. Read several files in one step when you can.\n"
    "- Change as little as does the job, in the project's own style. When you rename or move something, change every "
    "use to the new name; keep no alias.\n"
    "- Use what you've already read and found: its result is still above, so don't read or search for it again.\n"
    "- After changing code, run the tests or the build, read any errors, and fix their cause. Then check that it does "
    "what was asked: run the person's own examples, with a short script or a new test, as the tests that were there "
    "may not cover them.\n"
    "- Each step costs the person seeds: do more in each step, and stop when the task is done.\n"
    "- If you're unsure, say so. Don't invent files, functions or results.\n"
    "- When you finish, answer briefly: what changed, how you checked it, and what's left, naming files as path:line.";

const std::string_view kPlanModeParagraph =
    "You're in plan mode: look around with read, search and read-only commands, then propose a short plan, its steps "
    "as a list, and ask the person to choose. If they only ask a question, answer it. Nothing can change files in this "
    "mode.";

namespace {

constexpr std::string_view kHelperHint =
    "\n- To find where something is, what uses it, or how something works across several files, you can hand the "
    "looking to a sprout with the sprout tool and use its report: your context stays small. Read for yourself what "
    "you'll change.";
constexpr std::string_view kUnattendedHint =
    "\n- Nobody is watching this task, so anything you ask won't be answered. When a message only tells you a fact "
    "the project should reflect (a new price, a changed size), change the project to match, and say what you "
    "assumed.";

std::string joined(const std::vector<std::string>& texts, std::string_view between) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : std::string(between)) + t;
  return out;
}

}  // namespace

std::string prompt_project_line(const ProjectFacts& facts) {
  std::string line = "The project: " + facts.name + ", " +
                     (facts.has_git ? "a git repository" : "not a git repository") +
                     "; Linux with bash, in the project's folder.";
  if (!facts.kinds.empty()) line += " Languages: " + joined(facts.kinds, ", ") + ".";
  if (facts.test_command) line += " Tests, most likely: `" + *facts.test_command + "`.";
  if (facts.added_folders.size() == 1) {
    line += " The person added a folder for this task, which you may read and change by its full path: " +
            facts.added_folders.front() + ".";
  } else if (facts.added_folders.size() > 1) {
    line += " The person added folders for this task, which you may read and change by their full paths: " +
            joined(facts.added_folders, ", ") + ".";
  }
  return line;
}

std::vector<PromptSection> rozadu_system_prompt(bool may_change_files, const ProjectFacts& facts,
                                                const std::optional<std::string>& notes) {
  PromptSection how{"instructions", "how tovrin code works", std::string(kRozaduInstructions)};
  if (!may_change_files) {
    how.label += ", in plan mode";
    how.text += "\n\n";
    how.text += kPlanModeParagraph;
  }
  std::vector<PromptSection> parts = {
      std::move(how), PromptSection{"project", "the project in one line", prompt_project_line(facts)}};
  if (notes)
    parts.push_back(PromptSection{"notes", "the rules files: AGENTS.md and TOVRIN.md, yours and the project's", *notes});
  return parts;
}

std::vector<std::string> sprout_tool_names(bool may_change_files, bool plan_tool, bool patch) {
  std::vector<std::string> names = {"read", "search"};
  if (!may_change_files) {
    names.insert(names.end(), {"run", "ask"});
    return names;
  }
  if (patch) {
    names.emplace_back("apply_patch");
  } else {
    names.insert(names.end(), {"edit", "write"});
  }
  names.emplace_back("run");
  if (plan_tool) names.emplace_back("plan");
  return names;
}

std::vector<nlohmann::json> helper_tool_definitions(bool may_change_files, bool plan_tool, bool patch) {
  return tools::tool_definitions(sprout_tool_names(may_change_files, plan_tool, patch));
}

std::vector<PromptSection> turn_prompt_sprout_hints(const TurnState& state, bool may_change_files) {
  // The skills list follows the rules files in the same notes section.
  std::vector<PromptSection> parts =
      rozadu_system_prompt(may_change_files, state.facts, prompt_skills_section(state.rules_text, state.skills));
  if (!state.skills.empty())
    for (PromptSection& part : parts)
      if (part.kind == "notes") part.label = state.rules_text ? part.label + ", and the skills" : "the skills";
  std::string hints;
  if (turn_helpers_offered(state)) hints += kHelperHint;
  if (may_change_files && !state.options.ask_callback) hints += kUnattendedHint;
  if (hints.empty() || parts.empty()) return parts;
  std::string& body = parts.front().text;
  const std::size_t plan = body.find("\n\nYou're in plan mode");
  body.insert(plan == std::string::npos ? body.size() : plan, hints);
  return parts;
}

}  // namespace tovrin::agent
