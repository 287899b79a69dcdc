// The tool-call runner: the stages of one call, in their order.
#include "cli/agent/runner/runner.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/map/repo_map.hpp"
#include "cli/agent/run/leading_cd.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/turn/stuck.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/hooks/tool_events.hpp"
#include "cli/agent/runner/after_edit.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/file_notes.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/small.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

std::string call_text(const std::string& name, const Json& args) { return name + tovrin::json::dump_compact(args); }

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Stage 4: the same call made too often in a row, told to the model once in a
// run of the loop; the next loop of any kind stops the turn.
ToolCallResult repeated_call(CallRun& run, std::uint32_t count, bool failing) {
  RepeatedCallAnswer answer = stuck_check_call(run.state, run.call.name, count, failing);
  return ToolCallResult{std::move(answer.text), std::move(answer.label), answer.outcome};
}

// The path rules that go with a call that ran (or was answered as an exact
// repeat): the files it names are looked up on the blocking pool.
Task<void> path_rules_with_call(TurnState& state, const tools::ToolContext& files, const ToolCall& call,
                                const Json& args, bool succeeded, const std::vector<tools::FileChange>& changes,
                                std::string& text) {
  // Every file the call changed is recent, also when the call then failed (a
  // patch that stopped after its first files).
  std::vector<std::string> changed;
  for (const tools::FileChange& c : changes) changed.push_back(c.path.starts_with("./") ? c.path.substr(2) : c.path);
  std::vector<std::filesystem::path> named;
  if (!state.rules.path_rules.empty()) {
    const std::vector<std::string> paths = tool_call_paths(call.name, args, succeeded);
    auto resolve = [&files, &paths] {
      std::vector<std::filesystem::path> out;
      for (const std::string& p : paths) {
        auto where = tools::resolve_project_path(files, p);
        const auto* resolved = std::get_if<std::filesystem::path>(&where);
        std::error_code ec;
        if (resolved && std::filesystem::is_regular_file(*resolved, ec)) out.push_back(*resolved);
      }
      return out;
    };
    named = co_await run_blocking(resolve);
  }
  read_rules_for_tool_call(state, call.id, changed, named, text);
}

bool result_still_shown(const TurnState& state, const std::string& call_id) {
  for (const ResultRecord& r : state.pieces)
    if (r.call_id == call_id) return !r.cleared;
  return false;
}

events::Edit edit_event(const tools::FileChange& change) {
  events::Edit e;
  e.path = change.path;
  e.new_file = change.created;
  e.added = change.added;
  e.removed = change.removed;
  for (const tools::PreviewLine& l : change.preview) {
    if (l.line) {
      e.lines.push_back(EditLine{l.mark, std::optional<std::uint64_t>(*l.line), l.text});
      continue;
    }
    // A line without a number is one of a patch's changes (apply_patch's lines).
    const DiffChange d{l.mark == '-'   ? DiffChange::Kind::remove
                       : l.mark == '+' ? DiffChange::Kind::insert
                                       : DiffChange::Kind::equal,
                       l.text};
    if (std::optional<EditLine> item = diff_line_item(d)) e.lines.push_back(std::move(*item));
  }
  return e;
}

// Stage 6: a leading cd, as read (on the blocking pool: it looks at the file
// system). Gives a result that ends the call, or the words put before the
// result when the cd was left out.
std::variant<std::monostate, ToolCallResult, std::string> cd_rule(CallRun& run, const std::string& text,
                                                                  const LeadingCd& cd) {
  if (auto* missing = std::get_if<NoSuchFolder>(&cd)) {
    run.tools.failed_calls.insert(text);
    return call_not_run(run, fmt::format("not run: {} doesn't exist", missing->folder),
                        fmt::format("not run: {} doesn't exist. Commands run in the project folder ({}) already, so "
                                    "drop the cd and run the rest here if that's what you meant.",
                                    missing->folder, run.tools.files.project.string()));
  }
  if (auto* left = std::get_if<LeaveOut>(&cd)) {
    run.args["command"] = left->rest;
    const std::string words = fmt::format(
        "`cd {}` was left out: there's no such folder, and it names this project, where each command starts",
        left->folder);
    turn_emit(run.state, turn_note_info(words));
    return "(" + words + ".)\n";
  }
  return std::monostate{};
}

