// The waiting messages and the asking state.
#include "cli/session/worker/waiting.hpp"

#include "cli/agent/runner/runner.hpp"

namespace tovrin::tui::rozadu {
namespace {

// Under the queue's lock: settles against the inbox's count.
std::optional<std::uint64_t> waiting_settle_locked(WaitingMessages& queue) {
  std::size_t in_inbox = 0;
  if (queue.inbox) {
    std::lock_guard inner(queue.inbox->lock);
    in_inbox = queue.inbox->steer.joined_messages.size();
  }
  if (queue.marks.size() <= in_inbox) return std::nullopt;
  const std::size_t gone = queue.marks.size() - in_inbox;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < gone; ++i) sum += queue.marks[i];
  queue.marks.erase(queue.marks.begin(), queue.marks.begin() + static_cast<std::ptrdiff_t>(gone));
  if (sum == 0) return std::nullopt;
  queue.taken += sum;
  return queue.taken;
}

}  // namespace

void message_queue_push(WaitingMessages& queue, std::string text, std::uint8_t mark) {
  std::lock_guard outer(queue.lock);
  if (!queue.inbox) return;
  if (queue.holding) {
    queue.held.emplace_back(std::move(text), mark);
    return;
  }
  std::lock_guard inner(queue.inbox->lock);
  queue.inbox->steer.joined_messages.push_back(std::move(text));
  queue.marks.push_back(mark);
}

void message_queue_hold(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  queue.holding = true;
}

void message_queue_release(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  queue.holding = false;
  if (queue.held.empty()) return;
  if (!queue.inbox) {
    queue.held.clear();
    return;
  }
  std::lock_guard inner(queue.inbox->lock);
  for (auto& [text, mark] : std::exchange(queue.held, {})) {
    queue.inbox->steer.joined_messages.push_back(std::move(text));
    queue.marks.push_back(mark);
  }
}

std::optional<std::uint64_t> message_queue_settle(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  return waiting_settle_locked(queue);
}

std::optional<std::uint64_t> message_queue_attach(WaitingMessages& queue, std::shared_ptr<agent::TurnInbox> inbox) {
  std::lock_guard outer(queue.lock);
  if (queue.inbox == inbox) return std::nullopt;
  std::optional<std::uint64_t> settled = waiting_settle_locked(queue);
  queue.marks.clear();
  queue.inbox = std::move(inbox);
  return settled;
}

std::uint64_t message_queue_count_one(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  return ++queue.taken;
}

bool message_queue_waiting(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  if (!queue.held.empty()) return true;
  if (!queue.inbox) return false;
  std::lock_guard inner(queue.inbox->lock);
  return !queue.inbox->steer.joined_messages.empty();
}

std::pair<std::vector<std::string>, std::optional<std::uint64_t>> message_queue_take_left(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  std::vector<std::string> left;
  queue.holding = false;
  // The inbox's messages came before those held back, and both go on.
  if (queue.inbox) {
    std::lock_guard inner(queue.inbox->lock);
    left = std::exchange(queue.inbox->steer.joined_messages, {});
  }
  std::uint64_t held_marked = 0;
  for (auto& [text, mark] : std::exchange(queue.held, {})) {
    left.push_back(std::move(text));
    held_marked += mark;
  }
  std::optional<std::uint64_t> settled = waiting_settle_locked(queue);
  if (held_marked > 0) settled = queue.taken += held_marked;
  return {std::move(left), settled};
}

std::pair<std::optional<std::uint64_t>, std::optional<std::string>> message_queue_take_back(WaitingMessages& queue) {
  std::lock_guard outer(queue.lock);
  // What the turn took meanwhile is counted first, so only a message still
  // waiting comes back; the count goes to the screen only when it moved.
  const std::optional<std::uint64_t> settled = waiting_settle_locked(queue);
  for (std::size_t i = queue.held.size(); i-- > 0;) {
    if (queue.held[i].second == 0) continue;
    std::string text = std::move(queue.held[i].first);
    queue.held.erase(queue.held.begin() + static_cast<std::ptrdiff_t>(i));
    return {settled, std::move(text)};
  }
  if (!queue.inbox) return {settled, std::nullopt};
  std::lock_guard inner(queue.inbox->lock);
  auto& texts = queue.inbox->steer.joined_messages;
  const std::size_t d = queue.marks.size() > texts.size() ? queue.marks.size() - texts.size() : 0;
  for (std::size_t p = queue.marks.size(); p-- > 0;) {
    if (queue.marks[p] == 0) continue;
    if (p < d) break;
    std::string text = std::move(texts[p - d]);
    texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(p - d));
    queue.marks.erase(queue.marks.begin() + static_cast<std::ptrdiff_t>(p));
    return {settled, std::move(text)};
  }
  return {settled, std::nullopt};
}

