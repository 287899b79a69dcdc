// A kept task taken up again: what its records say before the project opens,
// and the two passes that replay them onto the new state.
#include "cli/agent/start/reopen.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/permissions/run_scan.hpp"
#include "cli/agent/profile.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/sandbox/site_reach.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/git_facts.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

const std::string* reopen_text(const json::Json& record, const char* key) {
  return json::string_at(record, key);
}

// An unsigned whole number; a negative, fractional or other value is absent.
std::optional<std::uint64_t> reopen_count(const json::Json& record, const char* key) {
  const json::Json* v = json::member_at(record, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> reopen_count32(const json::Json& record, const char* key) {
  auto n = reopen_count(record, key);
  if (!n) return std::nullopt;
  return std::uint32_t(*n & 0xFFFFFFFFu);
}

std::optional<bool> reopen_flag(const json::Json& record, const char* key) {
  const json::Json* v = json::member_at(record, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string reopen_kind(const json::Json& record) {
  const std::string* kind = record.is_object() ? reopen_text(record, "record") : nullptr;
  return kind ? *kind : std::string();
}

std::uint64_t reopen_cost(const json::Json& record) {
  const json::Json* cost = json::member_at(record, "cost");
  return cost && cost->is_object() ? reopen_count(*cost, "micro_credits").value_or(0) : 0;
}

void reopen_note_add(TurnState& state, const std::string& text) {
  state.note = state.note ? *state.note + "\n" + text : text;
}

std::vector<json::Json> json_array_or_empty(const json::Json& record, const char* key) {
  const json::Json* v = json::member_at(record, key);
  if (!v || !v->is_array()) return {};
  return std::vector<json::Json>(v->begin(), v->end());
}

std::vector<MessageMark> marks_of(const std::vector<json::Json>& list) {
  // One mark for each entry, also for one that isn't an object (all defaults), so
  // the marks stay in step with the messages they stand for.
  std::vector<MessageMark> out;
  for (tools::Mark& m : tools::marks_from_json(list))
    out.push_back(MessageMark{std::move(m.text), std::move(m.files), std::size_t(m.at), std::size_t(m.yours)});
  return out;
}

// A step's state as the plan call reads its words; one it doesn't know is still to do.
PlanStepState plan_step_state_of(const json::Json& step) {
  const std::string* word = reopen_text(step, "state");
  return (word ? plan_state_word(*word) : std::nullopt).value_or(PlanStepState::next);
}

struct OpenCall {
  std::string id, tool;
};

struct FirstPass {
  std::optional<OpenCall> open_call;
};

void replay_waiting(TurnState& state, const json::Json& r) {
  const json::Json* call = json::member_at(r, "call");
  std::optional<tools::StoredToolCall> read = call ? tools::tool_call_from_record(*call) : std::nullopt;
  if (read) {
    WaitingState w;
    const std::string* tool = reopen_text(r, "tool");
    w.tool = tool ? *tool : read->name;
    w.calls.push_back(std::move(*read));
    if (const std::string* why = reopen_text(r, "why")) w.why = *why;
    if (const std::string* what = reopen_text(r, "what")) w.what = *what;
    w.step = reopen_count32(r, "step").value_or(0);
    w.used = reopen_count32(r, "used").value_or(0);
    state.wait.calls = std::move(w);
    return;
  }
  if (!state.wait.calls) return;
  if (const json::Json* later = json::member_at(r, "later"))
    if (auto late = tools::tool_call_from_record(*later)) state.wait.calls->calls.push_back(std::move(*late));
  if (const std::string* cut = reopen_text(r, "cut")) state.wait.calls->cut = *cut;
}

// The helpers' reports a message carried, for the context map: a sprout
// call's answer by its call id, a named helper's message by its words.
void replay_helper_reports(TurnState& state, const json::Json& r, const json::Json& message, const std::string* role,
                           const std::string* id) {
  const json::Json* kept = json::member_at(r, "reports");
  if (!kept) return;
  std::vector<HelperReportLinks> reports = helper_reports_from_json(*kept);
  if (reports.empty() || !role) return;
  const std::string* part = json::string_at(message, "tovrin_part");
  if (*role == "tool" && id) state.helper_reports[*id] = std::move(reports);
  else if (*role == "user" && part && *part == "helper")
    state.named_helper_reports[text_key_hex12(message_content(message))] = std::move(reports);
}

void replay_conversation(TurnState& state, FirstPass& pass, const std::string& kind, const json::Json& r) {
  if (kind == "msg") {
    const json::Json* message = json::member_at(r, "message");
    if (!message) return;
    state.messages.push_back(*message);
    if (reopen_flag(r, "yours").value_or(false)) state.yours.push_back(*message);
    const std::string* role = json::string_at(*message, "role");
    const std::string* id = json::string_at(*message, "tool_call_id");
    replay_helper_reports(state, r, *message, role, id);
    if (pass.open_call && role && *role == "tool" && id && *id == pass.open_call->id) pass.open_call.reset();
  } else if (kind == "tool_call") {
    const std::string* id = reopen_text(r, "id");
    const std::string* tool = reopen_text(r, "tool");
    pass.open_call = OpenCall{id ? *id : std::string(), tool ? *tool : std::string()};
  } else if (kind == "forked") {
    state.messages = json_array_or_empty(r, "messages");
    state.yours = json_array_or_empty(r, "yours");
    state.marks = marks_of(json_array_or_empty(r, "marks"));
    state.steps = std::max(state.steps, reopen_count32(r, "steps").value_or(0));
  } else if (kind == "summary") {
    if (const json::Json* m = json::member_at(r, "messages"); m && m->is_array())
      state.messages = std::vector<json::Json>(m->begin(), m->end());
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, reopen_cost(r));
  } else if (kind == "switch") {
    // The model's own thinking goes to none other: the conversation replayed
    // so far loses it, whether or not the switch brought a conversation of its own.
    for (std::size_t i = 0; i < state.messages.size(); ++i)
      if (state.messages[i].is_object() && state.messages[i].contains("reasoning_content"))
        state.messages.edit(i).erase("reasoning_content");
    // A conversation the switch brings replaces it as it was recorded.
    if (const json::Json* m = json::member_at(r, "messages"); m && m->is_array())
      state.messages = std::vector<json::Json>(m->begin(), m->end());
    if (const json::Json* y = json::member_at(r, "yours"); y && y->is_array()) state.yours.assign(y->begin(), y->end());
    const std::string* note = reopen_text(r, "note");
    state.note = note ? std::optional<std::string>(*note) : std::nullopt;
  } else if (kind == "message") {
    if (!reopen_flag(r, "joined").value_or(false)) state.note.reset();
  }
}

void replay_checkpoints(TurnState& state, const std::string& kind, const json::Json& r) {
  TaskCheckpoints& c = state.checkpoints;
  if (kind == "checkpoint") {
    const std::string* before = reopen_text(r, "before");
    const std::string* after = reopen_text(r, "after");
    if (!before || !after) return;
    c.undo_stack.push_back(CheckpointPair{*before, *after});
    checkpoint_background_note(c.background_checkpoints, r);
    turn_put_back_record(r, c.put_backs, state.kept.reviewed);
  } else if (kind == "undo") {
    if (c.undo_stack.empty()) return;
    c.redo_stack.push_back(c.undo_stack.back());
    c.undo_stack.pop_back();
  } else if (kind == "redo") {
    if (c.redo_stack.empty()) return;
    c.undo_stack.push_back(c.redo_stack.back());
    c.redo_stack.pop_back();
  } else if (kind == "task_done" || kind == "message_done") {
    c.redo_stack.clear();
  } else if (kind == "rewind") {
    // The going back as the task did it: the attempt set aside with its undo
    // list, then the conversation cut back (no undo or redo after it).
    const std::string* files = reopen_text(r, "files");
    (void)attempts_set_aside(state, files ? std::optional<std::string>(*files) : std::nullopt);
    state.kept.attempt = state.kept.next_attempt;
    state.kept.next_attempt += 1;
    attempts_truncate_to_message(state, reopen_count(r, "to").value_or(1));
    c.undo_stack.clear();
    c.redo_stack.clear();
  } else if (kind == "attempt") {
    const auto to = reopen_count32(r, "to");
    if (!to || !state.kept.attempts.contains(*to)) return;
    const std::string* files = reopen_text(r, "files");
    (void)attempts_set_aside(state, files ? std::optional<std::string>(*files) : std::nullopt);
    (void)attempts_restore(state, *to);
  }
}

void replay_settings(TurnState& state, const std::string& kind, const json::Json& r) {
  if (kind == "budget") {
    if (auto b = reopen_count(r, "budget")) state.options.budget_micro_credits = *b;
  } else if (kind == "mode") {
    const std::string* word = reopen_text(r, "mode");
    std::optional<TaskMode> mode = word ? parse_task_mode(*word) : std::nullopt;
    if (mode) state.options.mode = *mode == TaskMode::go && !state.options.sandboxed ? TaskMode::ask : *mode;
  } else if (kind == "rule") {
    const std::string* allow = reopen_text(r, "allow");
    auto& rules = state.options.allow_rules;
    if (allow && std::find(rules.begin(), rules.end(), *allow) == rules.end()) rules.push_back(*allow);
  } else if (kind == "goal") {
    const std::string* command = reopen_text(r, "command");
    const std::string* word = reopen_text(r, "state");
    if (!word) return;
    if (*word == "set" && command) {
      state.goal = GoalState{};
      state.goal.command = *command;
    } else if (*word == "cleared" || *word == "passed") {
      state.goal = GoalState{};
    }
  } else if (kind == "plan") {
    if (const std::string* file = reopen_text(r, "file")) state.plan.file = fs::path(*file);
    if (!reopen_flag(r, "following").value_or(false)) return;
    std::vector<PlanItem> steps;
    // Every element is a step: one that isn't an object is an empty step still to do.
    for (const json::Json& s : json_array_or_empty(r, "steps")) {
      const std::string* text = s.is_object() ? reopen_text(s, "step") : nullptr;
      steps.push_back(PlanItem{text ? *text : std::string(),
                               s.is_object() ? plan_step_state_of(s) : PlanStepState::next});
    }
    const bool all_done = std::all_of(steps.begin(), steps.end(),
                                      [](const PlanItem& p) { return p.state == PlanStepState::done; });
    state.plan.steps = all_done ? std::vector<PlanItem>() : std::move(steps);
  } else if (kind == "helpers") {
    if (auto on = reopen_flag(r, "on")) state.options.helper_setting = *on ? 1 : 0;
  }
}

void replay_totals(TurnState& state, const std::string& kind, const json::Json& r) {
  if (kind == "reply") {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, reopen_cost(r));
    state.steps = std::max(state.steps, reopen_count32(r, "step").value_or(0));
  } else if (kind == "helper_reply") {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, reopen_cost(r));
  } else if (kind == "task_done") {
    // Each turn's end lists every file the task changed so far: the last one is
    // where the reopened task's list goes on from, as its steps and spending do.
    state.changed_files.clear();
    for (const json::Json& path : json_array_or_empty(r, "changed"))
      if (path.is_string()) state.changed_files.insert(path.get<std::string>());
  } else if (kind == "helper") {
    state.kept.helpers_started = std::max(state.kept.helpers_started, reopen_count32(r, "helper").value_or(0));
  } else if (kind == "aside") {
    state.steps = std::max(state.steps, reopen_count32(r, "step").value_or(0));
    const std::uint64_t cost = reopen_cost(r);
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, cost);
    const std::uint32_t n = reopen_count32(r, "n").value_or(0);
    state.kept.asides = std::max(state.kept.asides, n);
    const std::string* q = reopen_text(r, "question");
    const std::string* a = reopen_text(r, "answer");
    state.kept.pending_aside = PendingAside{n, q ? *q : std::string(), a ? *a : std::string(), cost,
                                            reopen_count32(r, "step").value_or(0)};
  } else if (kind == "aside_kept") {
    std::optional<PendingAside> pending = std::exchange(state.kept.pending_aside, std::nullopt);
    if (pending && pending->n == reopen_count32(r, "n").value_or(0)) reopen_note_add(state, aside_kept_text(*pending));
  } else if (kind == "reviewed") {
    turn_put_back_record(r, state.checkpoints.put_backs, state.kept.reviewed);
  } else if (kind == "rule_read") {
    const std::string* rule = reopen_text(r, "rule");
    const std::string* call = reopen_text(r, "call");
    if (rule && call) state.kept.rules_read[*rule] = {*call, reopen_count(r, "tokens").value_or(0)};
  } else if (kind == "secret_read") {
    const std::string* file = reopen_text(r, "file");
    // What reaches outside for the task hears it again: nothing goes out without asking.
    if (file) (void)runner::task_first_secret_read(state, *file);
  } else if (kind == "waiting") {
    replay_waiting(state, r);
  } else if (kind == "answered") {
    state.wait.calls.reset();
  }
}

