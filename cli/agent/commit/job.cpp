// The commit job and what /commit shows before it.
#include "cli/agent/commit/job.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/commit/git.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/commit/words.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/runs_later.hpp"

namespace tovrin::agent::commit {
namespace {

using runner::CallCard;
using runner::CardAnswer;

bool has_skill(const TurnState& state, std::string_view name) {
  for (const Skill& s : state.skills)
    if (s.name == name) return true;
  return false;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : std::string(between)) + i;
  return out;
}

// What the task changed of the files that decide what runs; git's run for
// core.hooksPath ends at `stopped`.
std::vector<RunFileChange> task_run_file_changes(const TurnState& state, const std::function<bool()>& stopped = {}) {
  return runs_later_check(state.run_files, stopped);
}

std::function<Task<CardAnswer>(CallCard)> task_card_asker(const TurnState& state) {
  if (runner::TaskTools* tools = runner::task_tools_of(state.tool_runner)) return tools->card_asker;
  return {};
}

// The records are made outside the coroutines: g++ 12 miscompiles some braced lists in one.
// A commit's question names the subject the commit would carry beside the card's question.
void question_record(TurnState& state, const std::string& what, const std::string& subject) {
  turn_record(state, "question", json::Json{{"tool", "commit"}, {"what", what}, {"subject", subject}});
}
void answer_record(TurnState& state, const CardAnswer& answer, json::Json card) {
  json::Json fields{{"tool", "commit"}, {"answer", runner::card_answer_text(answer)}};
  fields["card"] = std::move(card);
  turn_record(state, "answer", std::move(fields));
}
void verified_record(TurnState& state, const std::string& skill, const std::optional<std::string>& how) {
  json::Json fields{{"skill", skill}, {"pass", !how}};
  if (how) fields["how"] = *how;
  turn_record(state, "verified", std::move(fields));
}
void commit_record(TurnState& state, const std::string& id, const std::string& subject, const CommitPlan& plan,
                   bool hooks) {
  json::Json files = json::Json::array();
  for (const std::string& p : plan.paths) files.push_back(p);
  turn_record(state, "commit", json::Json{{"id", id}, {"subject", subject}, {"files", files}, {"hooks", hooks}});
}
runner::card::Commit commit_card(const std::string& subject, const CommitPlan& plan,
                                 const std::vector<std::pair<std::string, std::string>>& present,
                                 std::vector<RunFileChange> changed, std::optional<std::string> note) {
  std::vector<std::string> hook_lines;
  for (const auto& [name, summary] : present) hook_lines.push_back(fmt::format("{}: {}", name, summary));
  return runner::card::Commit{subject, plan.paths, plan.branch, std::move(hook_lines), std::move(changed), std::move(note)};
}

Task<CardAnswer> ask_recorded(TurnState& state, const std::function<Task<CardAnswer>(CallCard)>& asker,
                              std::string what, std::string subject, CallCard card) {
  question_record(state, what, subject);
  json::Json shown = runner::card_record_json(card);
  CardAnswer answer = co_await asker(std::move(card));
  answer_record(state, answer, std::move(shown));
  co_return answer;
}

// The answer of the verification turn: the last message's content when the model wrote it.
std::string last_assistant_content(const TurnState& state) {
  if (state.messages.empty()) return "";
  const json::Json& last = state.messages.back();
  const std::string* role = json::string_at(last, "role");
  const std::string* content = json::string_at(last, "content");
  return role && *role == "assistant" && content ? *content : std::string();
}

// Steps 2 of the job: none to go on, or how it ended.
Task<std::optional<CommitResult>> commit_verify(TurnState& state, const std::string& skill, std::string subject,
                                               const std::function<Task<CardAnswer>(CallCard)>& asker,
                                               std::shared_ptr<ModelClient> client, StopSignal stop) {
  turn_emit(state, turn_note_info(fmt::format("before the commit, tovrin code uses this project's {} skill", skill)));
  const TaskOutcome outcome = co_await turn_run(state, client, verify_prompt(skill), stop);
  const std::string answer = last_assistant_content(state);
  const std::optional<std::string> how = verify_verdict(outcome, answer);
  if (!how) {
    state.verified_at_change = task_change_count(state);
    verified_record(state, skill, std::nullopt);
    turn_emit(state, turn_note_info(fmt::format("the {} skill passed", skill)));
    co_return std::nullopt;
  }
  verified_record(state, skill, how);
  if (!asker) co_return CommitResult(verify_failed_error(skill, *how));
  // Arguments of an awaited call are named first: g++ 12 destroys a braced temporary there twice.
  std::string what = fmt::format("commit, though the {} skill didn't pass", skill);
  CallCard card(runner::card::Verify{skill, *how, answer_tail(answer)});
  const CardAnswer said = co_await ask_recorded(state, asker, std::move(what), std::move(subject), std::move(card));
  if (said.kind == CardAnswer::Kind::Yes) co_return std::nullopt;
  co_return CommitResult(NotCommitted{});
}

}  // namespace

