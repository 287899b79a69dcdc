#include "cli/app/ask/chat_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/app/ask/commands.hpp"

namespace tovrin::app::ask {

ChatViewWorker::ChatViewWorker(TalkArgs args, ChatWorkerParts parts)
    : args_(std::move(args)), parts_(std::move(parts)) {
  auto [sender, receiver] = tui::rozadu::queue_new<home::ChatCommand>();
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

void ChatViewWorker::command(home::ChatCommand c) {
  if (std::holds_alternative<home::ChatStop>(c)) stop_running();
  sender_.send(std::move(c));
}

void ChatViewWorker::close() {
  {
    std::lock_guard lock(stop_mutex_);
    closed_ = true;
    if (stop_) stop_->set(true);
  }
  sender_.close();
}

void ChatViewWorker::stop_running() {
  std::lock_guard lock(stop_mutex_);
  if (stop_) stop_->set(true);
}

bool ChatViewWorker::closed() {
  std::lock_guard lock(stop_mutex_);
  return closed_;
}

Task<void> ChatViewWorker::answers_ended() {
  (void)co_await answering_.wait_until([](bool answering) { return !answering; });
}

Task<void> chat_view_worker(std::shared_ptr<ChatViewWorker> self, std::optional<std::string> kept_lost) {
  self->resolved_ = co_await self->parts_.resolve(self->args_);
  // After the place's own notice, which would otherwise cover it at once.
  if (kept_lost) self->parts_.send(home::ChatNoticeEvent{"a new conversation: " + *kept_lost});
  for (;;) {
    std::optional<home::ChatCommand> c = co_await self->receiver_.receive();
    if (!c) break;
    co_await self->handle(std::move(*c));
  }
}

Task<void> ChatViewWorker::handle(home::ChatCommand c) {
  if (auto* a = std::get_if<home::ChatAsk>(&c)) {
    co_await ask(std::move(a->text));
  } else if (std::holds_alternative<home::ChatStop>(c)) {
    // In its place in the order: it reaches an answer that a question sent
    // just before it started.
    if (running_) stop_running();
  } else if (std::holds_alternative<home::ChatGoPublic>(c) || std::holds_alternative<home::ChatGoGroup>(c)) {
    std::optional<std::string> group;
    if (auto* g = std::get_if<home::ChatGoGroup>(&c)) group = g->name;
    // A place that can't be reached leaves the place and its resolution as they were.
    // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
    std::function<Task<bool>()> resolve = [this] { return parts_.resolve(args_); };
    if (co_await chat_place_switch(args_, std::move(group), std::move(resolve))) resolved_ = true;
  } else if (auto* think = std::get_if<home::ChatThink>(&c)) {
    const auto level = static_cast<ThinkLevel>(think->level);
    args_.think = level;
    args_.thinking.reset();
    parts_.set_think(level);
  } else if (std::holds_alternative<home::ChatNew>(c)) {
    if (running_) parts_.send(home::ChatNoticeEvent{std::string(home::kNewAfterAnswer)});
    else co_await parts_.renew();
  }
}

Task<void> ChatViewWorker::ask(std::string question) {
  if (running_) {
    parts_.send(home::ChatNoticeEvent{std::string(home::kOneQuestionAtATime)});
    co_return;
  }
  // The screen has gone: nobody would see the answer, and the program is ending.
  if (closed()) co_return;
  if (!resolved_) resolved_ = co_await parts_.resolve(args_);
  if (!resolved_) {
    parts_.send(home::ChatFailedEvent{"couldn't reach where questions go; the note under the prompt says why"});
    parts_.send(home::ChatFinishedEvent{});
    co_return;
  }
  StopCell stop(false);
  {
    // Under the lock `close` takes: either it finds this answer to stop and
    // waits for it, or this question finds the screen gone.
    std::lock_guard lock(stop_mutex_);
    if (closed_) co_return;
    stop_ = stop;
    answering_.set(true);
  }
  running_ = true;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, answer(shared_from_this(), std::move(question), stop), boost::asio::detached);
}

Task<void> ChatViewWorker::answer(std::shared_ptr<ChatViewWorker> self, std::string question, StopCell stop) {
  co_await self->parts_.turn(std::move(question), stop);
  {
    std::lock_guard lock(self->stop_mutex_);
    self->stop_.reset();
  }
  self->running_ = false;
  self->answering_.set(false);
}

}  // namespace tovrin::app::ask