// A call's result says what the model then knew of the files it read or
// changed: a digest, or null for a file it no longer knows.
void replay_seen(TurnState& state, const json::Json& r) {
  const json::Json* seen = json::member_at(r, "seen");
  if (!seen || !seen->is_object()) return;
  for (const auto& [path, value] : seen->items()) {
    if (path.empty()) continue;
    if (value.is_null()) {
      state.seen_in_records.erase(path);
      continue;
    }
    if (!value.is_string()) continue;
    auto digest = hex_decode_array<32>(value.get<std::string>());
    if (digest) state.seen_in_records[path] = *digest;
  }
}

void replay_first_pass(TurnState& state, const std::vector<json::Json>& records) {
  FirstPass pass;
  bool run_files_restored = false;
  for (const json::Json& r : records) {
    const std::string kind = reopen_kind(r);
    if (kind.empty()) continue;
    if (kind == "run_files" && !run_files_restored) {
      // The run files as the task first found them: what it changed since is told again.
      run_files_restored = true;
      state.run_files = permissions::run_files_restore(r, state.run_files);
      continue;
    }
    if (kind == "mark") {
      const std::string* text = reopen_text(r, "text");
      const std::string* files = reopen_text(r, "files");
      state.marks.push_back(MessageMark{text ? *text : std::string(),
                                     files ? std::optional<std::string>(*files) : std::nullopt,
                                     std::size_t(reopen_count(r, "at").value_or(0)),
                                     std::size_t(reopen_count(r, "yours").value_or(0))});
      continue;
    }
    if (kind == "tool_result") replay_seen(state, r);
    replay_conversation(state, pass, kind, r);
    replay_checkpoints(state, kind, r);
    replay_settings(state, kind, r);
    replay_totals(state, kind, r);
  }
  state.map_given = !state.yours.empty();
  if (pass.open_call) {
    state.messages.push_back(json::Json{
        {"role", "tool"},
        {"tool_call_id", pass.open_call->id},
        {"name", pass.open_call->tool},
        {"content", "interrupted: the rozadu stopped while this call ran, so it may have changed files partly. Read "
                    "any file it touched before editing it."},
        {"tovrin_part", "interrupted"},
        {"tovrin_label", "interrupted: tovrin code stopped while this call ran"}});
  }
}

