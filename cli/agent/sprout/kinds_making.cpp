#include "cli/agent/sprout/kinds_making.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/tools/front_matter.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent::sprout {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kDraftHoldCap = 200000;
constexpr std::uint32_t kDraftAnswerLimit = 2048;

constexpr std::string_view kDraftSystem =
    "You write the instructions of a coding agent's helper: the system prompt a helper reads when a coding agent hands "
    "it a job. Write them in the second person, as plain Markdown: who it is, how it works through a job step by step, "
    "what it checks before it reports, and what its report holds (findings or changes named as path:line, and what it "
    "couldn't do). Keep to what its tools allow. At most 250 words. Answer with the instructions alone: no front "
    "matter, no title line about yourself, no code fence around the whole.";

std::string_view draft_rights(bool may_edit, bool may_run) {
  if (may_edit && may_run) return "It reads, searches, changes files and runs commands.";
  if (may_edit) return "It reads, searches and changes files; its commands only read.";
  if (may_run) return "It reads, searches and runs commands; it doesn't change files itself.";
  return "It reads, searches and runs commands that only read; it changes nothing.";
}

std::string path_words(const fs::path& p) { return to_valid_utf8(p.native()); }

// Two paths the same part by part (a trailing separator or "." aside).
bool same_path_parts(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a.lexically_normal() / "").native() == (b.lexically_normal() / "").native();
}

}  // namespace

KindAnswer agents_turn_command(TurnState& state, bool yours, const AgentSpec& spec) {
  fs::path folder;
  if (yours) {
    if (!state.options.home_folder)
      return {false, "this task has no tovrin home for agents of yours: make it the project's"};
    folder = agents_folder_yours(*state.options.home_folder);
  } else {
    folder = agents_folder_project(state.folder);
  }
  std::variant<fs::path, std::string> made = agent_make(spec, folder);
  if (auto* why = std::get_if<std::string>(&made)) return {false, std::move(*why)};
  const fs::path path = std::get<fs::path>(made);
  if (!yours) {
    const fs::path rel = path.lexically_relative(state.folder);
    if (!rel.empty() && *rel.begin() != "..") turn_trust_note_use(state, {rel.generic_string()});
  }
  turn_record(state, "agent_made",
              json::Json{{"name", spec.name},
                         {"file", path_words(path)},
                         {"place", yours ? "yours" : "project"},
                         {"can", std::string(kind_rights_words(KindRights{spec.may_edit, spec.may_run}))},
                         {"model", spec.model ? json::Json(*spec.model) : json::Json(nullptr)}});
  turn_load_project_parts(state);
  return {true, path_words(path)};
}

KindAnswer agent_remove(TurnState& state, const fs::path& path) {
  const AgentKind* found = nullptr;
  for (const AgentKind& kind : state.agents)
    if (same_path_parts(kind.file, path)) {
      found = &kind;
      break;
    }
  if (!found) return {false, fmt::format("{} isn't an agent of this task's", path_words(path))};
  if (!found->plugin.empty())
    return {false, fmt::format("{} is the plugin {}'s: it goes with the plugin", found->name, found->plugin)};
  const std::string name = found->name;
  const fs::path file = found->file;
  std::error_code ec;
  // A file already gone is reported with no error code: its words are the system's own.
  if (!fs::remove(file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return {false, fmt::format("{} couldn't be removed: {}", path_words(path), ec.message())};
  turn_record(state, "agent_removed", json::Json{{"name", name}, {"file", path_words(file)}});
  turn_load_project_parts(state);
  return {true, fmt::format("removed the agent {}", name)};
}

std::pair<json::Json, json::Json> agent_kind_draft_request(const AgentSpec& spec) {
  return {json::Json{{"role", "system"}, {"content", std::string(kDraftSystem)}},
          json::Json{{"role", "user"},
                     {"content", fmt::format("The helper's name: {}\nWhen to use it: {}\nWhat it may do: {}\n\nWrite its "
                                             "instructions.",
                                             spec.name, collapse_white_space(spec.description),
                                             draft_rights(spec.may_edit, spec.may_run))}}};
}

std::string strip_markdown_fence(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // The opening fence alone comes off; what follows it on its line stays.
  std::optional<std::string_view> rest;
  if (t.size() > 10 && t.starts_with("```markdown")) rest = t.substr(11);
  else if (t.size() >= 5 && t.starts_with("```md")) rest = t.substr(5);
  else if (t.starts_with("```")) rest = t.substr(3);
  if (rest) {
    std::string_view inner = trim_white_space_end(*rest);
    // Without its closing fence the text is left as it came, fence and all.
    if (inner.ends_with("```")) t = trim_white_space(inner.substr(0, inner.size() - 3));
  }
  return std::string(trim_white_space(tools::front_matter_split(t)));
}

Task<KindAnswer> agent_kind_instructions_write(TurnState& state, AgentSpec spec, std::shared_ptr<ModelClient> client,
                                               StopSignal stop) {
  auto [system, user] = agent_kind_draft_request(spec);
  StepRequest request;
  request.messages.push_back(std::move(system));
  request.messages.push_back(std::move(user));
  request.session_key = state.task_id + ".agent-draft";
  request.reasoning_effort = shaped_side_effort(state);
  request.hold_micros = std::min(turn_credits_left(state), kDraftHoldCap);
  request.max_tokens = kDraftAnswerLimit;
  StepResult result = co_await model_call_stoppable(std::move(client), std::move(request), std::move(stop));
  if (!result) co_return KindAnswer{false, "the draft didn't come back: " + sprout_end_word(result.error())};
  // Only the cost counts for the task: the draft is no step of its, so its
  // tokens stay out of the steps' cache use and its prices out of the steps'.
  state.spent_micro_credits = saturating_add(state.spent_micro_credits, result->usage.micro_credits);
  turn_record(state, "agent_draft",
              json::Json{{"name", spec.name}, {"cost", to_json_value(result->usage)}});
  std::string text = strip_markdown_fence(result->text);
  if (text.empty()) co_return KindAnswer{false, "the draft came back empty: write the instructions yourself"};
  co_return KindAnswer{true, std::move(text)};
}

}  // namespace tovrin::agent::sprout
