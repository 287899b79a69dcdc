#include "cli/session/attempts_screen.hpp"

#include <fmt/format.h>

#include "cli/agent/turn/outcome.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/slash_runner.hpp"
#include "cli/tui/transcript/attempts_cards.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::uint64_t kAttemptKeysAfterMs = 300;

SessionCommand attempt_command(AttemptsCommand kind) {
  SessionCommand c = SessionCommand::of(CommandTag::Attempt);
  c.byte = static_cast<std::uint8_t>(kind);
  return c;
}

void attempt_card(SessionState& state, AttemptsCard card) { session_push_item(state, AttemptEntry{std::move(card)}); }

std::optional<std::uint32_t> attempt_number32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+') return std::nullopt;
  const std::optional<std::uint64_t> n = slash_number(word);
  if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// One attempt's comparison as the side-by-side card's rows read it.
AttemptCompare attempt_compare_of(const worker_events::AttemptShown& a, bool paid) {
  const review::AttemptSummary s = attempt_summary_of(a, a.outcome);
  AttemptCompare c;
  c.heading = review::attempt_row_label(s);
  c.tests = review::attempt_tests_word(s).first;
  c.lines = review::attempt_change_words(s).first;
  c.credits = review::attempt_credits_words(s, paid).first;
  c.time = review::attempt_time_words(s).first;
  c.said = a.answer;
  return c;
}

}  // namespace

review::AttemptSummary attempt_summary_of(const worker_events::AttemptShown& a, std::string ended) {
  review::AttemptSummary s;
  s.outcome = a.outcome;
  s.ended = std::move(ended);
  s.changed_files = a.files;
  s.answer = a.answer;
  s.diff = a.patch;
  s.number = a.attempt;
  s.added = a.added;
  s.removed = a.removed;
  s.micro_credits = a.credits;
  s.seconds = a.seconds;
  s.steps = a.steps;
  s.tests = a.tests == 1 ? review::AttemptTests::pass : a.tests == 2 ? review::AttemptTests::fail
                                                                     : review::AttemptTests::none;
  return s;
}

std::optional<SessionCommand> attempt_command_run(SessionState& state, std::string_view word,
                                                  const std::vector<std::string_view>& args) {
  if (session_working(state)) {
    after_this_turn(state, word);
    return std::nullopt;
  }
  if (word == "/fork") {
    if (!args.empty()) {
      session_notice(state, "/fork takes no words: it forks the task as it is; Esc Esc goes back to a message, and "
                            "can fork from there");
      return std::nullopt;
    }
    return attempt_command(AttemptsCommand::Fork);
  }
  if (word == "/attempts") {
    if (args.empty()) return attempt_command(AttemptsCommand::AttemptsList);
    if (args.size() == 1) {
      if (auto n = attempt_number32(args[0])) {
        SessionCommand c = attempt_command(AttemptsCommand::AttemptBack);
        c.number = *n;
        return c;
      }
      session_notice(state, "/attempts N, with the attempt's number from /attempts");
      return std::nullopt;
    }
    session_notice(state, "/attempts lists them; /attempts N goes back to one");
    return std::nullopt;
  }
  // /try
  if (args.empty()) return attempt_command(AttemptsCommand::TryAgain);
  if (args.size() == 1 && args[0] == "2") return attempt_command(AttemptsCommand::TryTwoPlan);
  if (args[0] == "keep" && args.size() >= 2) {
    SessionCommand c = attempt_command(AttemptsCommand::TryKeep);
    if (args[1] == "1" || args[1] == "2") c.number = args[1] == "1" ? 1 : 2;
    else if (args[1] != "none" && args[1] != "neither") {
      session_notice(state, "/try keep 1, /try keep 2 or /try keep none");
      return std::nullopt;
    }
    if (args.size() >= 3 && args[2] == "anyway") c.base = 1;
    return c;
  }
  session_notice(state, "/try runs your last message again; /try 2 runs two attempts at it at once");
  return std::nullopt;
}

void going_back_start(SessionState& state, std::uint64_t n, std::uint64_t now_ms) {
  if (session_working(state)) {
    session_notice(state, "going back after this turn: esc stops it");
    return;
  }
  state.going_back_target = n;
  state.going_back_stage = 2;
  state.attempt_keys_from = now_ms + kAttemptKeysAfterMs;
  attempt_card(state, attempts_card::BackAsk{n, std::nullopt});
}

