// The running turn's events applied to the screen state: the live words, the
// transcript's entries for steps, calls, commands, notes and helpers, reading
// calls gathered into one entry, and the words of how a turn ended.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/live/live_words.hpp"
#include "cli/session/input.hpp"
#include "cli/session/state.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/skill_screen.hpp"
#include "cli/session/task_commands.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace agent::events;

std::optional<StepStamp> turn_stamp_of(const std::optional<StepUsageShown>& usage) {
  if (!usage) return std::nullopt;
  return StepStamp{"", usage->credits, usage->micro_dollars, usage->first_step, usage->last_step, usage->free};
}

// The usage waiting for the next entry; a change of where the steps run is
// said on a line of its own just before that entry.
std::optional<StepStamp> turn_take_usage(SessionState& state) {
  std::optional<StepUsageShown> usage = std::exchange(state.pending_usage, std::nullopt);
  if (usage && usage->where && !usage->where->empty()) {
    step_group_close(state);
    session_push_item(state, DimNoteItem{"on " + *usage->where});
  }
  return turn_stamp_of(usage);
}

void turn_copyables_keep(SessionState& state) {
  while (state.copyables.size() > 60) state.copyables.pop_front();
}

bool call_read_like(std::string_view tool) { return tool == "read" || tool == "fetch" || tool == "search"; }

std::string call_label_word(std::string_view tool) {
  if (tool == "run") return "RUN";
  if (tool == "mcp") return "MCP";
  if (call_read_like(tool)) return "READ";
  if (tool == "edit" || tool == "write" || tool == "apply_patch") return "EDIT";
  if (tool == "plan") return "PLAN";
  if (tool == "sprout") return "HELPER";
  return "ASK";
}

void turn_merge_usage(std::optional<StepUsageShown>& into, const std::optional<StepUsageShown>& more) {
  if (!more) return;
  if (!into) {
    into = more;
    into->where.reset();
    return;
  }
  into->credits = add_saturating(into->credits, more->credits);
  into->micro_dollars = add_saturating(into->micro_dollars, more->micro_dollars);
  into->last_step = more->last_step;
  into->free = into->free && more->free;
}

void mcp_group_add(SessionState& state, const std::string& label, const std::string& result,
                   const std::optional<StepUsageShown>& usage) {
  const std::size_t cut = label.find(" \u00b7 ");
  const std::string server = cut == std::string::npos ? label : label.substr(0, cut);
  if (state.step_group) {
    McpGroup keep;
    const bool had = state.mcp_group.has_value();
    if (had) keep = std::move(*state.mcp_group);
    state.mcp_group.reset();
    step_group_close(state);
    if (had) state.mcp_group = std::move(keep);
  }
  if (state.mcp_group && state.mcp_group->server != server) mcp_group_close(state);
  if (!state.mcp_group) {
    state.mcp_group = McpGroup{server, result, 0, {}, std::nullopt};
    if (usage) {
      state.mcp_group->usage = usage;
      state.mcp_group->usage->where.reset();
    }
  } else {
    turn_merge_usage(state.mcp_group->usage, usage);
  }
  if (cut == std::string::npos) {
    ++state.mcp_group->listed;
    return;
  }
  const std::string tool = label.substr(cut + 4);
  auto it = std::find_if(state.mcp_group->calls.begin(), state.mcp_group->calls.end(),
                         [&](const auto& c) { return c.first == tool; });
  if (it == state.mcp_group->calls.end()) state.mcp_group->calls.emplace_back(tool, 1);
  else ++it->second;
}

void turn_call_ended(SessionState& state, const ToolResult& e) {
  std::string label, tool = e.tool;
  if (auto it = state.calls_by_id.find(e.id); it != state.calls_by_id.end()) label = it->second.first;
  const bool refused = e.summary.starts_with("not allowed") || e.summary == "you said no" || e.summary.starts_with("not run");
  // A change shows as its file's entry (the Edit event), an answer and a plan as their own.
  if (e.ok && (tool == "ask" || tool == "plan" || tool == "sprout" || tool == "edit" || tool == "write" ||
               tool == "apply_patch"))
    return;
  if (!e.ok && tool == "sprout" && e.summary.starts_with("helper ")) return;
  if (tool == "run") {
    if (state.running_call_id != e.id) return;
    state.running_call_id.reset();
  }
  if (e.ok && call_read_like(tool)) {
    std::string line = e.summary.starts_with("read ") || e.summary.starts_with("searched ")
                           ? e.summary
                           : fmt::format("{}: {}", label, e.summary);
    std::optional<StepUsageShown> usage = std::exchange(state.pending_usage, std::nullopt);
    mcp_group_close(state);
    if (usage && usage->where && !usage->where->empty()) {
      if (state.step_group && state.step_group->usage) step_group_close(state);
      session_push_item(state, DimNoteItem{"on " + *usage->where});
    }
    if (!state.step_group) state.step_group = StepGroup{};
    state.step_group->lines.push_back(std::move(line));
    turn_merge_usage(state.step_group->usage, usage);
    return;
  }
  if (e.ok && tool == "mcp") {
    mcp_group_add(state, label, e.summary, std::exchange(state.pending_usage, std::nullopt));
    return;
  }
  std::optional<StepStamp> stamp = turn_take_usage(state);
  if (e.ok) {
    session_push_item(state, StampedNoteItem{e.summary, stamp});
    return;
  }
  std::string reason = e.summary;
  if (e.summary == "you said no" && state.refusal_words_sent) {
    state.refusal_words_sent = false;
    reason.clear();
  }
  session_push_item(state, CallNotDoneItem{call_label_word(tool), label, refused, std::move(reason), stamp});
}

