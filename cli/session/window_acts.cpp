// The watch page's acts on the screen.
#include "cli/session/window_acts.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/session/input.hpp"
#include "cli/tui/watch/watch_cards.hpp"

namespace tovrin::tui::rozadu {

namespace {

namespace wa = watch::acts;
using watch::ActAnswer;
using watch::ActReply;
using Kind = CardAnswer::Kind;

ActReply window_said(std::string words) { return ActReply{true, std::move(words)}; }
ActReply window_refused(std::string words) { return ActReply{false, std::move(words)}; }

bool window_turn_runs(const SessionState& state) { return state.turn_stage == TurnStage::Running; }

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
    std::vector<std::string_view> offered;
    for (const CardChoice& c : choices)
      if (auto word = watch::card_key_answer_word(c.key); word && std::ranges::find(offered, *word) == offered.end())
        offered.push_back(*word);
    std::string list;
    for (std::string_view w : offered) list += (list.empty() ? "" : ", ") + std::string(w);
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

}  // namespace

ActReply window_act_apply(SessionState& state, const watch::WindowAct& act, std::uint64_t now) {
  if (const auto* a = std::get_if<wa::Answer>(&act)) return window_answer(state, *a, now);
  if (std::holds_alternative<wa::Stop>(act)) {
    if (!window_turn_runs(state)) return window_refused("nothing is running");
    session_notice(state, state.place_label == "Dozovo" ? "stopping: what's written so far is paid for" : "stopping");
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
    session_queue_command(state, session_send_message(state, text, text, now));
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
    if (window_turn_runs(state)) return window_refused("shaping what the next step reads waits for this turn to end");
    return window_refused("shaping what the next step reads from the window is not in this build yet");
  }
  if (const auto* model = std::get_if<wa::Model>(&act)) {
    if (window_turn_runs(state))
      return window_refused("switching waits for this turn to end: stop it first, or switch once it ends");
    if (trim_white_space(model->model).empty() || trim_white_space(model->place).empty())
      return window_refused("a switch names a model and its place, as the models sheet lists them");
    return window_refused("switching the model from the window is not in this build yet");
  }
  // Planning first and answering a plan.
  return window_refused("answering plans from the window is not in this build yet");
}

}  // namespace tovrin::tui::rozadu
