// A task's attempts: going back, earlier attempts, forks and the checks
// before two attempts at one message.
#include "cli/agent/attempts/attempts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/compaction.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/names_part.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace {

constexpr std::string_view kChoiceWaits =
    "two attempts wait for your choice first: /try keep 1, /try keep 2 or /try keep none";

std::string attempt_paths_joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Files the person put back aren't the background commands' work: their watch
// goes on from the files as the put-back left them, or the next look would
// tell the put-back as the commands' change.
void watch_past_put_back(TurnState& state) {
  TaskCheckpoints& c = state.checkpoints;
  if (!c.pending_tree || !c.checkpoint_store) return;
  if (auto after = checkpoint_snapshot_tree(*c.checkpoint_store)) c.pending_tree = std::move(*after);
}

}  // namespace

// ---- earlier attempts ----

Result<RewindAnswer> attempts_rewind(TurnState& state, std::uint64_t n, bool put_back, bool force,
                                     std::uint32_t again) {
  if (state.two_attempts) return fail(std::string(kChoiceWaits));
  const std::uint64_t i = n == 0 ? 0 : n - 1;
  if (i >= state.marks.size()) return fail(fmt::format("there's no message {} to go back to", n));
  const MessageMark mark = state.marks[i];
  std::optional<std::string> now;
  if (state.checkpoints.checkpoint_store) {
    auto snap = checkpoint_snapshot_tree(*state.checkpoints.checkpoint_store);
    if (!snap) return fail(snap.error());
    now = *snap;
    if (put_back && mark.files && *mark.files != *now) {
      auto moved = checkpoint_changed_paths(*state.checkpoints.checkpoint_store, *mark.files, *now, force);
      if (!moved) return fail(moved.error());
      if (!moved->changed.empty() && !force) return RewindAnswer{FilesChanged{std::move(moved->changed)}};
      ++state.change_count;  // files put back
      watch_past_put_back(state);
    }
  }
  const std::uint32_t left = attempts_set_aside(state, now);
  state.kept.attempt = state.kept.next_attempt;
  state.kept.next_attempt += 1;
  attempts_truncate_to_message(state, n);
  json::Json fields{{"to", n}, {"at", mark.at}, {"left", left}, {"files", json_from_optional_text(now)}};
  if (!put_back) fields["files_kept"] = true;
  if (again != 0) fields["again"] = again;
  turn_record(state, "rewind", std::move(fields));
  return RewindAnswer{Rewound{mark.text}};
}

Result<std::string> attempts_rewind_command(TurnState& state, std::uint64_t n, bool put_back) {
  auto answer = attempts_rewind(state, n, put_back, true, 0);
  if (!answer) return fail(answer.error());
  if (auto* changed = std::get_if<FilesChanged>(&*answer))
    return fail(fmt::format("files changed meanwhile: {}", attempt_paths_joined(changed->paths)));
  return std::get<Rewound>(*answer).text;
}

Result<std::string> attempts_again(TurnState& state, bool named, std::uint64_t n) {
  if (state.marks.empty() || (named && n == 0)) return fail("nothing to try again yet: send a message first");
  const std::uint64_t chosen = named ? n : state.marks.size();
  auto answer = attempts_rewind(state, chosen, true, true, 1);
  if (!answer) return fail(answer.error());
  if (auto* changed = std::get_if<FilesChanged>(&*answer))
    return fail(fmt::format("files changed meanwhile: {}", attempt_paths_joined(changed->paths)));
  return std::get<Rewound>(*answer).text;
}

Result<std::optional<std::vector<std::string>>> attempts_go_back(TurnState& state, std::uint32_t n) {
  if (n == state.kept.attempt) return fail(fmt::format("the task is on attempt {} already", n));
  if (state.two_attempts) return fail(std::string(kChoiceWaits));
  auto found = state.kept.attempts.find(n);
  if (found == state.kept.attempts.end())
    return fail(fmt::format("there's no earlier attempt {}: /attempts lists them", n));
  const std::string theirs = found->second.files;
  std::optional<std::string> now;
  std::optional<std::vector<std::string>> answer;
  if (state.checkpoints.checkpoint_store) {
    auto snap = checkpoint_snapshot_tree(*state.checkpoints.checkpoint_store);
    if (!snap) return fail(snap.error());
    now = *snap;
    if (!theirs.empty() && theirs != *now) {
      auto moved = checkpoint_changed_paths(*state.checkpoints.checkpoint_store, theirs, *now, true);
      if (!moved) return fail(moved.error());
      answer = std::move(moved->written);
      watch_past_put_back(state);
    } else if (!theirs.empty()) {
      answer = std::vector<std::string>{};
    }
  }
  const std::uint32_t left = attempts_set_aside(state, now);
  (void)attempts_restore(state, n);
  turn_record(state, "attempt", json::Json{{"to", n}, {"left", left}, {"files", json_from_optional_text(now)}});
  return answer;
}

std::vector<AttemptListing> attempts_list(const TurnState& state) {
  std::vector<AttemptListing> out;
  auto listing = [](std::uint32_t number, const std::vector<json::Json>& yours, bool current, bool files) {
    AttemptListing l;
    l.number = number;
    l.current = current;
    l.keeps_checkpoints = files;
    for (const json::Json& m : yours)
      if (const std::string* content = json::string_at(m, "content")) l.messages.push_back(*content);
    return l;
  };
  bool placed = false;
  for (const auto& [number, a] : state.kept.attempts) {
    if (!placed && number > state.kept.attempt) {
      out.push_back(listing(state.kept.attempt, state.yours, true, state.checkpoints.checkpoint_store.has_value()));
      placed = true;
    }
    out.push_back(listing(number, a.yours, false, !a.files.empty()));
  }
  if (!placed) out.push_back(listing(state.kept.attempt, state.yours, true, state.checkpoints.checkpoint_store.has_value()));
  return out;
}