// The project's saved rules with the task's own allows; the words for the
// person when the saved ones couldn't be read. Blocking.
std::optional<std::string> load_task_permissions(TaskTools& t) {
  std::optional<std::string> unread;
  if (t.home) {
    auto opened = permissions::permissions_store_open(*t.home / "code" / "permissions", t.files.project);
    if (!opened) unread = permissions::permissions_unread_words(opened.error());
    else t.saved = std::move(*opened);
  }
  if (t.saved) t.rules = t.saved->rules();
  for (permissions::PermissionRule& rule : permissions::rules_from_lines(t.task_allow)) t.rules.allow.push_back(std::move(rule));
  return unread;
}

// A coroutine of its own, so its frame holds the host's asker and the keeping
// while the person answers.
Task<CardAnswer> card_answer_kept(std::function<Task<CardAnswer>(CallCard)> asker,
                                  std::function<void(const HostAnswer&)> keep, CallCard card) {
  CardAnswer answer = co_await asker(std::move(card));
  keep(host_answer_of(answer));
  co_return answer;
}

class TaskToolRunner final : public ToolCallRunner {
 public:
  explicit TaskToolRunner(const TurnState& state) {
    tools_.files.project = state.folder;
    for (const std::string& f : state.options.added_folders) tools_.files.added_folders.emplace_back(f);
    tools_.commands.settings.project = state.folder;
    // Without a working sandbox every command asks first (the gate reads this).
    tools_.commands.settings.runs_in_sandbox = state.options.sandboxed;
    tools_.commands.settings.program_home = state.options.home_folder;
    tools_.home = state.options.home_folder;
    tools_.task_allow = state.options.allow_rules;
    tools_.seen_before = state.seen_in_records;
    if (state.options.language_servers) tools_.language_servers = lsp::language_servers_new();
  }

  Task<ToolCallResult> run_tool_call(TurnState& state, const ToolCall& call, std::string_view answer_text,
                                     std::uint32_t& unreadable_in_a_row, std::vector<std::string>& kept_texts,
                                     StopSignal stop, std::uint32_t step) override;
  Task<ToolOutcome> run_own_command(TurnState& state, std::string command, std::chrono::seconds limit, StopSignal stop,
                                    std::uint32_t step) override {
    co_await make_ready(state);
    tools_.commands_run.push_back(command);  // the task's latest run, as the run tool's own runs are
    // The tests after edits and the goal's check reach the task's proxy and its
    // package cache as the model's commands do, also when no run call came first.
    co_await command_proxy_prepare(state, tools_.commands);
    const std::string ran = command;
    ToolOutcome outcome = co_await run_shell_command(limit, tools_.commands, std::move(command), stop);
    tools_.files.kept_outputs[step] = outcome.output;
    // The sites the proxy let through or refused meanwhile are this command's:
    // taken now, they are recorded under it and told with its result, not with
    // the next run call's.
    if (tools_.commands.settings.runs_in_sandbox) outcome.note = internet_note_refused_sites(state, ran, step);
    co_return outcome;
  }
  std::vector<tools::Picture> pictures_read_take() override { return std::exchange(tools_.files.pending_pictures, {}); }
  void card_answers_keep(std::function<void(const HostAnswer&)> keep) override {
    if (!keep) {
      if (host_card_asker_) tools_.card_asker = std::move(*host_card_asker_);
      host_card_asker_.reset();
      return;
    }
    if (!tools_.card_asker || host_card_asker_) return;  // no cards here, or kept already
    host_card_asker_ = tools_.card_asker;
    tools_.card_asker = [asker = tools_.card_asker, keep = std::move(keep)](CallCard card) {
      return card_answer_kept(asker, keep, std::move(card));
    };
  }

  TaskTools tools_;

