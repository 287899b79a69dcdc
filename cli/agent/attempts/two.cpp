// Two attempts at one message: starting them in two worktrees, each attempt's
// own task, keeping each one's end, comparing them, and keeping one of them
// (or neither) with both attempts' records merged into the task's.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/attempts_words.hpp"
#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/sandbox/site_reach.hpp"
#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

std::string two_worktree_name(const std::string& task_id, std::uint32_t k) {
  const std::string tail = task_id.size() > 8 ? task_id.substr(task_id.size() - 8) : task_id;
  return fmt::format("attempt-{}-{}", tail, k);
}

// A record file's lines, sealed ones opened with the task's sealing (an
// attempt's file is sealed as the task's is); an unreadable file has none.
std::vector<json::Json> two_lines_or_none(const fs::path& path, const TurnState& state) {
  auto lines = read_file_lines(path, state.options.record_sealing.get());
  return lines ? std::move(*lines) : std::vector<json::Json>{};
}

std::optional<std::uint64_t> two_unsigned(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The task's place costs credits: it is not one the person reaches directly
// (an absent place counts as an empty key).
bool two_place_flag(const TurnState& state) { return !place_label_is_valid(state.options.place.value_or("")); }

std::string two_record_kind(const json::Json& line) {
  if (const std::string* kind = json::string_at(line, "record")) return *kind;
  return std::string();
}

void two_remove_all(const TwoAttempts& two) {
  for (const Worktree& w : two.worktrees) (void)worktree_remove(two.worktrees_root, w);
  std::error_code ec;
  fs::remove_all(two.folder, ec);
}

}  // namespace

// ---- record helpers ----

std::uint64_t records_highest_helper(const std::vector<json::Json>& lines) {
  std::uint64_t most = 0;
  for (const json::Json& line : lines) {
    if (two_record_kind(line) != "helper" || !line.is_object() || !line.contains("helper")) continue;
    if (auto n = two_unsigned(line["helper"])) most = std::max(most, *n);
  }
  return most;
}

std::uint64_t attempts_highest_helper(const TurnState& state) {
  if (!state.record_file) return 0;
  return records_highest_helper(two_lines_or_none(state.record_file->path(), state));
}

void records_shift_steps(json::Json& value, std::uint64_t base_step, std::uint64_t step_shift) {
  if (step_shift == 0) return;
  if (value.is_array()) {
    for (json::Json& v : value) records_shift_steps(v, base_step, step_shift);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "tovrin_step" || it.key() == "step") {
      if (auto n = two_unsigned(it.value()); n && *n > base_step) {
        it.value() = *n + step_shift;
        continue;
      }
    }
    records_shift_steps(it.value(), base_step, step_shift);
  }
}

void record_shift_numbers(json::Json& line, std::uint64_t base_step, std::uint64_t step_shift,
                          std::uint64_t helper_shift) {
  if (!line.is_object()) return;
  if (helper_shift != 0 && line.contains("helper"))
    if (auto n = two_unsigned(line["helper"])) line["helper"] = *n + helper_shift;
  if (step_shift != 0 && !two_record_kind(line).starts_with("helper_"))
    records_shift_steps(line, base_step, step_shift);
}

// ---- starting ----

Result<TryPreview> attempts_try_preview(const TurnState& state) {
  if (auto refused = attempts_try_check(state)) return fail(std::move(*refused));
  TryPreview p;
  p.message = state.marks.back().text;
  p.budget_left = turn_credits_left(state);
  p.budget_each = p.budget_left / 2;
  if (state.record_file) {
    std::vector<json::Json> lines = two_lines_or_none(state.record_file->path(), state);
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (two_record_kind(lines[i]) == "mark") from = i;
    p.side_costs = attempts_sum_side_costs(std::vector<json::Json>(lines.begin() + static_cast<long>(from), lines.end()));
  }
  p.place_flag = two_place_flag(state);
  return p;
}

std::size_t worktrees_prune_stale(const fs::path& root, const fs::path& project) {
  auto listed = worktree_list(project);
  if (!listed) return 0;
  std::size_t removed = 0;
  for (const Worktree& w : *listed) {
    if (w.kind != WorktreeKind::attempt || w.held) continue;
    std::optional<long long> owner;
    if (auto gitdir = worktree_linked_gitdir(w.folder))
      if (auto note = worktree_note_read(*gitdir)) owner = note->owner;
    if (owner && *owner >= 0 && (::kill(static_cast<pid_t>(*owner), 0) == 0 || errno == EPERM)) continue;
    if (worktree_remove(root, w)) ++removed;
  }
  return removed;
}