// ---- forking ----

std::string attempts_fork_title(const TurnState& state) {
  if (state.task_name && !state.task_name->empty()) return *state.task_name;
  if (auto paragraph = commit::task_request_first_paragraph(state)) return task_title_from_message(*paragraph);
  return "a tovrin code task";
}

std::string attempts_fork_name(const TurnState& state) {
  const std::string title = attempts_fork_title(state);
  if (auto line = text_one_line(title + " (fork)")) return *line;
  return title;
}

Result<std::filesystem::path> attempts_fork_task(const TurnState& state, bool from_message, std::uint64_t n) {
  if (!state.options.records_folder) return fail("this task keeps no record, so there's nothing to fork");
  if (state.two_attempts)
    return fail("two attempts wait for your choice first: /try keep 1, /try keep 2 or /try keep none");
  std::vector<json::Json> messages = state.messages.all();
  std::vector<json::Json> yours = state.yours;
  std::vector<MessageMark> marks = state.marks;
  json::Json before(nullptr);
  if (from_message) {
    const std::uint64_t i = n == 0 ? 0 : n - 1;
    if (i >= state.marks.size()) return fail(fmt::format("there's no message {} to fork from", n));
    const MessageMark& mark = state.marks[i];
    messages.resize(std::min(mark.at, messages.size()));
    yours.resize(std::min(mark.yours, yours.size()));
    marks.resize(i);
    before = i;
  }
  const std::string name = attempts_fork_name(state);
  const std::filesystem::path folder = *state.options.records_folder;
  const std::string id = task_id_new();
  // Written whole under a name no task has, then renamed into place: a fork
  // that fails half way leaves no task that looks whole.
  const std::string part_id = "." + id + ".part";
  auto file = record_file_create(folder, part_id, state.options.record_sealing);
  if (!file) return fail(file.error());
  const std::filesystem::path part = file->path();
  auto give_up = [&](Error e) -> Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return fail(std::move(e));
  };
  json::Json marks_json = json::Json::array();
  for (const MessageMark& m : marks) marks_json.push_back(attempt_mark_json(m));
  const std::vector<std::pair<std::string, json::Json>> lines = [&] {
    std::vector<std::pair<std::string, json::Json>> out;
    json::Json task = task_start_fields(state, name);
    task["forked_from"] = state.task_id;
    out.emplace_back("task", std::move(task));
    out.emplace_back("run_files", runfiles_hooks_note(state));
    // The task it came from, by that task's title: the fork's own name is on the "task" line.
    out.emplace_back("forked", json::Json{{"from", state.task_id},
                                          {"name", attempts_fork_title(state)},
                                          {"before", before},
                                          {"messages", messages},
                                          {"yours", yours},
                                          {"marks", marks_json},
                                          {"steps", state.steps}});
    if (state.secret_read) out.emplace_back("secret_read", json::Json{{"file", *state.secret_read}});
    for (const std::filesystem::path& added : state.added_folders)
      out.emplace_back("add_dir", json::Json{{"folder", added.string()}});
    return out;
  }();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    Status wrote = last ? task_record_append_flush(*file, lines[i].first, lines[i].second)
                        : record_line_append(*file, lines[i].first, lines[i].second);
    if (!wrote) return give_up(wrote.error());
  }
  const std::filesystem::path target = folder / (id + ".jsonl");
  // Never over a record that is there: a hard link fails when the name is taken.
  if (::link(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return give_up(Error::from_errno(err).context("naming the fork's record " + target.string()));
  }
  std::error_code ec;
  std::filesystem::remove(part, ec);
  return target;
}

// ---- two attempts at one message ----

std::optional<std::string> attempts_try_check(const TurnState& state) {
  if (state.two_attempts)
    return "two attempts wait for your choice already: /try keep 1, /try keep 2 or /try keep none";
  if (state.marks.empty()) return "nothing to try yet: send a message first";
  if (!state.checkpoints.checkpoint_store || !state.marks.back().files)
    return "two attempts at once need the task's checkpoints, and this one keeps none";
  if (!worktrees_root()) return "tovrin code was started without a folder for worktrees";
  if (auto repo = worktree_check_repo(state.folder); !repo) return repo.error().text();
  const std::uint64_t left = turn_credits_left(state);
  if (left <= 1) return "the budget is spent: /budget N raises it";
  return std::nullopt;
}

Task<std::expected<std::optional<TaskOutcome>, std::string>> compact_to_step(TurnState& state,
                                                                             std::shared_ptr<ModelClient> client,
                                                                             StopSignal stop, std::uint32_t step) {
  const std::uint64_t left = turn_credits_left(state);
  std::optional<std::size_t> upto;
  for (std::size_t i = state.messages.size(); i-- > 0;) {
    const json::Json& m = state.messages[i];
    if (!m.is_object()) continue;
    auto it = m.find("tovrin_step");
    if (it == m.end() || !it->is_number_integer()) continue;
    if (it->get<std::int64_t>() == std::int64_t(step)) {
      upto = i + 1;
      break;
    }
  }
  if (!upto)
    co_return std::unexpected(fmt::format("step {} isn't in the conversation as it stands: it was summarised "
                                          "already, or it's in an earlier attempt",
                                          step));
  // A summary the person asked for, with no words of theirs.
  co_return co_await turn_compact(state, std::move(client), std::move(stop), left, std::nullopt, *upto, std::string(),
                                  step);
}

}  // namespace tovrin::agent
