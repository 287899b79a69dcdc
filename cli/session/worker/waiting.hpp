// The session's waiting messages: what the person sends while a turn works goes
// into the task's inbox (the turn takes it between its steps), with one mark
// per message saying whether the screen shows it as queued; and the asking
// state through which a turn puts a card to the person and waits for the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/session/messages.hpp"
#include "cli/session/queues.hpp"
#include "cli/session/worker/sync.hpp"

namespace tovrin::tui::rozadu {

/// One per session. Lock order: this, then the inbox's own lock.
struct WaitingMessages {
  std::mutex lock;
  std::vector<std::uint8_t> marks;              // 1: the screen shows it as queued
  std::shared_ptr<agent::TurnInbox> inbox;      // the inbox of the task whose turn takes the messages
  std::uint64_t taken = 0;                      // marked messages turns have taken since the session began
  // Before a turn's first step the messages wait here: a turn takes the
  // person's messages between its steps, never into its first.
  bool holding = false;
  std::vector<std::pair<std::string, std::uint8_t>> held;
};

/// Appends the text to the linked inbox with its mark; dropped without one.
void message_queue_push(WaitingMessages& queue, std::string text, std::uint8_t mark);
/// From now until `message_queue_release`, pushed messages wait beside the inbox.
void message_queue_hold(WaitingMessages& queue);
/// Hands the messages held so far to the inbox (at a step's start).
void message_queue_release(WaitingMessages& queue);
/// Counts the marked messages the turn has taken since the last look; the new
/// total when that added any.
std::optional<std::uint64_t> message_queue_settle(WaitingMessages& queue);
/// Links another inbox (settling the old one first); nothing for the same one.
std::optional<std::uint64_t> message_queue_attach(WaitingMessages& queue, std::shared_ptr<agent::TurnInbox> inbox);
/// One more typed message taken (one sent while nothing ran); the new total.
std::uint64_t message_queue_count_one(WaitingMessages& queue);
/// Whether the linked inbox holds messages.
bool message_queue_waiting(WaitingMessages& queue);
/// Takes every message left in the linked inbox (the turn didn't), then
/// settles: the texts in order, and the new total when it changed.
std::pair<std::vector<std::string>, std::optional<std::uint64_t>> message_queue_take_left(WaitingMessages& queue);
/// Takes back the newest marked message the turn hasn't taken yet: the new
/// total taken when the turn took some since the last look, and the text,
/// when there is one.
std::pair<std::optional<std::uint64_t>, std::optional<std::string>> message_queue_take_back(WaitingMessages& queue);

/// How a turn or job asks the person: one question at a time, answered by
/// the screen's card answer or ended by the running work's stop.
struct AskingState {
  QueueSender<WorkerEvent> events;
  QueueReceiver<CardAnswer> answers;
  AsyncGate one_question;
  std::mutex stop_lock;
  std::optional<StopSignal> current_stop;
  // Set by a screen that can no longer show a card or take its answer (plain
  // lines once their input has ended); the session's handle shares it.
  std::shared_ptr<std::atomic<bool>> channel_gone = std::make_shared<std::atomic<bool>>(false);
};

/// Whether the session still has a screen that shows cards and takes their answers.
bool card_channel_open(const AskingState& asking);

/// Shows the card and waits for the person's answer: answers left from earlier
/// cards are dropped first; the running work's stop, or a screen that is gone,
/// gives Stop. `before`, when not empty, goes as a plain notice right above
/// the card (whose question it is). Runs inside the turn's task.
Task<CardAnswer> ask_on_card(std::shared_ptr<AskingState> asking, CallCard card, std::string before = {});

/// The card a turn's question is shown as (its answer goes back through
/// `agent::runner::host_answer_of`).
CallCard card_of_question(const agent::HostQuestion& question);
/// The asker a task is given: each question shown as its card, under the
/// notice `before` when there is one.
agent::AskCallback host_asker_of(std::shared_ptr<AskingState> asking, std::string before = {});
/// The tool runner's card asker for a task: each call's card asked on the
/// session's screen, under the notice `before` when there is one; Stop once
/// the session is gone.
std::function<Task<CardAnswer>(CallCard)> call_card_asker_of(std::weak_ptr<AskingState> asking, std::string before = {});

}  // namespace tovrin::tui::rozadu