// The result records of the tool results in the conversation, in order.
void reopen_rebuild_pieces(TurnState& state) {
  state.pieces.clear();
  for (std::size_t i = 0; i < state.messages.size(); ++i) {
    const json::Json& m = state.messages[i];
    const std::string* role = json::string_at(m, "role");
    const std::string* id = json::string_at(m, "tool_call_id");
    if (!role || *role != "tool" || !id) continue;
    const std::string* name = json::string_at(m, "name");
    const std::string* label = json::string_at(m, "tovrin_label");
    const std::string* content = json::string_at(m, "content");
    state.pieces.push_back(ResultRecord{name ? *name : std::string(), *id, label ? *label : std::string(), i,
                                        std::uint32_t(json_count(json::member_at(m, "tovrin_step")).value_or(0)),
                                        content && content->starts_with("(output of step ")});
  }
}

void list_add(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}
void list_remove(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// The person's context commands: pinned, added and dropped pieces, the map switch.
// The drop list: the dropped results' call ids with the step each was dropped at.
using DroppedPieces = std::vector<std::pair<std::string, std::uint32_t>>;

// A result put back: every drop of its id leaves the list, the rest keep their order.
void dropped_pieces_remove(DroppedPieces& drops, const std::string& id) {
  std::erase_if(drops, [&](const auto& d) { return d.first == id; });
}

void replay_second_pass(TurnState& state, const std::vector<json::Json>& records) {
  std::vector<std::string> pinned, added;
  DroppedPieces drops;
  std::optional<bool> map_on;
  bool map_marked = false;
  for (const json::Json& r : records) {
    const std::string kind = reopen_kind(r);
    if (kind == "mark") {
      added.clear();
      if (map_on) map_marked = true;
      continue;
    }
    if (kind != "shaped") continue;
    const std::string* what = reopen_text(r, "what");
    const std::string* path = reopen_text(r, "path");
    const std::string* id = reopen_text(r, "id");
    if (!what) continue;
    if (*what == "pin" && path) list_add(pinned, *path);
    else if (*what == "unpin" && path) list_remove(pinned, *path);
    else if (*what == "add" && path) list_add(added, *path);
    else if (*what == "remove" && path) list_remove(added, *path);
    else if (*what == "drop" && id) drops.emplace_back(*id, reopen_count32(r, "step").value_or(0));
    else if (*what == "back" && id)
      dropped_pieces_remove(drops, *id);
    else if (*what == "map") {
      map_on = reopen_flag(r, "on").value_or(false);
      map_marked = false;
    }
  }
  state.pinned_files = std::move(pinned);
  state.added = std::move(added);
  for (const auto& [id, step] : drops) {
    if (state.pieces.empty()) break;
    auto open = std::find_if(state.pieces.begin(), state.pieces.end(),
                             [&](const ResultRecord& p) { return p.call_id == id && !p.cleared; });
    if (open != state.pieces.end()) {
      shaped_clear_result(state, std::size_t(open - state.pieces.begin()), step);
    } else if (std::any_of(state.pieces.begin(), state.pieces.end(),
                           [&](const ResultRecord& p) { return p.call_id == id; })) {
      state.put_back_store[id] = {step, std::nullopt};
    }
  }
  if (!map_on) return;
  const int map_state = shaped_map_state(state);
  // Switched on: asked for again only while it is off (not in a message, not
  // taken out, not already coming).
  if (*map_on && !map_marked && map_state == 3) {
    if (state.map_given) state.map_asked = true;
    else state.options.map_wanted = true;
  } else if (!*map_on) {
    if (map_state == 1) (void)shaped_take_map_out(state);
    else if (!state.map_given) state.options.map_wanted = false;
  }
}

}  // namespace