AttemptsKey attempts_key(SessionState& state, const KeyEvent& key, std::uint64_t now_ms) {
  const bool choice_waits = state.attempts_waiting && state.going_back_stage == 255 && !state.attempts_run_question;
  // The choice between two attempts takes its keys from an empty typing area
  // only, so a line being typed when the attempts end goes on being typed.
  const bool choice_key = choice_waits && state.typing_text.empty() && (key.mods & kModCtrl) == 0 &&
                          ((key.code == KeyCode::Esc && key.mods == 0) ||
                           (key.code == KeyCode::Char && (key.mods & kModAlt) == 0));
  if (choice_key && now_ms < state.attempt_keys_from) return {true, std::nullopt};
  // Esc leaves the two attempts waiting: it only says how to choose.
  if (choice_key && key.code == KeyCode::Esc) {
    session_notice(state, "two attempts wait for your choice: 1, 2 or n, or v to see them side by side");
    return {true, std::nullopt};
  }
  // Keys with Ctrl keep their own meaning (Ctrl+C, Ctrl+D) while a question waits.
  if (choice_key) {
    if (key.ch == U'v') return {true, SessionCommand::of(CommandTag::OpenAttempts)};
    if (key.ch == U'1' || key.ch == U'2' || key.ch == U'n') {
      SessionCommand c = attempt_command(AttemptsCommand::TryKeep);
      if (key.ch != U'n') c.number = key.ch == U'1' ? 1 : 2;
      session_push_answer_line(state, key.ch == U'n' ? std::string("neither")
                                                       : fmt::format("keep attempt {}", key.ch == U'1' ? 1 : 2));
      return {true, std::move(c)};
    }
  }
  if ((state.going_back_stage == 255 && !state.attempts_run_question) || (key.mods & kModCtrl) != 0) return {};
  if (now_ms < state.attempt_keys_from) return {true, std::nullopt};
  const bool plain = key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
  const char32_t ch = plain ? key.ch : 0;
  // Going back is answered first; the run question waits behind it.
  if (state.attempts_run_question && state.going_back_stage == 255) {
    if (key.code == KeyCode::Esc || ch == U'n') {
      state.attempts_run_question.reset();
      session_push_answer_line(state, "not now");
      return {true, std::nullopt};
    }
    if (ch != U'y') return {true, std::nullopt};
    state.attempts_run_question.reset();
    session_push_answer_line(state, "run them");
    return {true, attempt_command(AttemptsCommand::TryTwoRun)};
  }
  if (key.code == KeyCode::Esc) {
    state.going_back_stage = 255;
    session_push_answer_line(state, "never mind: nothing moved");
    return {true, std::nullopt};
  }
  if (state.going_back_stage == 2) {
    if (ch != U'y' && ch != U'n') return {true, std::nullopt};
    const bool back = ch == U'y';
    session_push_answer_line(state, back ? "put the files back as they were" : "keep the files as they are");
    state.going_back_stage = back ? 1 : 0;
    attempt_card(state, attempts_card::BackAsk{state.going_back_target, back});
    return {true, std::nullopt};
  }
  if (ch != U'k' && ch != U'f') return {true, std::nullopt};
  const bool fork = ch == U'f';
  session_push_answer_line(state, fork ? "fork a new task from there" : "keep this task");
  SessionCommand c = attempt_command(AttemptsCommand::AfterGoingBack);
  c.number = state.going_back_target;
  c.base = static_cast<std::uint8_t>((state.going_back_stage == 1 ? 1 : 0) | (fork ? 2 : 0));
  state.going_back_stage = 255;
  return {true, std::move(c)};
}

void rewind_choices_arrive(SessionState& state, std::vector<std::string> messages) {
  state.your_messages = std::move(messages);
  if (state.typing_text.empty() && !state.your_messages.empty() && !state.card_shown && !state.plan_choice &&
      !state.trust_ask)
    typing_autofill(state, "/rewind ", state.your_messages.size() - 1);
}