// A web page written while the watch page could show it: said once a session.
void turn_web_hint(SessionState& state, std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (!(lower.ends_with(".htm") || lower.ends_with(".html")) || !state.watch_page || state.watch_open || state.web_hint_given)
    return;
  state.web_hint_given = true;
  session_push_item(state, StampedNoteItem{"a web page: watch it take shape, and try it, in your browser with /watch", std::nullopt});
}

// The steps a plan call's arguments give, each with its state ("next" when
// it names none), as the turn reads them; an item without words is passed over.
std::vector<PlanStep> plan_steps_shown(const json::Json& arguments) {
  std::vector<PlanStep> steps;
  for (agent::PlanCallStep& s : agent::plan_call_steps(arguments)) {
    const std::string_view text = trim_white_space(s.step);
    if (!text.empty()) steps.push_back(PlanStep{std::string(text), std::move(s.state)});
  }
  return steps;
}

void turn_step_done(SessionState& state, const StepDone& e) {
  state.call_drafts.clear();
  state.thinking_text.clear();
  state.spent_micro = add_saturating(state.spent_micro, e.cost_micro_credits);
  if (e.cost_micro_usd) state.estimate_micro_dollars = add_saturating(state.estimate_micro_dollars, *e.cost_micro_usd);
  // The current place's own who-reads words stand in only for a place of its kind.
  const std::optional<PlacePrivacy> privacy =
      state.place_facts ? place_privacy_for(state.place_facts->place_label, state.place_facts->reach) : std::nullopt;
  const std::string machine = machine_words(e.species, e.place, privacy);
  state.step_list.push_back(
      StepRecord{machine, e.cost_micro_credits, e.step, e.entry, e.tokens, step_who_words(e.species, e.place)});
  const std::string where = e.machine ? *e.machine : machine;
  StepUsageShown usage;
  usage.credits = e.cost_micro_credits;
  usage.micro_dollars = e.cost_micro_usd.value_or(0);
  usage.first_step = usage.last_step = e.step;
  usage.free = e.machine.has_value() || place_label_is_valid(e.place);  // a group's member, or the person's own place
  if (state.where_text != where) {
    state.where_text = where;
    usage.where = where;
  }
  state.pending_usage = std::move(usage);
}

void turn_note_apply(SessionState& state, const agent::events::Note& e, std::uint64_t now) {
  if (e.level == "disclosure" && state.disclosures_hidden) return;
  // Every notice from the turn holds the wait notes back for a while, a retry's as any other.
  state.wait_tracker.marked_ms = now;
  std::optional<std::string> key;
  if (state.turn_state == TurnStage::Running)
    if (auto delay = retry_delay_parse(e.message)) {
      state.retry_rate_limited = delay->second;
      state.retry_until = now + delay->first;
      state.live_since = now;
    }
  if (retry_delay_parse(e.message)) key = note_retry_key(e.message);
  const std::optional<std::string> old = std::exchange(state.note_key, key);
  if (e.level == "error") {
    session_push_item(state, StopItem{e.message});
    return;
  }
  if (key && key == old) return;
  std::optional<StepStamp> stamp = turn_take_usage(state);
  session_push_item(state, StampedNoteItem{e.message, stamp});
}

std::string turn_helpers_waiting_words(std::size_t count) {
  return count == 1 ? std::string("waiting for a helper") : fmt::format("waiting for {} helpers", count);
}