const json::Json* records_find_task_or_switch(const std::vector<json::Json>& records) {
  const json::Json* task = nullptr;
  for (const json::Json& r : records)
    if (reopen_kind(r) == "task") {
      task = &r;
      break;
    }
  if (!task) return nullptr;
  // The last switch of the whole file decides, wherever it stands.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (reopen_kind(*it) == "switch") return &*it;
  return task;
}

std::optional<RecordedModelPlace> record_model_place(const std::vector<json::Json>& records) {
  const json::Json* r = records_find_task_or_switch(records);
  const std::string* model = r ? reopen_text(*r, "model") : nullptr;
  if (!model) return std::nullopt;
  const std::string* place = reopen_text(*r, "place");
  return RecordedModelPlace{*model, place ? std::optional<std::string>(*place) : std::nullopt};
}

void records_added_folders(const std::vector<json::Json>& records, std::vector<std::string>& folders) {
  for (const json::Json& r : records)
    if (reopen_kind(r) == "add_dir")
      if (const std::string* folder = reopen_text(r, "folder")) list_add(folders, *folder);
}

std::map<std::string, std::string> records_reviewed_files(const std::vector<json::Json>& records) {
  std::map<std::string, std::string> reviewed;
  for (const json::Json& r : records) {
    if (reopen_kind(r) != "reviewed") continue;
    const std::string* path = reopen_text(r, "path");
    if (!path) continue;
    const std::string* now = reopen_text(r, "now");
    const json::Json* flag = json::member_at(r, "reviewed");
    const bool marked = !flag || !flag->is_boolean() || flag->get<bool>();
    if (now && marked) reviewed[*path] = *now;
    else reviewed.erase(*path);
  }
  return reviewed;
}

