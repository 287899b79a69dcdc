// /new, /resume, /undo, /redo, /compact, /goal and /rules on the screen's side.
#include "cli/session/task_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/slash_runner.hpp"
#include "cli/tui/live/live_keys.hpp"
#include "cli/tui/transcript/task_cards.hpp"

namespace tovrin::tui::rozadu {

ContextReportFacts context_report_facts(const SessionState& state) {
  ContextReportFacts f;
  f.window = state.context_window_tokens;
  f.next_prompt = state.context_used_tokens;
  f.clearing_point = state.context_limits.piece_limit;
  f.half_clearing = state.context_limits.piece_half;
  f.summary_point = state.context_limits.compact_point;
  if (state.context_facts) {
    f.last_step = state.context_facts->step;
    std::vector<std::pair<std::string, std::uint64_t>> pieces;
    pieces.reserve(state.context_facts->parts.size());
    for (const agent::ContextPart& part : state.context_facts->parts) {
      pieces.emplace_back(part.kind, part.tokens);
      f.last_read = agent::saturating_add(f.last_read, part.tokens);
    }
    f.last_pieces = std::move(pieces);
  }
  if (state.rules_files_seen) f.rules = state.rules_files.counted;
  const worker_events::TaskCounts& cache = state.task_counts;
  f.steps_seen = cache.looked;
  f.steps_reused = cache.counted;
  f.reused_read = cache.input;
  f.reused = cache.cached;
  return f;
}

ContextReport context_report(const SessionState& state) { return context_report(context_report_facts(state)); }
namespace {

// What the screen showed of the task it leaves: the new task starts with none of it.
void task_screen_record_clear(SessionState& state, bool whole) {
  state.step_list.clear();
  // A picked-up task may go on with calls that wait before anything is typed:
  // the end of that turn counts only its own changed files, never the last task's.
  state.changed_files.clear();
  state.task_changed_files.clear();
  state.first_message.reset();
  state.turn_state = TurnStage::Idle;
  if (!whole) return;
  state.task_name.reset();
  state.note_key.reset();
  state.plan_steps.clear();
  state.plan_text.reset();
  state.plan_file.reset();
  state.spent_micro = 0;
}

void goal_card_push(SessionState& state, GoalNote note) {
  session_push_item(state, TaskCardItem{task_card::Goal{std::move(note)}});
}

std::optional<SessionCommand> rules_command(SessionState& state, const std::vector<std::string_view>& args) {
  if (args.empty()) {
    session_push_item(state, rules_files_list_entry(state));
    return std::nullopt;
  }
  if (args.front() == "forget") {
    session_notice(state, fmt::format("/rules lists the rules files now; your saved answers are /permissions, and "
                                      "/permissions forget {} forgets one",
                                      args.size() > 1 ? outside_line(args[1]) : std::string("N")));
    return std::nullopt;
  }
  if (state.turn_state == TurnStage::Running) {
    after_this_turn(state, "/rules N");
    return std::nullopt;
  }
  std::variant<std::string, std::string> picked = rules_file_pick(state, args.front());
  if (picked.index() == 1) {
    session_notice(state, std::get<1>(picked));
    return std::nullopt;
  }
  // The editor takes the terminal, which only the full screen lends: plain
  // lines name the file instead.
  if (!state.full_screen) {
    session_notice(state, fmt::format("that rules file is {}: the full screen opens it in your editor; here, change it "
                                      "yourself",
                                      outside_line(std::get<0>(picked))));
    return std::nullopt;
  }
  return SessionCommand::with_text(CommandTag::EditRulesFile, std::move(std::get<0>(picked)));
}

// A side job's card, and under it the line that names the keys answering it.
void side_job_card(SessionState& state, worker_events::SideJob& report) {
  if (report.card) session_push_item(state, TaskCardItem{std::move(*report.card)});
  for (const std::string& l : report.lines) session_push_item(state, DimNoteItem{outside_line(l)});
}

// Plain lines have no status line to name an offer's keys: a line under its
// card names them, as the status line would.
void offer_keys_line(SessionState& state) {
  if (state.full_screen) return;
  std::string keys = choice_set_line(finish_offer_choices_line(state.finish_offer));
  if (!keys.empty()) session_push_answer_line(state, std::move(keys));
}

// /review and /review security: the worker answers with the plan to say yes to.
}  // namespace

void task_work_starts(SessionState& state, std::string live_word, std::optional<std::uint64_t> since) {
  state.turn_state = TurnStage::Running;
  state.job_running = true;
  state.step_number = 0;
  state.live_word = std::move(live_word);
  state.live_since = since;
  state.notice.reset();
}

std::optional<SessionCommand> side_job_command(SessionState& state, std::string_view word, std::string_view rest) {
  if (state.turn_state == TurnStage::Running) {
    after_this_turn(state, word);
    return std::nullopt;
  }
  const std::string words(trim_white_space(rest));
  SessionCommand c = SessionCommand::of(CommandTag::SideJob);
  if (word == "/pr") {
    c.byte = 5;
    c.text = words;
    return c;
  }
  if (word == "/goal") {
    if (words.empty()) c.byte = 1;
    else if (words == "off" || words == "clear") c.byte = 2;
    else {
      task_work_starts(state, "checking the goal", std::nullopt);
      c.byte = 0;
      c.text = words;
    }
    return c;
  }
  if (word == "/review") {
    if (!words.empty() && words != "security") {
      session_notice(state, "/review runs your checks, or tovrin code's own; /review security, the built-in security check");
      return std::nullopt;
    }
    c.byte = 3;
    c.number = words.empty() ? 0 : 1;
    return c;
  }
  if (words.empty()) {
    session_notice(state, "/aside QUESTION asks on the side of the task, without changing it; /aside keep takes the last answer in");
    return std::nullopt;
  }
  if (words == "keep") {
    c.byte = 9;
    return c;
  }
  task_work_starts(state, "answering on the side", std::nullopt);
  c.byte = 8;
  c.text = words;
  return c;
}

SideJobKey side_job_key(SessionState& state, const KeyEvent& key, std::uint64_t now) {
  if (!state.push_offer && !state.review_offer) return SideJobKey{false, std::nullopt};
  if (now < state.offer_keys_from) return SideJobKey{true, std::nullopt};
  const bool plain = key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
  const bool esc = key.code == KeyCode::Esc;
  const bool yes = plain && (key.ch == U'y' || key.ch == U'Y');
  const bool no = plain && (key.ch == U'n' || key.ch == U'N');
  if (state.review_offer) {
    const bool security = *state.review_offer;
    if (!yes && !no && !esc) return SideJobKey{true, std::nullopt};
    state.review_offer.reset();
    if (!yes) {
      session_push_answer_line(state, "not now");
      return SideJobKey{true, std::nullopt};
    }
    session_push_answer_line(state, "run them");
    SessionCommand run = SessionCommand::of(CommandTag::SideJob);
    run.byte = 4;
    run.number = security ? 1 : 0;
    return SideJobKey{true, run};
  }
  const SessionState::PushOffer offer = *state.push_offer;
  if (plain && (key.ch == U'e' || key.ch == U'E')) {
    if (state.full_screen) return SideJobKey{true, SessionCommand::with_text(CommandTag::EditPrDraft, offer.draft)};
    // Plain lines lend no terminal to an editor: the draft's file is named, and the offer closes.
    state.push_offer.reset();
    session_notice(state, fmt::format("the draft is in {}: change it there, then /pr shows it again; nothing is "
                                      "pushed until then",
                                      outside_line(offer.draft)));
    return SideJobKey{true, std::nullopt};
  }
  SessionCommand push = SessionCommand::of(CommandTag::SideJob);
  push.byte = 6;
  const auto answered = [&](std::string line) {
    state.push_offer.reset();
    session_push_answer_line(state, std::move(line));
  };
  if (!offer.hooks.empty()) {
    if (yes && !offer.never) {
      answered("push, with your hooks");
      push.number = 1;
      return SideJobKey{true, push};
    }
    if (no) {
      answered("push, without your hooks");
      push.number = 0;
      return SideJobKey{true, push};
    }
    if (esc) answered("stop: nothing is pushed");
    return SideJobKey{true, std::nullopt};
  }
  if (yes) {
    answered("push and open it");
    push.number = 1;
    return SideJobKey{true, push};
  }
  if (no || esc) answered("not now: nothing is pushed");
  return SideJobKey{true, std::nullopt};
}

std::optional<std::optional<SessionCommand>> task_flow_command_run(SessionState& state, std::string_view word,
                                                                   std::string_view rest,
                                                                   const std::vector<std::string_view>& args,
                                                                   std::uint64_t now) {
  using Answer = std::optional<SessionCommand>;
  if (word == "/rules") return Answer(rules_command(state, args));
  if (word == "/pr" || word == "/aside" || word == "/goal" || word == "/review")
    return Answer(side_job_command(state, word, rest));
  if (word == "/commit") {
    if (state.turn_state == TurnStage::Running) {
      after_this_turn(state, word);
      return Answer();
    }
    SessionCommand c = SessionCommand::of(CommandTag::Commit);
    const std::string words(trim_white_space(rest));
    if (words == "yes") c.byte = 1;
    else if (!words.empty()) c.byte = 2, c.text = words;
    if (c.byte != 0) task_work_starts(state, "committing, as you", now);
    return Answer(std::move(c));
  }
  if (word != "/compact") return std::nullopt;
  if (state.turn_state == TurnStage::Running) {
    after_this_turn(state, word);
    return Answer();
  }
  task_work_starts(state, "summarising the older steps", now);
  return Answer(SessionCommand::with_text(CommandTag::Compact, std::string(trim_white_space(rest))));
}

TranscriptItem rules_files_list_entry(const SessionState& state) {
  if (!state.rules_files_seen) return DimNoteItem{"the rules files are read as the task starts; /rules lists them once it has"};
  const worker_events::RulesFiles& survey = state.rules_files;
  InfoSheet sheet{"RULES", "", {}};
  if (survey.files.empty()) {
    sheet.text = "no rules files here yet: /init drafts AGENTS.md, and TOVRIN.local.md holds yours for this project";
    return sheet;
  }
  sheet.text = fmt::format("{} of their {} tokens in each step", digits_with_commas(survey.tokens), digits_with_commas(2000));
  if (survey.untrusted) sheet.text += "; this folder's own wait for your yes on the trust screen (/trust)";
  const auto scope = [](const RulesFileRow& f) { return f.scope.empty() ? std::string() : " (" + outside_line(f.scope) + ")"; };
  std::size_t n = 0;
  for (const RulesFileRow& f : survey.files) {
    if (f.state == "not there") continue;
    const bool detail = f.state.starts_with("not read") || f.state.starts_with("read with a file it names,");
    sheet.lines.emplace_back(fmt::format("{} {}{}: {}", ++n, outside_line(f.name), scope(f), outside_line(f.state)),
                             detail);
  }
  for (const RulesFileRow& f : survey.files)
    if (f.state == "not there") sheet.lines.emplace_back(fmt::format("{}{}: not there", outside_line(f.name), scope(f)), true);
  sheet.lines.emplace_back("/rules N opens one in your editor", true);
  return sheet;
}

std::variant<std::string, std::string> rules_file_pick(const SessionState& state, std::string_view word) {
  using Picked = std::variant<std::string, std::string>;
  if (!state.rules_files_seen)
    return Picked(std::in_place_index<1>, "the rules files are read as the task starts; /rules lists them once it has");
  std::vector<const RulesFileRow*> there;
  for (const RulesFileRow& f : state.rules_files.files)
    if (f.state != "not there") there.push_back(&f);
  if (const std::optional<std::uint64_t> n = slash_number(word); n && *n >= 1 && *n <= there.size())
    return Picked(std::in_place_index<0>, there[*n - 1]->path);
  for (const RulesFileRow* f : there)
    if (f->name == word) return Picked(std::in_place_index<0>, f->path);
  if (there.empty()) return Picked(std::in_place_index<1>, "there are no rules files here yet: /init drafts AGENTS.md");
  return Picked(std::in_place_index<1>,
                fmt::format("/rules N opens a rules file, with its number from /rules: 1 to {}", there.size()));
}

// A side job's last report: the work it started on the screen is over.
void side_job_ends(SessionState& state) {
  if (state.turn_state == TurnStage::Running) state.turn_state = TurnStage::Idle;
  state.live_since.reset();
  state.job_running = false;
}

void side_job_event_apply(SessionState& state, worker_events::SideJob report, std::uint64_t now) {
  using Kind = worker_events::SideJob::Kind;
  switch (report.kind) {
    case Kind::GoalStarted: {
      const std::string command = report.command.value_or("");
      state.goal = SessionState::GoalShown{command, report.text, 1};
      goal_card_push(state, goal_note::FailsNow{command, report.text});
      session_push_item(state, YourMessageItem{"/goal " + command, false});
      state.turn_files.clear();
      state.changed_files.clear();
      state.turn_start =
          TurnStart{now, state.spent_micro, state.calls_count, state.estimate_micro_dollars, state.step_list.size()};
      task_work_starts(state, "working on the goal", now);
      return;
    }
    case Kind::GoalReport:
      if (!report.command) goal_card_push(state, goal_note::NoGoal{});
      else goal_card_push(state, goal_note::GoalStatus{*report.command, report.checks, report.last_failure, report.same});
      return;
    case Kind::GoalCleared:
      if (!report.command) {
        session_notice(state, "there's no goal to clear");
        return;
      }
      state.goal.reset();
      goal_card_push(state, goal_note::GoalDropped{*report.command});
      return;
    case Kind::GoalEnded:
      state.goal.reset();
      goal_card_push(state, goal_note::PassesAlready{report.command.value_or("")});
      side_job_ends(state);
      return;
    case Kind::PushOffered:
      state.push_offer = SessionState::PushOffer{report.hooks, report.never, report.draft};
      state.finish_offer = report.offer;
      state.offer_keys_from = now + 300;
      // Plain lines name every answer the offer takes (e among them) in the
      // worker's words' place.
      if (!state.full_screen) report.lines.clear();
      side_job_card(state, report);
      offer_keys_line(state);
      return;
    case Kind::Pushing:
      state.push_offer.reset();
      task_work_starts(state, "pushing, as you", now);
      return;
    case Kind::PushDone:
      state.push_offer.reset();
      side_job_card(state, report);
      side_job_ends(state);
      return;
    case Kind::AsideAnswered:
      state.pending_usage.reset();
      side_job_card(state, report);
      side_job_ends(state);
      return;
    case Kind::AsideKept:
      side_job_card(state, report);
      return;
    case Kind::JobEnded: side_job_ends(state); return;
    case Kind::ReviewPlan:
      state.review_offer = report.security;
      state.finish_offer = report.offer;
      state.offer_keys_from = now + 300;
      side_job_card(state, report);
      offer_keys_line(state);
      return;
    case Kind::ReviewStarted:
      state.review_offer.reset();
      task_work_starts(state, "reviewing the changes", now);
      return;
    case Kind::ReviewDone:
      state.review_offer.reset();
      side_job_card(state, report);
      state.helpers.clear();
      side_job_ends(state);
      state.transcript_dirty = true;
      return;
  }
}

void goal_status_apply(SessionState& state, const agent::events::Goal& goal) {
  if (goal.state == "set") {
    if (!state.goal) state.goal = SessionState::GoalShown{goal.command, std::nullopt, 0};
    return;
  }
  if (goal.state == "failed") {
    if (!state.goal) state.goal = SessionState::GoalShown{};
    state.goal->command = goal.command;
    state.goal->count = goal.same;
    if (goal.code) state.goal->failure = fmt::format("exit {}", *goal.code);
    goal_card_push(state, goal_note::FailedAgain{goal.command, goal.ran, goal.code, goal.same});
    return;
  }
  if (goal.state == "blocked") {
    if (state.goal) state.goal->count = goal.same;
    return;
  }
  state.goal.reset();
}

std::optional<std::optional<SessionCommand>> task_command_run(SessionState& state, std::string_view word,
                                                              std::string_view rest,
                                                              const std::vector<std::string_view>& args) {
  using Answer = std::optional<SessionCommand>;
  const bool running = state.turn_state == TurnStage::Running;
  if (word == "/new" || word == "/undo" || word == "/redo") {
    if (running) {
      after_this_turn(state, word);
      return Answer();
    }
    if (word == "/new") {
      task_screen_record_clear(state, true);
      return Answer(SessionCommand::of(CommandTag::NewTask));
    }
    SessionCommand c = SessionCommand::of(word == "/undo" ? CommandTag::Undo : CommandTag::Redo);
    // Only the first word counts, and only as written.
    if (word == "/undo" && !args.empty() && args.front() == "anyway") c.byte = 1;
    return Answer(std::move(c));
  }
  if (word != "/resume") return std::nullopt;
  if (args.empty()) return Answer(SessionCommand::of(CommandTag::Resume));
  if (running) {
    after_this_turn(state, word);
    return Answer();
  }
  if (const std::optional<std::uint64_t> n = slash_number(args.front())) {
    if (*n == 0) {
      session_notice(state, "/resume N, with the task's number from /resume, or a part of its name");
      return Answer();
    }
    task_screen_record_clear(state, false);
    SessionCommand c = SessionCommand::of(CommandTag::Resume);
    c.number = *n;
    return Answer(std::move(c));
  }
  return Answer(SessionCommand::with_text(CommandTag::ResumeNamed, std::string(trim_white_space(rest))));
}

void earlier_tasks_arrive(SessionState& state, worker_events::ResumeChoices list) {
  state.earlier_tasks.clear();
  TaskListItem item;
  item.query = list.typed;
  item.older = list.left_out;
  item.matches = list.rows.size() + list.left_out;
  for (const worker_events::EarlierTaskRow& row : list.rows) {
    state.earlier_tasks.push_back(ResumeChoice{row.name, row.number, row.steps});
    item.tasks.push_back(TaskListRow{row.number, row.name, row.steps, row.credits, row.started_ms, row.current});
  }
  if (state.typing_text.empty() && !state.earlier_tasks.empty() && !state.card_shown && !state.plan_choice &&
      !state.trust_ask)
    typing_autofill(state, "/resume ", 0);
  session_push_item(state, std::move(item));
}

void undo_result_arrive(SessionState& state, const worker_events::UndoResult& result) {
  session_push_item(state, UndoRedoItem{result.redo, result.done, result.conflicts});
}

}  // namespace tovrin::tui::rozadu