void turn_ended_apply(SessionState& state, const TaskDone& e, std::uint64_t now, std::uint64_t clock) {
  step_group_close(state);
  if (state.notice && state.notice->starts_with("stopping")) state.notice.reset();
  if (!state.plan_steps.empty()) {
    std::vector<PlanStep> steps;
    for (const auto& s : state.plan_steps) steps.push_back(PlanStep{s.step, s.state});
    session_push_item(state, PlanStepsItem{std::move(steps), std::nullopt});
    if (plan_steps_all_done(state.plan_steps)) state.plan_steps.clear();
  }
  state.pending_usage.reset();
  state.transcript_dirty = true;
  state.helpers.clear();
  state.spent_micro = e.cost_micro_credits;
  const TurnStart& start = state.turn_start;
  const std::uint32_t steps = static_cast<std::uint32_t>(state.step_list.size() - std::min(state.step_list.size(), start.steps));
  const std::uint64_t credits = e.cost_micro_credits > start.spent ? e.cost_micro_credits - start.spent : 0;
  const std::uint64_t seconds = now > start.at ? (now - start.at) / 1000 : 0;
  const std::uint64_t dollars =
      state.estimate_micro_dollars > start.micro_dollars ? state.estimate_micro_dollars - start.micro_dollars : 0;
  const bool free = place_label_is_valid(state.place_label) || place_label_is(state.place_label, PlaceLabel::Kind::Group);
  std::vector<ChangedThing> changed;
  for (auto& f : std::exchange(state.turn_files, {})) changed.push_back(ChangedThing{std::move(f), ""});
  // The tests' result and the plan it proposed are this turn's own: the next
  // turn's summary and its plan's choice start without them.
  const std::optional<bool> tests_passed = std::exchange(state.tests_passed, std::nullopt);
  card_shown_drop(state);
  state.live_since.reset();
  if (e.outcome == "done") {
    state.turn_state = TurnStage::Done;
    state.done_clock = clock;
    if (!state.changed_files.empty() || state.calls_count != start.calls) {
      TurnDoneItem done;
      done.files_changed = state.changed_files.size();
      done.tests = !tests_passed ? TestsRun::NotRun : *tests_passed ? TestsRun::Passed : TestsRun::Failed;
      done.steps = steps;
      done.micro_credits = credits;
      done.free_place = free;
      done.micro_dollars = dollars;
      done.seconds = seconds;
      done.changed = std::move(changed);
      session_push_item(state, std::move(done));
    }
    // The plan's choice comes after the turn's summary: its answer keys are the last thing shown.
    plan_choice_offer(state, e.answer, now);
    return;
  }
  static const std::vector<std::pair<std::string_view, std::pair<TurnStage, std::string_view>>> kEnds = {
      {"limit", {TurnStage::Stopped, "stopped at a limit"}},
      {"budget", {TurnStage::Stopped, "stopped: the budget is reached"}},
      {"stopped", {TurnStage::Stopped, "stopped, as you asked"}},
      {"needs_yes", {TurnStage::Stopped, "stopped: it needed your yes"}},
      {"refused", {TurnStage::Failed, "refused"}},
      {"blocked", {TurnStage::Failed, "blocked: the goal's command keeps failing the same way"}},
  };
  state.plan_proposed = false;
  std::pair<TurnStage, std::string_view> end{TurnStage::Failed, "stopped by an error"};
  for (const auto& [word, how] : kEnds)
    if (e.outcome == word) end = how;
  state.turn_state = end.first;
  TurnEndedItem ended;
  ended.headline = std::string(end.second);
  ended.steps = steps;
  ended.micro_credits = credits;
  ended.free_place = free;
  ended.micro_dollars = dollars;
  ended.seconds = seconds;
  ended.changes_stay = !state.changed_files.empty();
  ended.changed = std::move(changed);
  session_push_item(state, std::move(ended));
}

}  // namespace