void turn_put_back_record(const json::Json& record, std::map<std::string, std::string>& put_backs,
                          std::map<std::string, std::string>& reviewed) {
  const std::string kind = reopen_kind(record);
  if (kind == "checkpoint") {
    const std::string* after = reopen_text(record, "after");
    const std::string* put_back = reopen_text(record, "put_back");
    if (after && put_back) put_backs[*after] = *put_back;
  } else if (kind == "reviewed") {
    const std::string* path = reopen_text(record, "path");
    if (!path) return;
    // The record alone, read as a whole file's records are.
    std::map<std::string, std::string> alone = records_reviewed_files({record});
    if (auto it = alone.find(*path); it != alone.end()) reviewed[*path] = std::move(it->second);
    else reviewed.erase(*path);
  }
}

Error task_not_a_session_error(const fs::path& path) {
  return Error(fmt::format("{} isn't a tovrin code session", path.string()));
}

std::string aside_kept_text(const PendingAside& aside) {
  return fmt::format("(Earlier, on the side, the person asked: \"{}\" The answer was:)\n{}",
                     trim_white_space(aside.question), trim_white_space(aside.answer));
}

Result<TurnState> turn_reopen_records(const fs::path& record_path, const std::vector<json::Json>& records,
                                      TaskOptions options, EventSink sink) {
  const json::Json* task = nullptr;
  for (const json::Json& r : records)
    if (reopen_kind(r) == "task") {
      task = &r;
      break;
    }
  if (!task) return std::unexpected(task_not_a_session_error(record_path));
  const std::string* folder = reopen_text(*task, "folder");
  std::string model;
  if (const json::Json* in_force = records_find_task_or_switch(records)) {
    const std::string* family = reopen_text(*in_force, "family");
    options.family = family ? normalize_model_family(*family) : std::nullopt;
  }
  if (std::optional<RecordedModelPlace> recorded = record_model_place(records)) {
    model = std::move(recorded->model);
    if (recorded->place) {
      options.on_public_network = *recorded->place == "Dozovo";
      options.place = std::move(*recorded->place);
    }
  }
  if (auto budget = reopen_count(*task, "budget_micro_credits"))
    options.budget_micro_credits = std::max(options.budget_micro_credits, *budget);
  if (const std::string* word = reopen_text(*task, "mode"))
    if (auto mode = parse_task_mode(*word)) options.mode = *mode;
  records_added_folders(records, options.added_folders);
  const bool keeps_records = options.records_folder.has_value();
  options.records_folder.reset();
  std::shared_ptr<const LineSealing> sealing = options.record_sealing;

  TurnState state = TOVRIN_TRY(turn_open_project(folder ? fs::path(*folder) : fs::path(), model, std::move(options),
                                                 std::move(sink)));
  state.task_id = to_valid_utf8(record_path.stem().string());
  state.task_begun = true;
  state.task_name = task_name_from_records(records);
  // A going back replayed sets the memories card's flag as the task did then;
  // whether the card goes with the next message is the opening's, as before.
  const bool card_marked = state.card_marked;
  replay_first_pass(state, records);
  state.card_marked = card_marked;
  reopen_rebuild_pieces(state);
  replay_second_pass(state, records);
  state.rules.path_rules_sent = state.kept.rules_read;  // the path rules already read stay read
  if (keeps_records) {
    auto file = record_file_open_append(record_path, std::move(sealing));
    if (!file) {
      scratch_folder_drop(state);
      return std::unexpected(std::move(file).error());
    }
    state.record_file.emplace(std::move(*file));
    (void)record_line_append(*state.record_file, "resumed",
                             json::Json{{"step", state.steps}, {"spent", state.spent_micro_credits}});
    // The sites were worked out afresh from the rules as they are now, which may
    // differ from the ones the task's last "internet" record told of.
    const bool told_internet = std::any_of(records.begin(), records.end(),
                                           [](const json::Json& r) { return reopen_kind(r) == "internet"; });
    internet_state_resumed(state, told_internet);
  }
  return state;
}

Result<TurnState> turn_reopen(const fs::path& record_path, TaskOptions options, EventSink sink) {
  auto records = read_file_lines(record_path, options.record_sealing.get());
  if (!records) return std::unexpected(std::move(records).error());
  return turn_reopen_records(record_path, *records, std::move(options), std::move(sink));
}

}  // namespace tovrin::agent