void attempts_event_apply(SessionState& state, worker_events::Attempts e) {
  using Kind = worker_events::Attempts::Kind;
  switch (e.kind) {
    case Kind::TryingAgain: attempt_card(state, attempts_card::Retry{e.number}); return;
    case Kind::Listed: {
      attempts_card::AttemptsList list;
      for (worker_events::AttemptRow& row : e.rows)
        list.attempts.push_back(AttemptListed{row.number, std::move(row.messages), row.current, row.files_kept});
      attempt_card(state, std::move(list));
      return;
    }
    case Kind::Restored:
      attempt_card(state, attempts_card::WentBack{e.number, std::move(e.files)});
      state.turn_state = TurnStage::Idle;
      return;
    case Kind::WentBack:
      attempt_card(state, attempts_card::BackToMessage{e.number, e.text, e.files_back});
      typing_area_set(state, std::move(e.text));
      state.turn_state = TurnStage::Idle;
      return;
    case Kind::Forked:
      // A new task: what the screen counted of the old one goes.
      attempt_card(state, attempts_card::Forked{e.name, e.from});
      if (e.name.empty()) {
        state.task_name.reset();
        state.first_message.reset();
      } else {
        state.task_name = e.name;
        state.first_message = e.name;
      }
      state.step_list.clear();
      state.changed_files.clear();
      state.task_changed_files.clear();
      state.note_key.reset();
      state.spent_micro = 0;
      if (!e.text.empty()) typing_area_set(state, std::move(e.text));
      state.turn_state = TurnStage::Idle;
      return;
    case Kind::Refused: session_notice(state, std::move(e.text)); return;
    case Kind::TwoPlan: {
      attempts_card::TryAsk ask;
      ask.message = e.text;
      ask.cap_all = e.each * 2;
      ask.cap_each = e.each;
      ask.before_cost = e.side_costs;
      ask.charged = e.charges;
      ask.note = e.from;
      attempt_card(state, std::move(ask));
      state.attempts_run_question = TryOffer{e.charges, e.each * 2, e.each};
      state.attempt_keys_from = state.last_event_at.value_or(0) + kAttemptKeysAfterMs;
      return;
    }
    case Kind::AttemptsBegun: {
      session_push_item(state, DimNoteItem{e.from});
      state.attempts_run_question.reset();
      state.notice.reset();
      state.attempt_rows.clear();
      for (std::uint32_t n = 1; n <= 2; ++n) {
        AttemptLine row;
        row.number = n;
        row.words = "starting";
        state.attempt_rows.push_back(std::move(row));
      }
      state.attempts_waiting.reset();
      state.turn_state = TurnStage::Running;
      state.job_running = true;
      state.step_number = 0;
      state.live_word = "two attempts";
      state.live_since = state.last_event_at.value_or(0);
      return;
    }
    case Kind::TwoProgress:
      for (AttemptLine& row : state.attempt_rows) {
        if (row.number != e.number) continue;
        row.step = e.step;
        row.cost = e.spent;
        // An attempt's end: its outcome words stand in place of what it does.
        if (e.files_back) row.note = e.text;
        else row.words = std::move(e.text);
        row.has_result = row.has_result || e.files_back;
      }
      return;
    case Kind::AttemptsCompared: {
      attempts_card::SideBySide side;
      side.message = e.text;
      for (const worker_events::AttemptShown& a : e.shown) side.attempts.push_back(attempt_compare_of(a, e.charges));
      review::TwoAttemptsState view;
      view.message = e.text;
      view.show_cost = e.charges;
      for (const worker_events::AttemptShown& a : e.shown)
        view.attempts.push_back(attempt_summary_of(a, std::string(agent::task_outcome_words(a.outcome))));
      state.attempts_waiting = std::move(view);
      attempt_card(state, std::move(side));
      state.attempt_rows.clear();
      state.attempt_keys_from = state.last_event_at.value_or(0) + kAttemptKeysAfterMs;
      return;
    }
    case Kind::AttemptsSettled: {
      attempts_card::Kept kept;
      if (e.number != 0) {
        kept.kept = e.number;
        kept.files = e.files.value_or(std::vector<std::string>{});
        if (!e.set_aside.empty()) kept.other = e.set_aside.front();
      } else {
        kept.numbers = e.set_aside;
        kept.message = e.text;
      }
      attempt_card(state, std::move(kept));
      state.attempt_rows.clear();
      state.attempts_waiting.reset();
      // Neither kept: the message comes back to be sent again or changed,
      // unless the person is typing another line already.
      if (e.number == 0 && !e.text.empty() && state.typing_text.empty()) typing_area_set(state, e.text);
      state.turn_state = TurnStage::Idle;
      return;
    }
  }
}

}  // namespace tovrin::tui::rozadu
