// The watch page's acts on the screen.
#include "cli/session/window_acts.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/session/input.hpp"
#include "cli/session/plans.hpp"
#include "cli/session/typing.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/watch/watch_cards.hpp"

namespace tovrin::tui::rozadu {

namespace {

namespace wa = watch::acts;
using watch::ActAnswer;
using watch::ActReply;
using Kind = CardAnswer::Kind;

ActReply window_said(std::string words) { return ActReply{true, std::move(words)}; }
ActReply window_refused(std::string words) { return ActReply{false, std::move(words)}; }

bool window_turn_runs(const SessionState& state) { return state.turn_state == TurnStage::Running; }

// The keys an answer word may take, in the order they are looked for.
std::vector<std::string_view> window_answer_keys(ActAnswer answer) {
  switch (answer) {
    case ActAnswer::yes: return {"y"};
    case ActAnswer::every_edit: return {"e"};
    case ActAnswer::always: return {"a"};
    case ActAnswer::outside: return {"o"};
    case ActAnswer::no: return {"n"};
    case ActAnswer::stop: return {"s", "esc"};
    case ActAnswer::words: break;
  }
  return {"enter"};
}

ActReply window_answer(SessionState& state, const wa::Answer& act, std::uint64_t now) {
  if (!state.card_shown) return window_refused("no card is waiting: it may have been answered in the terminal");
  if (act.card != state.cards_seen)
    return window_refused("that card isn't the one showing: it was answered, or another came");
  if (now < state.card_guard_until)
    return window_refused("that card has only just come up: answer it again in a moment");
  const std::vector<CardChoice> choices = card_choices(state.card_shown->card);
  const std::vector<std::string_view> keys = window_answer_keys(act.answer);
  const auto found = std::ranges::find_if(
      choices, [&](const CardChoice& c) { return std::ranges::find(keys, c.key) != keys.end(); });
  if (found == choices.end()) {
    std::vector<std::string_view> choice_keys;
    for (const CardChoice& c : choices) choice_keys.push_back(c.key);
    std::string list;
    for (const auto& [word, i] : watch::card_offered_answers(choice_keys))
      list += (list.empty() ? "" : ", ") + std::string(word);
    return window_refused("this card doesn't offer that answer; it offers " + list);
  }
  CardAnswer answer;
  const std::string& key = found->key;
  const std::string words(trim_white_space(act.words));
  if (key == "y") answer.kind = Kind::Yes;
  else if (key == "e") answer.kind = Kind::EveryEdit;
  else if (key == "a") answer.kind = Kind::Always;
  else if (key == "o") answer.kind = Kind::Outside;
  else if (key == "n") answer = CardAnswer{Kind::No, words, 0};
  else if (key == "s" || key == "esc") answer.kind = Kind::Stop;
  else {
    if (words.empty()) return window_refused("an answer in words needs its words");
    answer = CardAnswer{Kind::Words, words, 0};
  }
  state.answer_from_window = true;
  std::optional<SessionCommand> command = card_answer_send(state, std::move(answer));
  state.answer_from_window = false;
  if (!command) return window_refused("the card couldn't be answered");
  session_queue_command(state, std::move(*command));
  return window_said("answered");
}

ActReply window_plan_first(SessionState& state, const wa::PlanFirst& act, std::uint64_t now) {
  const std::string text(trim_white_space(act.text));
  if (text.empty()) return window_refused("there's nothing to plan");
  if (window_turn_runs(state)) return window_refused("planning first waits for this turn to end");
  if (state.plan_choice) return window_refused("a plan is waiting for your answer first");
  session_push_answer_line(state, "from the window: plan first");
  if (state.mode != 0)
    if (std::optional<SessionCommand> mode = session_set_mode(state, 0)) session_queue_command(state, std::move(*mode));
  session_queue_command(state, message_send_text(state, text, now));
  return window_said("planning first: tovrin code looks around and proposes; nothing changes");
}

ActReply window_follow_plan(SessionState& state, const wa::FollowPlan& act, std::uint64_t now) {
  if (!state.plan_choice) return window_refused("no plan is waiting: it may have been answered in the terminal");
  if (now < state.plan_guard_until) return window_refused("that plan has only just come up: answer it again in a moment");
  auto [plan, changed] = plan_as_now(state, *state.plan_choice);
  const std::vector<std::string> steps = agent::plan_steps_from_text(plan);
  if (act.seen != steps) return window_refused("that plan isn't the one waiting: it was changed, or answered");
  const bool keep = act.how == watch::FollowHow::keep;
  if (!keep) {
    if (act.kept.empty()) return window_refused("keep at least one step, or keep planning");
    for (const std::string& step : act.kept)
      if (std::ranges::find(steps, step) == steps.end()) return window_refused("a step you kept isn't in the plan");
  }
  state.plan_choice.reset();
  state.plan_file.reset();
  state.plan_text.reset();
  if (keep) {
    session_notice(state, "still planning");
    session_push_answer_line(state, "from the window: keep planning");
    return window_said("still planning: say what to change");
  }
  // The kept steps in the plan's own order, so a step kept twice counts once.
  std::vector<agent::PlanCallStep> kept;
  for (const std::string& step : steps)
    if (std::ranges::find(act.kept, step) != act.kept.end()) kept.push_back(agent::PlanCallStep{step});
  if (kept.size() != steps.size()) {
    plan = agent::plan_steps_text(kept);
    changed = true;
  }
  const std::size_t left_out = steps.size() - kept.size();
  const bool fresh = act.how == watch::FollowHow::fresh;
  const bool go = act.how == watch::FollowHow::go && state.sandbox_available;
  std::string words;
  if (go) words = "make the changes and go ahead";
  else if (fresh) words = "make the changes in a fresh task";
  else if (left_out == 0) words = "make the changes, asking first";
  else words = fmt::format("make the changes, asking first, with {} {} left out", left_out, left_out == 1 ? "step" : "steps");
  session_push_answer_line(state, "from the window: " + words);
  session_queue_command(state, plan_carry_out(state, plan, changed, std::nullopt, go ? 2 : 1, fresh, now));
  if (act.how == watch::FollowHow::go && !go) {
    session_notice(state, std::string(kGoNeedsSandbox));
    return window_said("making the changes, asking first: go ahead needs a sandbox, and there's none here");
  }
  return window_said(words);
}

}  // namespace

ActReply window_act_apply(SessionState& state, const watch::PageAct& act, std::uint64_t now) {
  if (const auto* a = std::get_if<wa::Answer>(&act)) return window_answer(state, *a, now);
  if (std::holds_alternative<wa::Stop>(act)) {
    if (!window_turn_runs(state)) return window_refused("nothing is running");
    session_notice(state, stopping_notice(state));
    session_push_answer_line(state, "from the window: stop");
    session_queue_command(state, SessionCommand::of(CommandTag::Stop));
    return window_said("stopping");
  }
  if (std::holds_alternative<wa::StopAfterStep>(act)) {
    if (!window_turn_runs(state)) return window_refused("nothing is running");
    session_push_answer_line(state, "from the window: stop once this step ends");
    session_queue_command(state, SessionCommand::of(CommandTag::StopAfterStep));
    return window_said("stopping once this step ends");
  }
  if (const auto* send = std::get_if<wa::Send>(&act)) {
    std::string text(trim_white_space(send->text));
    if (text.empty()) return window_refused("there's nothing to send");
    if (state.plan_choice) {
      state.plan_choice.reset();
      state.plan_file.reset();
      state.plan_text.reset();
      session_push_answer_line(state, "from the window: keep planning");
    }
    const bool running = window_turn_runs(state);
    SessionCommand message = message_send_text(state, text, now);
    message.from_window = true;
    session_queue_command(state, std::move(message));
    return window_said(running ? "queued: it joins at the next step" : "sent");
  }
  if (std::holds_alternative<wa::Undo>(act)) {
    if (window_turn_runs(state)) return window_refused("undo waits for this turn to end: stop it first");
    session_push_answer_line(state, "from the window: undo the last turn");
    session_queue_command(state, SessionCommand::of(CommandTag::Undo));
    return window_said("undoing the last turn");
  }
  if (const auto* comment = std::get_if<wa::Comment>(&act)) {
    const std::string path(trim_white_space(comment->path)), words(trim_white_space(comment->text));
    if (path.empty() || words.empty()) return window_refused("a comment needs a file and some words");
    session_push_answer_line(state, fmt::format("from the window: a comment on {}, line {}, for your next message: {}",
                                                path, comment->line, words));
    state.window_comments.push_back(fmt::format("- {}, line {}: {}", path, comment->line, words));
    return window_said("kept for your next message");
  }
  if (std::holds_alternative<wa::Context>(act)) {
    // While no turn runs the worker shapes it and replies itself (`window_act_take`).
    if (window_turn_runs(state)) return window_refused(std::string(kShapingWaits));
    return window_refused("the part couldn't be shaped");
  }
  if (const auto* model = std::get_if<wa::Model>(&act)) {
    if (window_turn_runs(state))
      return window_refused("switching waits for this turn to end: stop it first, or switch once it ends");
    const std::string id(trim_white_space(model->model)), place(trim_white_space(model->place));
    if (id.empty() || place.empty())
      return window_refused("a switch names a model and its place, as the models sheet lists them");
    const std::string short_name = state.short_model_name ? state.short_model_name(id) : id;
    session_push_answer_line(state, fmt::format("from the window: switch to {}, {}", short_name,
                                                            place_label_description(place).value_or(place)));
    SessionCommand c = SessionCommand::with_text(CommandTag::SwitchModel, place);
    c.detail = id;  // the model's id; the worker asks the place for it
    state.job_running = true;  // the worker opens the model there; Esc ends the wait
    session_queue_command(state, std::move(c));
    return window_said(fmt::format("switching to {} from the next step", short_name));
  }
  if (const auto* plan = std::get_if<wa::PlanFirst>(&act)) return window_plan_first(state, *plan, now);
  return window_follow_plan(state, std::get<wa::FollowPlan>(act), now);
}

void window_act_take(SessionState& state, watch::PageAct act, watch::ActReplySender reply, std::uint64_t now) {
  const auto* context = std::get_if<wa::Context>(&act);
  if (!context || window_turn_runs(state)) {
    reply.reply(window_act_apply(state, act, now));
    return;
  }
  SessionCommand c = SessionCommand::with_text(CommandTag::Context, context->key);
  c.byte = 3;
  c.number = static_cast<std::uint64_t>(context->action);
  c.window_reply = std::move(reply);
  session_queue_command(state, std::move(c));
}

}  // namespace tovrin::tui::rozadu