void session_apply_turn_event(SessionState& state, const agent::Event& event, std::uint64_t now_ms,
                              std::uint64_t clock) {
  if (const auto* e = std::get_if<TaskStarted>(&event)) {
    state.budget_micro = e->budget_micro_credits;
    state.task_id = e->task;
    state.task_name = e->name;
  } else if (const auto* e = std::get_if<StepStarted>(&event)) {
    state.running_output.clear();
    state.reply_text.clear();
    state.call_drafts.clear();
    state.thinking_text.clear();
    state.step_number = e->step;
    state.turn_state = TurnStage::Running;
    state.live_word = std::string(kFirstWordWait);
    state.live_since = now_ms;
  } else if (const auto* e = std::get_if<Text>(&event)) {
    state.reply_text.clear();
    state.last_answer = e->text;
    state.copyables.push_back(Copyable{Copyable::Kind::Answer, e->text, "", std::nullopt});
    for (auto& [language, code] : code_blocks_of(e->text))
      state.copyables.push_back(Copyable{Copyable::Kind::Code, std::move(code), std::move(language), std::nullopt});
    turn_copyables_keep(state);
    std::optional<StepStamp> stamp = turn_take_usage(state);
    session_push_item(state, ReplyItem{e->text, stamp});
  } else if (const auto* e = std::get_if<ToolCall>(&event)) {
    const std::string label = call_label(e->tool, e->arguments);
    ++state.calls_count;
    state.live_word = call_live_word(e->tool, label);
    state.live_since = now_ms;
    if (e->tool == "run") state.running_call_id = e->id;
    if (e->tool == "plan") {
      // The turn's first plan is entered as the model proposed it; how its
      // steps go on shows live, and again when the turn ends.
      if (state.plan_steps.empty())
        if (std::vector<PlanStep> steps = plan_steps_shown(e->arguments); !steps.empty()) {
          std::optional<StepStamp> stamp = turn_take_usage(state);
          session_push_item(state, PlanStepsItem{std::move(steps), stamp});
        }
      state.plan_proposed = true;
    }
    state.calls_by_id[e->id] = {label, e->tool};
  } else if (const auto* e = std::get_if<ToolResult>(&event)) {
    turn_call_ended(state, *e);
  } else if (const auto* e = std::get_if<Edit>(&event)) {
    for (auto* list : {&state.changed_files, &state.task_changed_files})
      if (std::find(list->begin(), list->end(), e->path) == list->end()) list->push_back(e->path);
    std::optional<StepStamp> stamp = turn_take_usage(state);
    FileWriteItem item{e->path, e->new_file, e->added, e->removed, {}, stamp};
    auto seen = std::find(state.paths_seen_in_card.begin(), state.paths_seen_in_card.end(), e->path);
    if (seen != state.paths_seen_in_card.end()) {
      state.paths_seen_in_card.erase(seen);
    } else {
      for (const auto& l : e->lines) item.excerpt.push_back(ChangeLine{l.number, l.text, l.kind});
    }
    session_push_item(state, std::move(item));
    turn_web_hint(state, e->path);
  } else if (std::holds_alternative<Testing>(event)) {
    state.live_word = "running the tests";
    state.live_since = now_ms;
  } else if (const auto* e = std::get_if<CommandRan>(&event)) {
    state.running_output.clear();
    if (state.notice_from_progress) {
      state.notice_from_progress = false;
      state.notice.reset();
    }
    if (e->tests) state.tests_passed = e->code && *e->code == 0 && !e->timed_out && !e->stopped;
    Copyable output{Copyable::Kind::Output, "", "", std::nullopt, e->command};
    for (const auto& l : e->tail) output.text += l + "\n";
    if (!(state.own_command_running && !e->tests)) {
      output.step = state.step_number;
      std::erase_if(state.copyables, [&](const Copyable& c) {
        return c.kind == Copyable::Kind::Output && c.step == output.step;
      });
    }
    state.copyables.push_back(std::move(output));
    turn_copyables_keep(state);
    state.running_call_id.reset();
    std::optional<StepStamp> stamp = turn_take_usage(state);
    session_push_item(state, CommandRunItem{e->command, e->tests, e->sandboxed, e->timed_out, e->stopped, e->code,
                                            e->seconds, e->more, e->tail, stamp});
  } else if (const auto* e = std::get_if<Output>(&event)) {
    // A few lines are kept: the tail shows three.
    state.running_output += e->line + "\n";
    if (state.running_output.size() > 4096) {
      const std::size_t cut = state.running_output.find('\n', state.running_output.size() - 2048);
      state.running_output.erase(0, cut == std::string::npos ? state.running_output.size() - 2048 : cut + 1);
    }
    if (!state.full_screen && !state.card_shown && (!state.notice || state.notice_from_progress)) {
      state.notice = "\u2502 " + e->line;
      state.notice_sticky = false;
      state.notice_trouble = false;
      state.notice_from_progress = true;
    }
  } else if (const auto* e = std::get_if<BackgroundStarted>(&event)) {
    state.running_output.clear();
    state.running_call_id.reset();
    if (std::exchange(state.notice_from_progress, false)) state.notice.reset();
    state.background_jobs.emplace_back(e->id, e->command);
    state.background_started[e->id] = now_ms;
    std::optional<StepStamp> stamp = turn_take_usage(state);
    session_push_item(state, BackgroundCommandItem{e->id, e->command, std::nullopt, e->sandboxed, 0, e->more, e->tail, stamp});
  } else if (const auto* e = std::get_if<BackgroundEnded>(&event)) {
    state.running_call_id.reset();
    std::erase_if(state.background_jobs, [&](const auto& j) { return j.first == e->id; });
    std::optional<StepStamp> stamp = turn_take_usage(state);
    session_push_item(state, BackgroundCommandItem{e->id, e->command, e->how, false, e->seconds, e->more, e->tail, stamp});
  } else if (const auto* e = std::get_if<agent::events::Context>(&event)) {
    state.context_facts = *e;
    state.context_used_tokens = e->total;
  } else if (const auto* e = std::get_if<StepDone>(&event)) {
    turn_step_done(state, *e);
  } else if (const auto* e = std::get_if<agent::events::Note>(&event)) {
    turn_note_apply(state, *e, now_ms);
  } else if (const auto* e = std::get_if<HelperStarted>(&event)) {
    const bool live = !state.watched_helper;
    if (live) state.watched_helper = std::pair{e->helper, e->job};
    // The helper is named on the live line with its task; one without a task
    // text is counted like the others.
    state.live_word = live && !e->job.empty() ? fmt::format("waiting for helper {}, {}, at work", e->helper, e->job)
                                              : turn_helpers_waiting_words(state.helpers.size() + 1);
    state.helpers.push_back(HelperRow{e->kind.value_or("helper"), "starting", e->job, 0, e->helper, live});
  } else if (const auto* e = std::get_if<HelperStep>(&event)) {
    state.spent_micro = add_saturating(state.spent_micro, e->cost_micro_credits);
    for (auto& h : state.helpers)
      if (h.number == e->helper) {
        h.words = e->doing;
        h.step = e->step;
        h.credits = add_saturating(h.credits, e->cost_micro_credits);
      }
    if (state.watched_helper && state.watched_helper->first == e->helper) {
      state.call_drafts.clear();
      state.thinking_text.clear();
      state.reply_text.clear();
    }
    const std::optional<PlacePrivacy> privacy =
        state.place_facts ? place_privacy_for(state.place_facts->place_label, state.place_facts->reach) : std::nullopt;
    const std::string machine = machine_words(e->species, e->place, privacy);
    state.step_list.push_back(StepRecord{fmt::format("helper {} \u00b7 {}", e->helper, machine), e->cost_micro_credits,
                                         e->step, e->entry, {}, fmt::format("helper {}", e->helper)});
  } else if (const auto* e = std::get_if<HelperDone>(&event)) {
    HelperRow row;
    auto it = std::find_if(state.helpers.begin(), state.helpers.end(), [&](const HelperRow& h) { return h.number == e->helper; });
    if (it != state.helpers.end()) {
      row = *it;
      state.helpers.erase(it);
    }
    if (state.watched_helper && state.watched_helper->first == e->helper) {
      state.watched_helper.reset();
      state.call_drafts.clear();
      state.thinking_text.clear();
    }
    state.live_word = state.helpers.empty() ? std::string("reading what its helpers found") : turn_helpers_waiting_words(state.helpers.size());
    const bool free = e->cost_micro_credits == 0 &&
                      (place_label_is_valid(state.place_label) || place_label_is(state.place_label, PlaceLabel::Kind::Group));
    session_push_item(state, HelperResultItem{e->helper, row.task.value_or(""), e->outcome, e->report, e->steps, free,
                                              e->cost_micro_credits});
  } else if (const auto* e = std::get_if<Memory>(&event)) {
    // The memories the model proposes wait for the person's /memory keep N.
    MemoryListItem offered;
    for (const auto& p : e->proposed) offered.memories.push_back(MemoryRow{p.id, p.kind, p.text});
    if (!offered.memories.empty()) session_push_item(state, std::move(offered));
  } else if (const auto* e = std::get_if<RunFilesChanged>(&event)) {
    for (const auto& f : e->files) state.turn_files.push_back(f.path);
  } else if (const auto* e = std::get_if<TaskDone>(&event)) {
    turn_ended_apply(state, *e, now_ms, clock);
  } else if (const auto* e = std::get_if<agent::events::Plan>(&event)) {
    // A plan written to its file only proposes: the steps being followed stay
    // as they are until the person says yes to it.
    if (e->following) state.plan_steps = e->steps;
    if (e->file) plan_file_written(state, *e->file);
  } else if (const auto* e = std::get_if<agent::events::Goal>(&event)) {
    goal_status_apply(state, *e);
  } else if (const auto* e = std::get_if<agent::events::Skill>(&event)) {
    skill_status_apply(state, *e, now_ms);
  }
}

}  // namespace tovrin::tui::rozadu
