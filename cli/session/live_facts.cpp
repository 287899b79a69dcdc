// The live facts the full screen draws, brought up to date from the session's
// screen state.
#include <algorithm>

#include "cli/session/completion_menu.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/skill_screen.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/live/live_keys.hpp"

namespace tovrin::tui::rozadu {
namespace {

LiveState facts_live_state(const SessionState& s) {
  if (session_working(s)) return LiveState::Working;
  switch (s.turn_state) {
    case TurnStage::Idle:
    case TurnStage::Running: return LiveState::Dormant;
    case TurnStage::Done: return LiveState::Done;
    case TurnStage::Stopped: return LiveState::Resting;
    case TurnStage::Failed: return LiveState::Stopped;
  }
  return LiveState::Dormant;
}

std::optional<std::string> facts_text_or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void session_wait_facts(const SessionState& s, LiveFacts& f) {
  f.activity_word = facts_text_or_none(s.live_word);
  f.activity_start_ms = s.live_since;
  if (s.retry_rate_limited && s.turn_state == TurnStage::Running) {
    f.wait_kind = *s.retry_rate_limited ? WaitKind::RateLimited : WaitKind::Retry;
    f.wait_ms = s.retry_until;
  } else {
    f.wait_kind = WaitKind::Activity;
    f.wait_ms = 0;
  }
}

void session_live_facts_refresh(SessionState& s) {
  LiveFacts& f = s.live;
  f.live_state = facts_live_state(s);
  f.tour_page = s.tour_page;
  f.finished_tick = s.done_clock;
  f.step = s.step_number;
  session_wait_facts(s, f);

  // The queued hint names the send-now key as the person's keys.json binds it.
  f.send_now_bindings = s.key_bindings.sequences_for(KeyAction::SendNow);

  f.going_back = s.going_back_stage == 2   ? GoingBackStage::PutFilesBack
                 : s.going_back_stage <= 1 ? GoingBackStage::KeepOrFork
                                           : GoingBackStage::None;
  f.going_back_message = s.going_back_target;
  f.try_offer = s.attempts_run_question;
  // The push and the review offers are answered by keys alone; their question
  // shows only while one of them waits.
  if (s.push_offer || s.review_offer) f.finish_offer = s.finish_offer;
  else f.finish_offer.reset();
  f.skill_prompt = skill_prompt_shown(s);
  f.attempts = s.attempt_rows;
  f.attempts_outcome = s.attempts_waiting.has_value();
  f.folder_files_question = s.trust_ask.has_value() && !s.trust_held;
  if (s.card_shown) f.card = s.card_shown->card;
  else f.card.reset();
  f.typing_on_card = s.card_shown && s.card_words_mode;
  f.plan_ready = s.plan_choice;
  if (s.card_comment && (s.card_shown || s.plan_choice))
    f.card_comment = CardComment{s.card_comment->focus ? std::string() : s.card_comment->text, s.card_comment->focus};
  else f.card_comment.reset();

  f.ready_label = s.ready_label;
  f.place_key = s.place_label;
  f.model_name = s.model_label;
  f.thinking_level = s.thinking_level;
  if (s.goal) {
    f.goal = s.goal->command;
    f.goal_failures = s.goal->count;
    f.goal_failure = s.goal->failure;
  } else {
    f.goal.reset();
    f.goal_failures = 0;
    f.goal_failure.reset();
  }
  f.mode = static_cast<SessionMode>(std::min<std::uint8_t>(s.mode, 2));
  f.budget_micro = s.budget_micro;
  f.budget_raise_micro = s.budget_raise_micro_credits;
  f.spent_micro = s.spent_micro;
  f.estimate_micro_dollars = s.estimate_micro_dollars;
  f.context_window = s.context_window_tokens;
  f.context_used = s.context_used_tokens;
  f.task_message = s.first_message;
  f.project_folder = facts_text_or_none(s.project_folder);
  f.task_id = facts_text_or_none(s.task_id);
  f.task_name = s.task_name;
  // A task picked up, or one that has had its first message, is past suggesting one.
  f.suggestion = s.task_name ? std::nullopt : s.suggestion;

  f.helpers.clear();
  for (const HelperRow& h : s.helpers) {
    tui::HelperRow row;
    row.number = h.number;
    row.label = h.task;
    row.activity = h.words;
    row.step = h.step;
    row.spent = h.credits;
    f.helpers.push_back(std::move(row));
  }
  f.plan_rows.clear();
  for (PlanStepRow& r : plan_steps_of_session(s)) f.plan_rows.push_back(tui::PlanRow{std::move(r.state), std::move(r.text)});
  f.queued_messages.clear();
  for (const QueuedMessage& q : s.queued_messages) f.queued_messages.push_back(q.shown);
  if (s.notice) f.notice = NoticeLine{*s.notice, s.notice_trouble};
  else f.notice.reset();
  f.reply_text = s.reply_text;
  f.thinking_text = s.thinking_text;
  if (s.running_output.empty()) {
    f.live_output.reset();
  } else {
    LiveOutput out;
    out.first = LiveOutput::Output{s.running_output, false};
    out.first_bytes = s.running_output.size();
    f.live_output = std::move(out);
  }
  f.status_line_text = s.status_line_text;
  f.background_commands.clear();
  for (const auto& [id, command] : s.background_jobs) f.background_commands.push_back(BackgroundCommand{id, command});
  f.typing = typing_text_for_display(s);
  f.found.clear();
  if (s.message_search && s.message_search->match) f.found = match_ranges_in(f.typing.text, s.message_search->words);
  f.menu = complete_slash_command(s);
  // The note stands on the answer keys row, so it is made for that row's room.
  f.typing_note = typing_area_note(s, tui::answer_keys_room(s.screen_columns));
  // The task's own steps: a helper's steps are its own, not the task's news.
  f.activity_count = static_cast<std::uint64_t>(std::count_if(
      s.step_list.begin(), s.step_list.end(), [](const StepRecord& r) { return !r.where.starts_with("helper "); }));
}

}  // namespace tovrin::tui::rozadu