  Task<void> make_ready(TurnState& state);

 private:
  // The host's card asker while the cards' answers are kept as well.
  std::optional<std::function<Task<CardAnswer>(CallCard)>> host_card_asker_;
  Task<ToolCallResult> one_call(TurnState& state, const ToolCall& call, std::string_view answer_text,
                                std::uint32_t& unreadable_in_a_row, std::vector<std::string>& kept_texts,
                                StopSignal stop, std::uint32_t step);
  Task<ToolCallResult> after_checks(CallRun& run, const std::string& text, std::optional<std::string> cd_words);
};

Task<void> TaskToolRunner::make_ready(TurnState& state) {
  if (tools_.ready) co_return;
  TaskTools& t = tools_;
  std::optional<std::string> unread;  // why the saved permissions weren't read
  auto prepare = [&t, &unread] {
    std::error_code ec;
    if (auto p = std::filesystem::canonical(t.files.project, ec); !ec) t.files.project = p;
    for (auto& f : t.files.added_folders)
      if (auto p = std::filesystem::canonical(f, ec); !ec) f = p;
    t.commands.settings.project = t.files.project;
    t.commands.settings.added = t.files.added_folders;
    tools::seen_restore(t.files, t.seen_before);
    const char* base = std::getenv("TMPDIR");
    std::string name = (std::filesystem::path(base && *base ? base : "/tmp") / "tovrin-commands-XXXXXX").string();
    if (::mkdtemp(name.data())) {
      t.scratch = std::filesystem::canonical(name, ec);
      if (ec) t.scratch = std::filesystem::path(name);
    }
    t.commands.settings.temporary = t.scratch.value_or(std::filesystem::temp_directory_path(ec));
    unread = load_task_permissions(t);
  };
  co_await run_blocking(prepare);
  // Said once: the task's start tells a file it couldn't read already.
  if (unread && !state.permissions_unread_told) turn_emit(state, turn_note_info(*unread));
  tools_.search.tools = &tools_.files;
  tools_.search.map_cache_folder = map_cache_folder(state.options.home_folder);
  std::shared_ptr<BackgroundCommandSet> table = tools_.background;
  tools_.files.background_view = [table](const std::string& id, std::optional<std::size_t> from, std::size_t lines) {
    return table->background_read(id, from, lines);
  };
  tools_.ready = true;
}

// The hooks' words follow the call's result, whatever ended it, and a hook's
// stop ends the task after this call.
Task<ToolCallResult> TaskToolRunner::run_tool_call(TurnState& state, const ToolCall& call, std::string_view answer_text,
                                                   std::uint32_t& unreadable_in_a_row,
                                                   std::vector<std::string>& kept_texts, StopSignal stop,
                                                   std::uint32_t step) {
  state.hook_call_text.clear();
  tools_.files.picture_setting = state.workspace.picture_setting;  // the read tool's pictures follow the turn's rule
  tools_.files.skills = state.workspace.skills;  // the skill: reads see the task's skills as last gathered
  ToolCallResult result = co_await one_call(state, call, answer_text, unreadable_in_a_row, kept_texts, stop, step);
  result.text += state.hook_call_text;
  state.hook_call_text.clear();
  state.card_hook_note.reset();
  if (!result.outcome && state.hook_stop_pending) result.outcome = hooks::stop_task_for_hook(state);
  co_return result;
}