Result<std::string> attempts_start_two(TurnState& state) {
  if (auto refused = attempts_try_check(state)) return fail(std::move(*refused));
  const std::uint64_t left = turn_credits_left(state);
  const std::optional<fs::path> root = worktrees_root();
  if (!root) return fail("no folder for worktrees");
  const std::uint32_t former = state.kept.attempt;
  auto went = attempts_rewind(state, state.marks.size(), true, true, 2);
  if (!went) return fail(went.error());
  if (auto* changed = std::get_if<FilesChanged>(&*went)) {
    std::string joined;
    for (const std::string& p : changed->paths) joined += (joined.empty() ? "" : ", ") + p;
    return fail("files changed meanwhile: " + joined);
  }
  const std::string message = std::get<Rewound>(*went).text;
  auto undo = [&](Error e) -> Result<std::string> {
    (void)attempts_go_back(state, former);
    return fail(std::move(e));
  };
  if (!state.checkpoints.checkpoint_store) return undo(Error("no checkpoints"));
  auto before = checkpoint_snapshot_tree(*state.checkpoints.checkpoint_store);
  if (!before) return undo(before.error());
  (void)worktrees_prune_stale(*root, state.folder);
  std::vector<Worktree> made;
  for (std::uint32_t k = 1; k <= 2; ++k) {
    const std::string name = two_worktree_name(state.task_id, k);
    if (auto found = worktree_find(state.folder, name); found && *found) (void)worktree_remove(*root, **found);
    auto w = worktree_create(*root, state.folder, name, true, WorktreeKind::attempt);
    if (!w) {
      for (const Worktree& m : made) (void)worktree_remove(*root, m);
      return undo(w.error());
    }
    made.push_back(std::move(*w));
  }
  if (state.scratch_folder.empty()) {
    for (const Worktree& m : made) (void)worktree_remove(*root, m);
    return undo(Error("the task has no folder of its own for the attempts' records"));
  }
  const fs::path folder = state.scratch_folder / fmt::format("attempts-{}", former);
  std::error_code ec;
  fs::remove_all(folder, ec);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return undo(Error::from_errno(ec.value()).context("making " + to_valid_utf8(folder.native())));
  auto two = std::make_shared<TwoAttempts>();
  two->message = message;
  two->before = *before;
  two->worktrees_root = *root;
  two->worktrees = std::move(made);
  two->folder = folder;
  two->budget_each = left / 2;
  state.two_attempts = std::move(two);
  ++state.change_count;  // the attempts may change the project
  ++state.checkpoints.change_count;
  return message;
}

Result<TurnState> attempts_make_turn(TurnState& state, std::uint32_t k, const AttemptOpener& open) {
  if (!state.two_attempts) return fail("no two attempts are under way");
  TwoAttempts& two = *state.two_attempts;
  if (k == 0 || k > two.worktrees.size()) return fail("there are two attempts");
  TaskOptions options = state.options;
  options.budget_micro_credits = two.budget_each;
  // Its record is its own, in the attempts' folder, not a task of the list.
  options.records_folder.reset();
  auto opened = open(two.worktrees[k - 1].folder, std::move(options));
  if (!opened) return fail(opened.error());
  TurnState a = std::move(*opened);
  a.task_id = fmt::format("{}.attempt{}", state.task_id, k);
  auto file = record_file_create(two.folder, a.task_id, state.options.record_sealing);
  if (!file) {
    scratch_folder_drop(a);
    return fail(file.error());
  }
  a.record_file.emplace(std::move(*file));
  a.messages = state.messages.all();
  a.yours = state.yours;
  a.marks = state.marks;
  a.steps = state.steps;
  a.steps_carried = state.steps_carried;
  a.task_begun = state.task_begun;
  a.task_name = state.task_name;
  a.secret_read = state.secret_read;
  // Its record opens as the task's did, where the attempt works.
  turn_record(a, "task", task_start_fields(a, a.task_name.value_or(std::string())));
  turn_record(a, "run_files", runfiles_hooks_note(a));
  if (a.secret_read) turn_record(a, "secret_read", json::Json{{"file", *a.secret_read}});
  for (const fs::path& added : a.added_folders) turn_record(a, "add_dir", json::Json{{"folder", added.string()}});
  // What reaches outside for the attempt hears it too: nothing goes out without asking.
  if (a.secret_read && a.internet && a.internet->rules) task_read_note_cached(*a.internet->rules, *a.secret_read);
  turn_rebuild_pieces(a);
  const std::uint64_t floor = attempts_highest_helper(state);
  if (floor != 0) a.sprout_counter = std::max<std::uint32_t>(a.sprout_counter, static_cast<std::uint32_t>(floor));
  return a;
}