bool card_channel_open(const AskingState& asking) { return !asking.channel_gone->load(std::memory_order_acquire); }

Task<CardAnswer> ask_on_card(std::shared_ptr<AskingState> asking, CallCard card, std::string before) {
  co_await asking->one_question.acquire();
  if (!before.empty()) worker_send_notice(asking->events, std::move(before));
  CardAnswer stopped;
  stopped.kind = CardAnswer::Kind::Stop;
  std::optional<CardAnswer> old;
  while (asking->answers.try_receive(old) == Received::Item) old.reset();
  if (!asking->events.send(worker_events::Card{std::move(card)})) {
    asking->one_question.release();
    co_return stopped;
  }
  std::optional<StopSignal> stop;
  {
    std::lock_guard guard(asking->stop_lock);
    stop = asking->current_stop;
  }
  std::optional<CardAnswer> answer;
  auto receive = [](std::shared_ptr<AskingState> a, std::optional<CardAnswer>& out) -> Task<void> {
    out = co_await a->answers.receive();
  };
  Task<void> waiting = receive(asking, answer);
  if (stop) {
    Task<void> alarm = detail::alarm_on(*stop);
    (void)co_await detail::first_of(std::move(waiting), std::move(alarm));
  } else {
    co_await std::move(waiting);
  }
  asking->one_question.release();
  co_return answer.value_or(stopped);
}

CallCard card_of_question(const agent::HostQuestion& question) {
  namespace card = agent::runner::card;
  if (const auto* b = std::get_if<agent::BudgetQuestion>(&question)) return card::Budget{b->spent, b->budget, b->step_cost};
  if (const auto* c = std::get_if<agent::CommandQuestion>(&question))
    return card::Command{c->command, c->reason, c->always, c->note};
  // A helper's question: its command card offers no "always" (a helper keeps no
  // rule), and a path it asks about is a reading card, as the agent's own is.
  if (const auto* h = std::get_if<agent::CardQuestion>(&question)) {
    if (h->kind == agent::CardQuestion::Kind::Reading) return card::Reach{h->subject, h->reason, h->command, h->who};
    return card::Command{h->subject, h->who, std::nullopt, h->rule_line, std::nullopt};
  }
  const auto& p = std::get<agent::PicturesQuestion>(question);
  return card::Pictures{p.names.size(), p.place, p.tokens, p.names};
}

agent::AskCallback host_asker_of(std::shared_ptr<AskingState> asking, std::string before) {
  std::weak_ptr<AskingState> weak = asking;
  return std::make_shared<const agent::HostAsker>(
      [weak, before = std::move(before)](agent::HostQuestion question) -> Task<agent::HostAnswer> {
        agent::HostAnswer stop;
        stop.kind = agent::HostAnswer::Kind::Stop;
        std::shared_ptr<AskingState> held = weak.lock();
        if (!held) co_return stop;
        CallCard card = card_of_question(question);
        CardAnswer answer = co_await ask_on_card(std::move(held), std::move(card), before);
        co_return agent::runner::host_answer_of(answer);
      });
}

std::function<Task<CardAnswer>(CallCard)> call_card_asker_of(std::weak_ptr<AskingState> asking, std::string before) {
  return [asking = std::move(asking), before = std::move(before)](CallCard card) -> Task<CardAnswer> {
    CardAnswer stop;
    stop.kind = CardAnswer::Kind::Stop;
    std::shared_ptr<AskingState> held = asking.lock();
    if (!held) co_return stop;
    co_return co_await ask_on_card(std::move(held), std::move(card), before);
  };
}

}  // namespace tovrin::tui::rozadu