Task<ToolCallResult> TaskToolRunner::one_call(TurnState& state, const ToolCall& call, std::string_view answer_text,
                                              std::uint32_t& unreadable_in_a_row, std::vector<std::string>& kept_texts,
                                              StopSignal stop, std::uint32_t step) {
  co_await make_ready(state);
  const std::vector<std::string> names = turn_tools_for_mode(state);
  // Stage 1: the arguments.
  // The strict reader's depth limit keeps arguments nested without end from
  // every later copy and walk; as JSON allows, a repeated key keeps its later value.
  Result<Json> read = json::parse_strict(call.arguments, json::RepeatedKey::keep_last);
  if (!read) {
    ++unreadable_in_a_row;
    turn_emit(state, events::ToolCall{call.id, call.name, Json(call.arguments)});
    turn_emit(state, turn_note_info(fmt::format("a call to {} couldn't be read", call.name)));
    co_return refuse_with_text(tools::unreadable_arguments_text(call.name, call.arguments, names));
  }
  unreadable_in_a_row = 0;
  Json parsed = std::move(*read);
  events::ToolCall told{call.id, call.name, parsed};
  if (call.name == "search") {
    const std::filesystem::path project = tools_.files.project;
    told.in_exists = co_await run_blocking([&project, &parsed] { return search_in_exists(project, parsed); });
  }
  turn_emit(state, std::move(told));
  // Stage 2: a tool of this mode.
  if (!contains(names, call.name))
    co_return refuse_with_text(fmt::format("there's no tool {} here; the tools are {}", call.name, tools::join(names, ", ")));
  CallRun run{state, tools_, call, std::move(parsed), std::string(answer_text), step, stop};
  // Stage 3: the check of the arguments.
  const std::string text = call_text(call.name, run.args);
  std::optional<std::string> problem = check_tool_arguments(call.name, run.args);
  if (problem) tools_.failed_calls.insert(text);
  kept_texts.push_back(text);
  // Stage 4: the same call in a row.
  const bool failing = tools_.failed_calls.contains(text);
  const std::size_t n = call_only_looks(call.name, run.args) || failing ? 5 : 3;
  if (kept_texts.size() >= n && call_keys_all_same(kept_texts.size() - n, kept_texts))
    co_return repeated_call(run, static_cast<std::uint32_t>(n), failing);
  // Stage 5: what the check found.
  if (problem) co_return refuse_with_text(std::move(*problem));
  // Stage 6: a leading cd.
  std::optional<std::string> cd_words;
  if (call.name == "run") {
    const std::string command = string_argument(run.args, "command");
    const std::filesystem::path project = tools_.files.project;
    auto read_cd = [&command, &project] { return read_leading_cd(command, project, home_folder_resolved()); };
    const LeadingCd leading = co_await run_blocking(read_cd);
    auto cd = cd_rule(run, text, leading);
    if (auto* ended = std::get_if<ToolCallResult>(&cd)) co_return std::move(*ended);
    if (auto* words = std::get_if<std::string>(&cd)) cd_words = std::move(*words);
  }
  ToolCallResult result = co_await after_checks(run, text, std::move(cd_words));
  co_return result;
}

