// Building a task's tree from its record values in one pass: every kind the
// turn writes, the attempts, the repeats of a failing call, and the helpers.
#include "cli/tui/tree/task_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/computer_kinds.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/tools/call_title.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/past_step.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui {
namespace {

using json::Json;
namespace fs = std::filesystem;

std::optional<std::uint64_t> tt_count(const Json& v, std::string_view key) {
  return agent::json_count(json::member_at(v, key));
}
std::uint64_t tt_num(const Json& v, std::string_view key) { return tt_count(v, key).value_or(0); }
std::optional<std::uint32_t> tt_step_of(const Json& v) {
  auto n = tt_count(v, "step");
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}
std::string tt_text(const Json& v, std::string_view key) {
  const std::string* s = json::string_at(v, key);
  return s ? *s : std::string();
}
std::optional<std::string> tt_opt_text(const Json& v, std::string_view key) {
  const std::string* s = json::string_at(v, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
bool tt_true(const Json& v, std::string_view key) {
  const Json* b = json::member_at(v, key);
  return b && b->is_boolean() && b->get<bool>();
}
bool tt_blank(std::string_view s) { return trim_white_space(s).empty(); }
std::vector<std::string> tt_strings(const Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const Json& e : *list)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
std::string tt_join(const std::vector<std::string>& items, std::string_view by) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(by)) + s;
  return out;
}

std::string tt_computer_words(const Json& cost) {
  if (const std::string* species = json::string_at(cost, "species")) return std::string(computer_kind_words(*species));
  return place_label_words(tt_text(cost, "place"));
}

// The goal's line for the step, or nothing for a state that has none.
std::optional<std::string> tt_goal_line(const Json& r) {
  const std::string command = tt_text(r, "command"), state = tt_text(r, "state");
  const Json* code = json::member_at(r, "code");
  const std::string suffix = code && code->is_number_integer() ? fmt::format(", exit {}", code->get<std::int64_t>()) : "";
  const std::uint64_t same = tt_num(r, "same");
  if (state == "blocked")
    return fmt::format("blocked: the goal's `{}` failed the same way {} times in a row{}", command, same, suffix);
  if (state == "passed") return fmt::format("the goal is met: `{}` passes", command);
  if (state == "failed") {
    const Json* ran = json::member_at(r, "ran");
    if (ran && ran->is_boolean() && !ran->get<bool>())
      return fmt::format("the goal's `{}` fails as before, nothing changed ({} the same way in a row)", command, same);
    return fmt::format("the goal's `{}` failed{} ({} the same way in a row)", command, suffix, same);
  }
  return std::nullopt;
}

// The one pass over a task's records, with what it keeps for itself.
class TreeBuilder {
 public:
  TreeBuilder(TaskTree& tree, const Json& task) : t_(tree) {
    model_ = tt_text(task, "model");
    place_ = tt_opt_text(task, "place");
    t_.mode = tt_text(task, "mode");
  }

  void take(const Json& v) {
    t_.last_ms = std::max(t_.last_ms, tt_num(v, "at_ms"));
    rstep_ = tt_step_of(v);
    const std::string* kind = json::string_at(v, "record");
    if (!kind) return;
    on_kind(*kind, v);
  }
  void finish() { t_.last_place = place_; }
  std::vector<const Json*> helpers;

 private:
  TreeStep* latest() { return t_.steps.empty() ? nullptr : &t_.steps.back(); }
  std::uint32_t latest_n() const { return t_.steps.empty() ? 0 : t_.steps.back().n; }
  std::optional<std::uint32_t> latest_opt() const {
    return t_.steps.empty() ? std::nullopt : std::optional<std::uint32_t>(t_.steps.back().n);
  }
  std::size_t latest_message() const { return t_.messages.empty() ? 0 : t_.messages.size() - 1; }
  void note(std::string text, std::optional<std::uint32_t> step) { t_.notes.push_back({std::move(text), step}); }
  void add_message(const Json& v, bool joined) {
    t_.messages.push_back({tt_text(v, "text"), tt_num(v, "at_ms"), t_.attempt, joined, false});
  }

  void on_kind(const std::string& k, const Json& v);
  void on_reply(const Json& v);
  void on_result(const Json& v);
  void on_rewind(const Json& v);
  void on_attempt(const Json& v);