namespace {

Result<AttemptResult> attempt_result_of(TurnState& state, std::uint32_t k, const TurnState& attempt,
                                        TaskOutcome outcome, double seconds) {
  if (!state.checkpoints.checkpoint_store) return fail("no checkpoints");
  if (!state.two_attempts) return fail("no two attempts are under way");
  TwoAttempts& two = *state.two_attempts;
  if (k == 0 || k > two.worktrees.size()) return fail("there are two attempts");
  auto tree = worktree_snapshot(*state.checkpoints.checkpoint_store, two.worktrees[k - 1].folder);
  if (!tree) return fail(tree.error());
  if (!attempt.record_file) return fail("the attempt kept no record");
  auto lines = read_file_lines(attempt.record_file->path(), state.options.record_sealing.get());
  if (!lines) return fail(lines.error());
  AttemptResult r;
  r.record_path = attempt.record_file->path();
  r.messages = attempt.messages.all();
  r.yours = attempt.yours;
  r.tree = *tree;
  r.spent = attempt.spent_micro_credits;
  r.helpers = records_highest_helper(*lines);
  r.time = seconds;
  r.steps = attempt.steps;
  r.outcome = outcome;
  return r;
}

}  // namespace

Status attempts_record_result(TurnState& state, std::uint32_t k, TurnState attempt, TaskOutcome outcome,
                              double seconds) {
  auto r = attempt_result_of(state, k, attempt, outcome, seconds);
  if (!r) {
    // The attempt's turn ran and spent: its spending is the task's even when
    // its result can't be kept (the keep adds only the results it has).
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, attempt.spent_micro_credits);
    return fail(std::move(r).error());
  }
  state.two_attempts->results[k - 1] = std::move(*r);
  return {};
}

Result<AttemptsShown> attempts_compare(TurnState& state) {
  if (!state.checkpoints.checkpoint_store) return fail("no checkpoints");
  const bool place_flag = two_place_flag(state);
  if (!state.two_attempts) return fail("no two attempts are under way");
  TwoAttempts& two = *state.two_attempts;
  const CheckpointStore& store = *state.checkpoints.checkpoint_store;
  std::vector<AttemptView> views;
  for (std::uint32_t k = 1; k <= 2; ++k) {
    if (!two.results[k - 1]) continue;
    const AttemptResult& r = *two.results[k - 1];
    AttemptView v;
    v.attempt = k;
    v.outcome = std::string(task_outcome_key(r.outcome));
    for (const json::Json& line : two_lines_or_none(r.record_path, state)) {
      if (two_record_kind(line) != "tests") continue;
      const bool passed = line.contains("code") && line["code"].is_number_integer() && line["code"].get<std::int64_t>() == 0;
      v.tests = passed ? AttemptView::Tests::passed : AttemptView::Tests::failed;
      const std::string* command = json::string_at(line, "command");
      v.test_command = command ? std::optional<std::string>(*command) : std::nullopt;
    }
    auto counts = checkpoint_numstat(store, two.before, r.tree);
    if (!counts) return fail(counts.error());
    v.added = counts->added;
    v.removed = counts->removed;
    auto files = checkpoint_changed_files(store, two.before, r.tree);
    if (!files) return fail(files.error());
    for (const CheckpointChangedFile& f : *files) v.files.push_back(f.path);
    for (auto it = r.messages.rbegin(); it != r.messages.rend(); ++it) {
      const std::string* role = json::string_at(*it, "role");
      if (!role || *role != "assistant") continue;
      if (const std::string* content = json::string_at(*it, "content")) v.answer = std::string(trim_white_space(*content));
      break;
    }
    auto patch = checkpoint_diff_text(store, two.before, r.tree);
    if (!patch) return fail(patch.error());
    v.patch = std::move(*patch);
    v.credits = r.spent;
    const double rounded = std::round(r.time);
    v.time = !(rounded > 0) ? 0
             : rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(rounded);
    v.steps = r.steps > state.steps ? r.steps - state.steps : 0;
    views.push_back(std::move(v));
  }
  two.shown = AttemptsShown{two.message, std::move(views), place_flag};
  return *two.shown;
}

// ---- keeping ----