// Stages 7 to 21.
Task<ToolCallResult> TaskToolRunner::after_checks(CallRun& run, const std::string& text,
                                                  std::optional<std::string> cd_words) {
  const ToolCall& call = run.call;
  TurnState& state = run.state;
  const std::string look_text = call_text(call.name, run.args);
  const bool looks = call_only_looks(call.name, run.args);
  // Stage 7: the same look again, with nothing changed since.
  if (auto it = tools_.looked.find(look_text); looks && !state.helper_call && it != tools_.looked.end() &&
                                               it->second.generation == tools_.change_generation &&
                                               result_still_shown(state, it->second.call_id)) {
    if (tools_.warned.insert(look_text).second) {
      // The person's line is the call's line: the model's words go in its text.
      std::string line = fmt::format("the same as step {}", it->second.step);
      turn_emit(state, events::ToolResult{call.id, call.name, true, line});
      ToolCallResult same{fmt::format("The same {} as at step {}, and nothing has changed since: its result is above. "
                                      "Use it now: change the files it found, or answer.",
                                      call.name, it->second.step),
                          std::move(line), std::nullopt};
      const std::vector<tools::FileChange> none;
      co_await path_rules_with_call(state, tools_.files, call, run.args, true, none, same.text);
      co_return same;
    }
  }
  // Only a command's words are read off the file system (its globs).
  // An mcp call's flag is settled once its server's marks are known (in the dispatch).
  auto classify = [&call, &run] { return call_may_change_files(call.name, run.args); };
  run.changes_files = call.name == "run" ? co_await run_blocking(classify) : classify();
  // Stages 8 and 9: hooks, the gate, the card; the records and the tool.
  Dispatched d = co_await gate_and_dispatch(run);
  if (d.ended) co_return std::move(*d.ended);
  tools::ToolReply reply = std::move(d.reply);
  const std::optional<TaskOutcome> stop_after = d.stop;
  // The tool's own text, for the bookkeeping of stage 14: the cd words put
  // before it would hide that a command ran.
  const std::string tool_text = call.name == "run" ? reply.text : std::string();
  // Stage 10: the checks after an edit (language servers, then the quick checks).
  reply.text += co_await checks_after_edit(run, reply);
  // Stage 11: the cd words.
  if (cd_words) reply.text = *cd_words + reply.text;
  // Stages 12 and 13.
  Json result_line{{"step", call_record_step(run)}, {"id", call.id}, {"ok", reply.ok}, {"summary", reply.summary},
                   {"content", reply.text}};
  // What the model now knows of each file it read or changed, so a reopened
  // task edits them as this one would.
  if (Json seen = tools::seen_changes_take(tools_.files); !seen.empty()) result_line["seen"] = std::move(seen);
  turn_record(state, call_record_kind(run, "tool_result"), std::move(result_line));
  turn_emit(state, events::ToolResult{call.id, call.name, reply.ok, reply.summary});
  // Stage 14: what the task remembers of the call.
  after_call_bookkeeping(state, tools_.skills, tools_.test_command,
                         CallDone{call.name, run.args, reply.ok, call.name == "run" ? tool_text : reply.text,
                                  reply.read_paths});
  // Stage 15: the changed files. What the file tools wrote or removed counts
  // too when the call then failed (a patch stopped after its first files) and
  // where no change names it (the old place of a moved file).
  if (reply.ok)
    for (const tools::FileChange& c : reply.changes)
      state.changed_files.insert(c.path.starts_with("./") ? c.path.substr(2) : c.path);
  for (const std::string& name : std::exchange(tools_.files.changed_names, {}))
    if (!name.empty()) state.changed_files.insert(name.starts_with("./") ? name.substr(2) : name);
  // Stage 16: a yes to one secret-looking read lasts for this call only.
  tools_.files.yes_for_call = false;
  // Stage 17: what earlier sessions noted about the files read or changed follows the result.
  if (reply.ok && state.memory_notes && (call.name == "read" || call.name == "write" || call.name == "edit"))
    reply.text += co_await run_blocking([&run] { return read_notes_text(run.state, run.args); });
  // Stage 18: the path rules.
  co_await path_rules_with_call(state, tools_.files, call, run.args, reply.ok, reply.changes, reply.text);
  // Stage 19: the PostToolUse (or PostToolUseFailure) hooks, last: they see what
  // the model will read, and the person has the call's line while they run.
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  std::string post_id = call.id, post_tool = call.name, post_summary = reply.summary;
  Json post_args = run.args;
  co_await hooks::hook_post_tool_use(state, std::move(post_id), std::move(post_tool), std::move(post_args), reply.ok,
                                     std::move(post_summary), reply.text);
  // Stage 20: memory of calls.
  if (reply.ok) tools_.failed_calls.erase(text);
  else tools_.failed_calls.insert(text);
  if (run.changes_files) ++tools_.change_generation;
  if (reply.ok && looks) {
    tools_.warned.erase(look_text);
    tools_.looked[look_text] = LookedCall{call.id, run.step, tools_.change_generation};
  }
  // A change the person said yes to on a card that always asks is the task's own work: the
  // files it wrote keep the person's yes, so the trust screen doesn't ask about them again.
  if (d.asked_always && reply.ok && !reply.changes.empty()) {
    std::vector<std::string> paths;
    for (const tools::FileChange& change : reply.changes) paths.push_back(change.path);
    co_await run_blocking([&state, &paths] { every_time_changes_note(state, paths); });
  }
  for (const tools::FileChange& c : reply.changes) {
    ++state.edits_since_tests;
    events::Edit told = edit_event(c);
    if (c.created) {
      const std::filesystem::path project = tools_.files.project;
      told.text = co_await run_blocking([&project, &c] { return new_file_text(project, c.path); });
    }
    turn_tell_change(state, std::move(told));
  }
  co_return ToolCallResult{std::move(reply.text), std::move(reply.summary), stop_after};
}

}  // namespace