std::vector<std::pair<std::string, std::string>> commit_hooks_found_at(const std::filesystem::path& folder,
                                                                       const std::function<bool()>& stopped) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : kCommitHooks)
    for (HookSummary& h : git_hooks_summary(folder, {name}, stopped)) out.emplace_back(name, std::move(h.summary));
  return out;
}

std::vector<std::pair<std::string, std::string>> commit_hooks_found(const TurnState& state,
                                                                    const std::function<bool()>& stopped) {
  return commit_hooks_found_at(state.folder, stopped);
}

std::uint64_t task_change_count(const TurnState& state) {
  // A call that may have changed files counts whether its changes were told
  // (an edit) or not (a command that wrote them).
  return state.checkpoints.change_count + state.commits_made;
}

std::optional<std::string> verify_skill_name(const TurnState& state) {
  if (has_skill(state, "verify")) return "verify";
  if (has_skill(state, "simplify")) return "simplify";
  return std::nullopt;
}

std::optional<std::string> verify_skill_for_commit(const TurnState& state) {
  if (state.verified_at_change && *state.verified_at_change == task_change_count(state)) return std::nullopt;
  return verify_skill_name(state);
}

Result<CommitPlan> commit_plan_for_task(const TurnState& state, const std::function<bool()>& stopped) {
  const std::vector<std::string> changed = task_changed_paths(state);
  return task_commit_prepare(state.folder, task_last_answer_first_paragraph(state), changed, state.steps,
                             state.spent_micro_credits, state.model, stopped);
}

std::vector<std::string> commit_changed_run_files(const TurnState& state) {
  std::vector<std::string> out;
  for (const RunFileChange& c : task_run_file_changes(state)) out.push_back(c.path);
  return out;
}

std::string commit_preview_text(const TurnState& state) {
  Result<CommitPlan> plan = commit_plan_for_task(state);
  if (!plan) return plan.error().text();
  std::string text = fmt::format("commit {}{} as \u201c{}\u201d: /commit yes makes it; /commit and your own words say it yourself",
                                 count_words(plan->paths.size(), "file", "files"), plan->branch ? " on " + *plan->branch : std::string(),
                                 plan->subject);
  for (const auto& [name, summary] : commit_hooks_found(state))
    text += fmt::format("; git runs {} as you: {}", name, summary);
  if (const std::vector<std::string> run_files = commit_changed_run_files(state); !run_files.empty())
    text += fmt::format("; files that decide what runs changed in this task ({}), so it asks you first",
                        joined(run_files, ", "));
  if (const std::optional<std::string> skill = verify_skill_for_commit(state))
    text += fmt::format("; first tovrin code uses this project's {} skill, within the task's budget", *skill);
  return text;
}