Result<KeepAnswer> attempts_keep(TurnState& state, std::uint32_t n, bool force) {
  if (!state.two_attempts) return fail(std::string(kNoTwoAttemptsWaiting));
  const bool none = n == 0;
  std::vector<std::string> written;
  {
    const TwoAttempts& two = *state.two_attempts;
    if (!none && (n > 2 || !two.results[n - 1]))
      return fail(fmt::format("attempt {} didn't run, so it can't be kept", n));
    if (!state.checkpoints.checkpoint_store) return fail("no checkpoints");
    if (!none) {
      auto moved = checkpoint_changed_paths(*state.checkpoints.checkpoint_store, two.results[n - 1]->tree, two.before, force);
      if (!moved) return fail(moved.error());
      if (!moved->changed.empty() && !force) return KeepAnswer{FilesChanged{std::move(moved->changed)}};
      written = std::move(moved->written);
    }
  }
  const std::shared_ptr<TwoAttempts> two = std::move(state.two_attempts);
  state.two_attempts.reset();
  const std::uint32_t order[2] = {n == 1 ? 2u : 1u, n == 1 ? 1u : 2u};
  const std::uint64_t base_step = state.steps;
  const std::uint64_t base_helper = attempts_highest_helper(state);
  const std::vector<MessageMark> marks0 = state.marks;
  const std::size_t messages0 = state.messages.size();
  const std::size_t yours0 = state.yours.size();
  const std::uint64_t m = state.marks.size() + 1;
  std::uint64_t step_shift = 0, helper_shift = 0, max_step = base_step, max_helper = base_helper;
  KeepResult result;
  result.none = none;
  result.n = n;
  result.written = std::move(written);
  for (std::uint32_t k : order) {
    if (!two->results[k - 1]) continue;
    const AttemptResult& r = *two->results[k - 1];
    // The kept attempt comes last in the order, also when the other never ran.
    const bool kept = !none && k == n;
    const bool changed = r.tree != two->before;
    bool checkpoint_written = false;
    auto append = [&](std::string_view kind, json::Json fields) {
      if (state.record_file) (void)record_line_append(*state.record_file, kind, std::move(fields));
    };
    // The lines that open the attempt's record repeat the task's start, which
    // the task's own record has already.
    bool opening = true;
    for (json::Json line : two_lines_or_none(r.record_path, state)) {
      const std::string kind = two_record_kind(line);
      if (opening && (kind == "secret_read" || kind == "add_dir")) continue;
      if (kind != "task" && kind != "run_files") opening = false;
      if (kind == "task" || kind == "resumed" || kind == "run_files" || kind == "checkpoint" || kind.empty())
        continue;
      record_shift_numbers(line, base_step, step_shift, helper_shift);
      if (kind == "task_done" && changed) {
        append("checkpoint", json::Json{{"before", two->before}, {"after", r.tree}});
        checkpoint_written = true;
      }
      if (kind == "mark") line["files"] = two->before;
      line.erase("record");
      append(kind, std::move(line));
    }
    if (!checkpoint_written && changed) append("checkpoint", json::Json{{"before", two->before}, {"after", r.tree}});
    std::vector<json::Json> messages = r.messages;
    for (json::Json& msg : messages) records_shift_steps(msg, base_step, step_shift);
    state.messages = std::move(messages);
    state.yours = r.yours;
    state.marks = marks0;
    state.marks.push_back(MessageMark{two->message, two->before, messages0, yours0});
    attempts_reset_after_restore(state);
    if (changed) state.checkpoints.undo_stack = {CheckpointPair{two->before, r.tree}};
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, r.spent);
    max_step = std::max<std::uint64_t>(max_step, r.steps + step_shift);
    if (r.helpers > base_helper) max_helper = std::max(max_helper, r.helpers + helper_shift);
    if (!kept) {
      const std::uint32_t left = attempts_set_aside(state, r.tree);
      result.set_aside.push_back(left);
      state.kept.attempt = state.kept.next_attempt;
      state.kept.next_attempt += 1;
      attempts_truncate_to_message(state, m);
      append("rewind", json::Json{{"to", m}, {"at", messages0}, {"left", left}, {"files", r.tree}, {"again", 2}});
    }
    step_shift += r.steps > base_step ? r.steps - base_step : 0;
    helper_shift += r.helpers > base_helper ? r.helpers - base_helper : 0;
  }
  state.steps = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_step, UINT32_MAX));
  if (max_helper != 0)
    state.sprout_counter = std::max<std::uint32_t>(state.sprout_counter,
                                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(max_helper, UINT32_MAX)));
  two_remove_all(*two);
  result.attempt = state.kept.attempt;
  return KeepAnswer{std::move(result)};
}

std::optional<std::pair<std::string, KeepResult>> attempts_keep_for_task(TurnState& state) {
  if (!state.two_attempts) return std::nullopt;
  std::string message = state.two_attempts->message;
  auto kept = attempts_keep(state, 0, true);
  if (!kept) {
    // Nothing can be kept: the worktrees still go.
    if (state.two_attempts) {
      two_remove_all(*state.two_attempts);
      state.two_attempts.reset();
    }
    return std::nullopt;
  }
  if (auto* r = std::get_if<KeepResult>(&*kept)) return std::pair{std::move(message), std::move(*r)};
  return std::nullopt;
}

Task<void> task_cleanup(TurnState& state) {
  if (state.two_attempts) {
    // Named first: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto settle = [&state] { (void)attempts_keep_for_task(state); };
    co_await run_blocking(std::move(settle));
  }
  co_await runner::tool_runner_finish(state);
}

}  // namespace tovrin::agent