std::optional<std::string> new_file_text(const std::filesystem::path& project, const std::string& path) {
  Result<std::string> whole = files::read_file(project / std::filesystem::path(path), events::kEditWholeTextBytes);
  if (!whole || !is_valid_utf8(*whole)) return std::nullopt;
  return std::move(*whole);
}

bool search_in_exists(const std::filesystem::path& project, const Json& args) {
  const Json* in = args.is_object() ? json::member_at(args, "in") : nullptr;
  if (!in || !in->is_string()) return false;
  std::error_code ec;
  return std::filesystem::exists(project / std::filesystem::path(in->get<std::string>()), ec);
}

std::string call_record_kind(const CallRun& run, std::string_view kind) {
  return run.state.helper_call ? "helper_" + std::string(kind) : std::string(kind);
}

std::uint32_t call_record_step(const CallRun& run) {
  return run.state.helper_call ? run.state.helper_call->step : run.step;
}

nlohmann::json tool_call_record_line(const CallRun& run, nlohmann::json arguments) {
  nlohmann::json line{
      {"step", call_record_step(run)}, {"id", run.call.id}, {"tool", run.call.name}, {"arguments", std::move(arguments)}};
  if (run.hook_note) line["note"] = *run.hook_note;
  if (run.state.helper_call) line["helper"] = run.state.helper_call->number;
  return line;
}

void record_tool_call_here(CallRun& run, nlohmann::json arguments) {
  if (!run.state.record_file) return;
  // On the disk before the tool starts; a failed write never stops the call.
  (void)task_record_append_flush(*run.state.record_file, call_record_kind(run, "tool_call"),
                                 tool_call_record_line(run, std::move(arguments)));
}

Task<void> record_tool_call(CallRun& run, nlohmann::json arguments) {
  if (!run.state.record_file) co_return;
  co_await run_blocking([&run, &arguments] { record_tool_call_here(run, std::move(arguments)); });
}

ToolCallResult refuse_with_text(std::string text) {
  std::string line = first_line_of(text);
  return ToolCallResult{std::move(text), std::move(line), std::nullopt};
}

ToolCallResult refuse_with_text_shown(CallRun& run, std::string text) {
  std::string line = first_line_of(text);
  return call_not_run(run, std::move(line), std::move(text));
}

HostAnswer host_answer_of(const CardAnswer& answer) {
  HostAnswer out;
  out.kind = static_cast<HostAnswer::Kind>(static_cast<std::uint8_t>(answer.kind));
  out.words = answer.words;
  out.raise = answer.raise;
  return out;
}

ToolCallResult call_not_run(CallRun& run, std::string line, std::string text, std::optional<TaskOutcome> outcome) {
  turn_emit(run.state, events::ToolResult{run.call.id, run.call.name, false, line});
  return ToolCallResult{std::move(text), std::move(line), outcome};
}

std::shared_ptr<ToolCallRunner> make_tool_runner(const TurnState& state) {
  return std::make_shared<TaskToolRunner>(state);
}

TaskTools* task_tools_of(const std::shared_ptr<ToolCallRunner>& runner) {
  auto* own = dynamic_cast<TaskToolRunner*>(runner.get());
  return own ? &own->tools_ : nullptr;
}

Task<TaskTools*> task_tools_ready(TurnState& state) {
  std::shared_ptr<ToolCallRunner> runner = state.tool_runner;
  auto* own = dynamic_cast<TaskToolRunner*>(runner.get());
  if (!own) co_return nullptr;
  co_await own->make_ready(state);
  co_return &own->tools_;
}

}  // namespace tovrin::agent::runner