  TaskTree& t_;
  std::string model_;
  std::optional<std::string> place_;
  std::optional<std::uint32_t> rstep_;
  std::vector<std::size_t> marks_;
  std::map<std::uint32_t, std::vector<std::size_t>> saved_;
  std::optional<std::string> last_call_text_;
  int repeats_ = 0;
};

void TreeBuilder::on_kind(const std::string& k, const Json& v) {
  TreeStep* s = latest();
  if (k == "mark") {
    marks_.push_back(t_.messages.size());
    add_message(v, false);
    t_.outcome.reset();
  } else if (k == "message") {
    if (tt_true(v, "joined")) add_message(v, true);
  } else if (k == "step") {
    TreeStep step;
    step.n = rstep_.value_or(0);
    step.at_ms = tt_num(v, "at_ms");
    step.message = latest_message();
    step.model = model_;
    step.place = place_;
    t_.steps.push_back(std::move(step));
  } else if (k == "reply") {
    on_reply(v);
  } else if (k == "summary" || k == "learn") {
    const Json* cost = json::member_at(v, "cost");
    const std::uint64_t micro = cost && cost->is_object() ? tt_num(*cost, "micro_credits") : 0;
    t_.micro_credits = agent::saturating_add(t_.micro_credits, micro);
    if (s) {
      s->replied = true;
      s->is_summary = k == "summary";
      s->micro_credits = micro;
    }
  } else if (k == "step_failed") {
    const std::string error = tt_text(v, "error");
    if (s) {
      s->replied = true;
      s->error = error;
    }
    note(fmt::format("the step didn't come back: {}", error), rstep_);
  } else if (k == "tool_call") {
    if (!s) return;
    const std::string id = tt_text(v, "id");
    for (const TreeCall& c : s->calls)
      if (c.id == id) return;
    const Json* args = json::member_at(v, "arguments");
    const std::string name = tt_text(v, "tool");
    // The reply lists its calls without their ids: the first of them by this
    // name that has no id yet is this call, not a second one.
    for (TreeCall& c : s->calls)
      if (c.id.empty() && c.name == name) {
        c.id = id;
        if (args) c.title = tools::acp_tool_call_title(name, *args);
        return;
      }
    s->calls.push_back({id, name, tools::acp_tool_call_title(name, args ? *args : Json()), {}, CallStatus::NeverFinished, {}});
  } else if (k == "tool_result") {
    on_result(v);
  } else if (k == "question") {
    if (!s) return;
    if (TreeCall* c = latest_call_named(tt_text(v, "tool"), s->calls)) c->question = std::pair{tt_text(v, "what"), std::string()};
  } else if (k == "answer") {
    if (!s) return;
    TreeCall* c = latest_call_named(tt_text(v, "tool"), s->calls);
    if (!c || !c->question) return;
    const std::string answer = tt_text(v, "answer");
    c->question->second = answer;
    if (answer.starts_with("No") || answer == "Stop") note(fmt::format("you said no: {}", answer), rstep_);
  } else if (k == "hook") {
    const Json* code = json::member_at(v, "code");
    const bool timed_out = tt_true(v, "timed_out");
    const bool failed = code && code->is_number_integer() && code->get<std::int64_t>() != 0;
    if (!timed_out && !failed) return;
    const std::string how = timed_out ? "it timed out" : fmt::format("exit {}", code->get<std::int64_t>());
    note(fmt::format("a hook failed: {}, {}", tt_text(v, "command"), how), latest_opt());
  } else if (k == "goal") {
    auto line = tt_goal_line(v);
    if (line && s) s->notes.push_back(std::move(*line));
  } else if (k == "tests") {
    const Json* code = json::member_at(v, "code");
    std::optional<std::int64_t> c;
    if (code && code->is_number_integer()) c = code->get<std::int64_t>();
    const std::string command = tt_text(v, "command");
    if (!c || *c != 0)
      note(c ? fmt::format("the tests failed: {}, exit {}", command, *c) : fmt::format("the tests didn't finish: {}", command),
           latest_n());
    const Json* secs = json::member_at(v, "seconds");
    t_.tests.push_back({c, command, secs && secs->is_number() ? secs->get<double>() : 0.0, latest_n()});
  } else if (k == "stuck") {
    const std::string said = tt_text(v, "said");
    if (tt_true(v, "stopped")) note(fmt::format("going round in circles: {}", said), rstep_ ? rstep_ : latest_opt());
    else if (s) s->notes.push_back(fmt::format("told it: {}", said));
  } else if (k == "repaired") {
    if (s) s->notes.push_back(fmt::format("mended a call before running it: {}", tt_join(tt_strings(json::member_at(v, "how")), "; ")));
  } else if (k == "outside") {
    // A refused request to go outside is recorded under the same kind: it never ran.
    if (json::member_at(v, "refused")) return;
    std::string text = fmt::format("ran outside the sandbox, as you, with your o: {}",
                                   tt_join(tt_strings(json::member_at(v, "outside")), ", "));
    if (const std::string* package = json::string_at(v, "package")) text = fmt::format("{}; {}", *package, text);
    const auto inside = tt_strings(json::member_at(v, "inside"));
    if (!inside.empty()) text += fmt::format("; then in the sandbox: {}", tt_join(inside, ", "));
    if (s) s->notes.push_back(std::move(text));
  } else if (k == "context") {
    if (!s) return;
    TreeStepContext ctx;
    ctx.room = tt_num(v, "room");
    ctx.total = tt_num(v, "total");
    if (const Json* parts = json::member_at(v, "parts"); parts && parts->is_array()) {
      for (const Json& p : *parts) {
        auto part = agent::context_part_from_json(p);
        if (!part) {
          ctx.parts.clear();
          break;
        }
        ctx.parts.push_back({part->kind, part->label, part->id, part->step, part->tokens});
      }
    }
    s->context = std::move(ctx);
  } else if (k == "switch") {
    const std::string to = tt_text(v, "model");
    const auto to_place = tt_opt_text(v, "place");
    t_.switches.push_back({model_, place_, to, to_place, tt_num(v, "at_ms"), latest_n()});
    if (to_place != place_) t_.mode_switches.push_back({t_.mode, place_, t_.mode, to_place, latest_n()});
    model_ = to;
    place_ = to_place;
  } else if (k == "mode") {
    const std::string mode = tt_text(v, "mode");
    if (!mode.empty() && mode != t_.mode) {
      t_.mode_switches.push_back({t_.mode, place_, mode, place_, latest_n()});
      t_.mode = mode;
    }
  } else if (k == "system") {
    t_.system_text = tt_opt_text(v, "text");
  } else if (k == "commit") {
    t_.commits.push_back({tt_text(v, "id"), tt_text(v, "subject")});
  } else if (k == "forked") {
    t_.forked_from = std::pair{tt_text(v, "from"), tt_text(v, "name")};
  } else if (k == "aside") {
    const Json* cost = json::member_at(v, "cost");
    const std::uint64_t micro = cost && cost->is_object() ? tt_num(*cost, "micro_credits") : 0;
    t_.micro_credits = agent::saturating_add(t_.micro_credits, micro);
    t_.asides.push_back({tt_text(v, "question"), tt_text(v, "answer"), tt_num(v, "at_ms"), micro, latest_message(),
                         static_cast<std::uint32_t>(tt_num(v, "n")), rstep_.value_or(0), false});
  } else if (k == "aside_kept") {
    const std::uint64_t n = tt_num(v, "n");
    for (TreeAside& a : t_.asides)
      if (a.n == n) {
        a.kept = true;
        break;
      }
  } else if (k == "rewind") {
    on_rewind(v);
  } else if (k == "attempt") {
    on_attempt(v);
  } else if (k == "task_done") {
    const std::string outcome = tt_text(v, "outcome");
    if (outcome != "done") note(fmt::format("it stopped: {}", tree_outcome_words(outcome)), latest_opt());
    t_.outcome = outcome;
    t_.changed = tt_strings(json::member_at(v, "changed"));
  } else if (k == "shaped") {
    if (auto words = tools::context_command_words(v)) t_.shaped.push_back({*words, tt_count(v, "at_ms"), latest_n()});
  } else if (k == "helper") {
    helpers.push_back(&v);
  }
}

void TreeBuilder::on_reply(const Json& v) {
  const Json* cost_v = json::member_at(v, "cost");
  const Json cost = cost_v && cost_v->is_object() ? *cost_v : Json::object();
  const std::uint64_t micro = tt_num(cost, "micro_credits"), read = tt_num(cost, "read"), written = tt_num(cost, "written");
  t_.micro_credits = agent::saturating_add(t_.micro_credits, micro);
  t_.read = agent::saturating_add(t_.read, read);
  t_.written = agent::saturating_add(t_.written, written);
  const std::string text = tt_text(v, "text");
  if (!tt_blank(text)) t_.last_answer = text;
  TreeStep* s = latest();
  if (!s) return;
  s->replied = true;
  s->reply = text;
  s->thinking_chars = tt_num(v, "thinking_chars");
  s->micro_credits = micro;
  s->read = read;
  s->written = written;
  s->thinking = tt_num(cost, "thinking");
  s->answered_by = tt_computer_words(cost);
  if (!s->place) s->place = tt_opt_text(cost, "place");
  s->entry = tt_count(cost, "entry");
  if (const Json* prices = json::member_at(cost, "prices"); prices && prices->is_array() && prices->size() == 2) {
    auto a = agent::json_count(&(*prices)[0]), b = agent::json_count(&(*prices)[1]);
    if (a && b) s->prices = std::pair{*a, *b};
  }
  if (const Json* calls = json::member_at(v, "calls"); calls && calls->is_array()) {
    for (const Json& c : *calls) {
      const Json* args = json::member_at(c, "arguments");
      Json parsed = Json();
      if (args) {
        parsed = *args;
        if (args->is_string())
          if (auto p = json::parse_or_none(args->get<std::string>())) parsed = std::move(*p);
      }
      const std::string name = tt_text(c, "name");
      s->calls.push_back({tt_text(c, "id"), name, tools::acp_tool_call_title(name, parsed), {}, CallStatus::NeverFinished, {}});
    }
  }
}

void TreeBuilder::on_result(const Json& v) {
  const std::string id = tt_text(v, "id");
  const Json* okv = json::member_at(v, "ok");
  const bool ok = !(okv && okv->is_boolean() && !okv->get<bool>());
  const std::string summary = tt_text(v, "summary");
  std::string call_text = "a call";
  for (auto s = t_.steps.rbegin(); s != t_.steps.rend(); ++s) {
    auto c = std::find_if(s->calls.begin(), s->calls.end(), [&](const TreeCall& x) { return x.id == id; });
    if (c == s->calls.end()) continue;
    c->status = ok ? CallStatus::Worked : CallStatus::DidntWork;
    c->summary = summary;
    call_text = fmt::format("{} {}", c->name, c->title);
    break;
  }
  const std::string trimmed(trim_white_space(call_text));
  if (!ok) note(fmt::format("{} didn't work: {}", trimmed, summary), rstep_);
  if (!last_call_text_ || *last_call_text_ != call_text) {
    last_call_text_ = call_text;
    repeats_ = 1;
  } else if (++repeats_ == 3) {
    note(fmt::format("the same call three times in a row: {}", trimmed), rstep_);
  }
}

void TreeBuilder::on_rewind(const Json& v) {
  const std::uint64_t to = tt_num(v, "to");
  const std::size_t w = to == 0 ? 0 : static_cast<std::size_t>(to - 1);
  saved_[t_.attempt] = marks_;
  t_.attempts += 1;
  t_.attempt = t_.attempts;
  if (w < marks_.size()) {
    for (std::size_t i = marks_[w]; i < t_.messages.size(); ++i) t_.messages[i].earlier_attempt = true;
    marks_.resize(w);
  }
}

void TreeBuilder::on_attempt(const Json& v) {
  const auto n = static_cast<std::uint32_t>(tt_num(v, "n"));
  auto found = saved_.find(n);
  if (found == saved_.end()) return;
  std::vector<std::size_t> taken = std::move(found->second);
  saved_.erase(found);
  saved_[t_.attempt] = marks_;
  t_.attempt = n;
  marks_ = std::move(taken);
  for (std::size_t i = 0; i < t_.messages.size(); ++i) {
    TreeMessage& m = t_.messages[i];
    if (!m.joined) m.earlier_attempt = std::find(marks_.begin(), marks_.end(), i) == marks_.end();
    else m.earlier_attempt = i > 0 && t_.messages[i - 1].earlier_attempt;
  }
}

// The id of a record file: its name without the last extension.
std::string tt_id_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  return to_valid_utf8(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

// The helper jobs of a task, one for each "helper" record in `openings`: each
// helper's own records (the agent's `helper_records`, on the task's mode, with
// the task's starting model in their "task" line) built into a tree of their own.
std::vector<TreeHelper> task_tree_helpers(const fs::path& path, const std::vector<Json>& values,
                                          const std::vector<const Json*>& openings, const std::string& model,
                                          const std::string& mode) {
  std::vector<TreeHelper> out;
  for (const Json* opening : openings) {
    const std::uint64_t n = tt_num(*opening, "helper");
    std::vector<Json> records = agent::helper_records(values, n, mode);
    records.front()["model"] = model;
    auto own = task_tree_build(path, std::move(records));
    if (!own) continue;
    TreeHelper h;
    h.number = static_cast<std::uint32_t>(n & 0xFFFFFFFFu);
    h.from_step = static_cast<std::uint32_t>(tt_num(*opening, "step") & 0xFFFFFFFFu);
    h.job = tt_text(*opening, "job");
    h.budget_micro_credits = tt_num(*opening, "share");
    h.started_ms = tt_num(*opening, "at_ms");
    for (const Json& v : values) {
      const std::string* kind = json::string_at(v, "record");
      if (!kind || *kind != "helper_done" || tt_count(v, "helper") != n) continue;
      h.end = tt_opt_text(v, "outcome");
      h.report = tt_text(v, "report");
      h.why = tt_text(v, "why");
      h.files_read = tt_strings(json::member_at(v, "read"));
      break;
    }
    for (const TreeNote& note : own->notes) h.trouble.push_back(note);
    h.steps = std::move(own->steps);
    h.micro_credits = own->micro_credits;
    h.read = own->read;
    h.wrote = own->written;
    if (h.end && *h.end != "done") {
      const bool limit = (*h.end == "steps" || *h.end == "budget") && !tt_blank(h.report);
      // At the helper's last step, when it took one.
      const std::optional<std::uint32_t> at = h.steps.empty() ? std::nullopt : std::optional<std::uint32_t>(h.steps.back().n);
      h.trouble.push_back({(limit ? "it stopped at a limit: " : "it stopped: ") + helper_end_words(h), at});
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

std::string helper_end_words(const TreeHelper& h) {
  // The end's reason in the person's words (the agent's own names put plainly).
  const std::string why = h.why.empty() ? std::string() : tools::rozadu_words_for_person(h.why);
  if (!h.end) return "no end written";
  const std::string& e = *h.end;
  const bool reported = !tt_blank(h.report);
  if (e == "done") return "reported";
  if (e == "steps") return why.empty() ? "reported at its step limit" : "reported at a limit: " + why;
  if (e == "budget") return reported ? "reported as its share of the credits ran out" : "didn't report: " + why;
  if (e == "stopped") return "you stopped it";
  return why.empty() ? "failed" : "failed: " + why;
}

std::string tree_outcome_words(std::string_view key) { return std::string(agent::task_outcome_words(key)); }

std::string switch_words(const TreeSwitch& s) {
  return fmt::format("after step {}: {}, from {}", s.step, model_with_place_words(s.to_model, s.to_place),
                     model_with_place_words(s.from_model, s.from_place));
}

std::vector<std::string> task_models_used(const TaskTree& task) {
  std::vector<std::string> models{task.model};
  for (const TreeSwitch& s : task.switches)
    if (std::find(models.begin(), models.end(), s.to_model) == models.end()) models.push_back(s.to_model);
  return models;
}

std::pair<std::string, std::string_view> check_outcome_words(const std::optional<std::int64_t>& code) {
  if (!code) return {"didn't finish", "error"};
  if (*code == 0) return {"passed", "ok"};
  return {fmt::format("failed, exit {}", *code), "error"};
}

std::string first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

TreeCall* latest_call_named(std::string_view name, std::vector<TreeCall>& calls) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::optional<TaskTree> task_tree_build(const fs::path& path, const std::vector<Json>& values) {
  const Json* task = nullptr;
  for (const Json& v : values)
    if (const std::string* k = json::string_at(v, "record"); k && *k == "task") {
      task = &v;
      break;
    }
  if (!task || path.filename().empty()) return std::nullopt;
  TaskTree t;
  t.id = tt_id_of(path);
  t.path = path;
  t.started_ms = tt_num(*task, "at_ms");
  t.model = tt_text(*task, "model");
  t.place = tt_opt_text(*task, "place");
  t.folder = tt_text(*task, "folder");
  t.name = agent::task_name_from_records(values);
  TreeBuilder b(t, *task);
  for (const Json& v : values) b.take(v);
  b.finish();
  t.title = t.messages.empty() ? "(no message)" : first_line_title(t.messages.front().text);
  if (!b.helpers.empty()) {
    std::vector<TreeHelper> helpers = task_tree_helpers(path, values, b.helpers, t.model, t.mode);
    tools::TaskTreeTotals totals;
    totals.micro_credits = t.micro_credits;
    totals.read = t.read;
    totals.written = t.written;
    std::vector<tools::HelperJob> jobs;
    for (const TreeHelper& h : helpers) {
      tools::HelperJob job{h.number, h.from_step, h.micro_credits, h.read, h.wrote, {}};
      for (const TreeNote& trouble : h.trouble) job.notes.push_back({trouble.text, trouble.step});
      jobs.push_back(std::move(job));
    }
    tools::helper_notes_into_tree(totals, jobs);
    t.micro_credits = totals.micro_credits;
    t.read = totals.read;
    t.written = totals.written;
    for (auto& n : totals.notes) t.notes.push_back({std::move(n.text), n.step});
    t.helpers = std::move(helpers);
  }
  return t;
}

std::optional<TaskTree> task_tree_of_file(const fs::path& path, const agent::LineSealing* sealing) {
  auto values = agent::read_file_lines(path, sealing);
  if (!values) return std::nullopt;
  return task_tree_build(path, *values);
}

}  // namespace tovrin::tui