Task<CommitResult> commit_job(TurnState& state, std::optional<std::string> subject, std::shared_ptr<ModelClient> client,
                              StopSignal stop) {
  const std::function<bool()> stopped = [stop] { return stop.stopped(); };
  Result<CommitPlan> plan = co_await run_blocking([&] { return commit_plan_for_task(state, stopped); });
  if (!plan) co_return CommitResult(std::move(plan).error());
  const std::function<Task<CardAnswer>(CallCard)> asker = task_card_asker(state);
  // The subject comes from the task's answer before the verification turn,
  // whose own answer is about the check, not the work.
  const std::string words = subject ? *subject : plan->subject;
  if (const std::optional<std::string> skill = verify_skill_for_commit(state)) {
    std::optional<CommitResult> ended = co_await commit_verify(state, *skill, words, asker, client, stop);
    if (ended) co_return std::move(*ended);
    plan = co_await run_blocking([&] { return commit_plan_for_task(state, stopped); });
    if (!plan) co_return CommitResult(std::move(plan).error());
  }
  const std::vector<RunFileChange> changes = co_await run_blocking([&] { return task_run_file_changes(state, stopped); });
  // A check cut short by the stop reads core.hooksPath as gone; what it found
  // then says nothing, and the stopped job commits nothing.
  if (stop.stopped()) co_return CommitResult(NotCommitted{});
  bool hooks = true;
  if (!changes.empty()) {
    std::vector<std::string> files;
    for (const RunFileChange& c : changes) files.push_back(c.path);
    const std::string list = joined(files, ", ");
    if (!asker)
      co_return CommitResult(Error(fmt::format("files that decide what runs changed in this task ({}): /commit shows "
                                               "them and asks you first, on the screen",
                                               list)));
    const std::optional<std::string> note = runs_later_first_note(changes);
    const std::vector<std::pair<std::string, std::string>> present =
        co_await run_blocking([&] { return commit_hooks_found(state, stopped); });
    // A listing the stop cut short names no hook; the stopped job asks nothing.
    if (stop.stopped()) co_return CommitResult(NotCommitted{});
    runner::card::Commit card = commit_card(words, *plan, present, changes, note);
    std::string what = "commit, with " + list + " changed";
    CallCard shown(std::move(card));
    const CardAnswer said = co_await ask_recorded(state, asker, std::move(what), words, std::move(shown));
    if (said.kind == CardAnswer::Kind::Yes && note) co_return CommitResult(NotCommitted{});
    if (said.kind == CardAnswer::Kind::No) hooks = false;
    else if (said.kind != CardAnswer::Kind::Yes) co_return CommitResult(NotCommitted{});
  }
  Result<std::string> id = co_await run_blocking([&] { return task_commit(state.folder, *plan, words, hooks, stopped); });
  if (!id) co_return CommitResult(std::move(id).error());
  commit_record(state, *id, words, *plan, hooks);
  ++state.commits_made;
  co_return CommitResult(Committed{*id, plan->branch, plan->paths.size(), hooks});
}

std::pair<std::string, bool> commit_result_words(const CommitResult& result, const std::vector<std::string>& hooks_now) {
  if (const Error* e = std::get_if<Error>(&result)) return {"nothing was committed: " + e->text(), true};
  if (std::holds_alternative<NotCommitted>(result)) return {"nothing was committed", false};
  const Committed& c = std::get<Committed>(result);
  std::string text = fmt::format("committed {}{} as {}", count_words(c.files, "file", "files"), c.branch ? " on " + *c.branch : std::string(), c.id);
  if (!c.hooks) text += ", without your hooks";
  else if (!hooks_now.empty()) text += fmt::format("; git ran {} as you", joined(hooks_now, ", "));
  return {text, false};
}

Error verify_failed_error(std::string_view skill, std::string_view how) {
  return Error(fmt::format("the {} skill didn't pass: {}", skill, how));
}

}  // namespace tovrin::agent::commit
