// The full-screen chat's conversation worker: the screen's commands handled
// one at a time, in the order they were sent, and at most one question
// answered at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "cli/app/ask/turn.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/home/chat_events.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::app::ask {

/// What the worker does, apart from the order it does it in.
struct ChatWorkerParts {
  /// Where questions go for `args` as they stand: tells the screen (the place
  /// and model, or a notice why not) and gives whether there is somewhere.
  std::function<Task<bool>(const TalkArgs& args)> resolve;
  /// One question to its end, `Finished` included; `stop` set to true stops it.
  std::function<Task<void>(std::string question, StopCell stop)> turn;
  /// A fresh conversation in place of the old one (never while a turn runs).
  std::function<Task<void>()> renew;
  /// The think level of the next questions.
  std::function<void(ThinkLevel level)> set_think;
  std::function<void(home::ChatEvent event)> send;
};

class ChatViewWorker : public std::enable_shared_from_this<ChatViewWorker> {
 public:
  ChatViewWorker(TalkArgs args, ChatWorkerParts parts);

  /// Any thread: queued behind the commands sent before it. Esc also reaches
  /// the running answer at once, so a slow command ahead of it doesn't hold
  /// the stop up.
  void command(home::ChatCommand c);
  /// Any thread: the screen has gone. A running answer stops and ends on its
  /// own; the worker ends once the commands sent before are handled, and a
  /// question still waiting among them is not asked.
  void close();
  /// Ends once no answer runs: after `close`, once the stopped answer has
  /// ended, its record written. The program waits for it before it ends.
  Task<void> answers_ended();

  friend Task<void> chat_view_worker(std::shared_ptr<ChatViewWorker> self, std::optional<std::string> kept_lost);

 private:
  Task<void> handle(home::ChatCommand c);
  Task<void> ask(std::string question);
  static Task<void> answer(std::shared_ptr<ChatViewWorker> self, std::string question, StopCell stop);
  void stop_running();
  bool closed();

  TalkArgs args_;
  ChatWorkerParts parts_;
  tui::rozadu::QueueSender<home::ChatCommand> sender_;
  tui::rozadu::QueueReceiver<home::ChatCommand> receiver_;
  bool resolved_ = false;
  bool running_ = false;
  std::mutex stop_mutex_;
  std::optional<StopCell> stop_;  // the running answer's
  bool closed_ = false;           // guarded by stop_mutex_
  Watch<bool> answering_{false};  // an answer runs
};

/// Resolves where questions go, tells the screen why a kept conversation
/// couldn't go on (`kept_lost`), then handles commands until `close`. Run it
/// on a strand: everything of the worker but `command` and `close` runs there.
Task<void> chat_view_worker(std::shared_ptr<ChatViewWorker> self, std::optional<std::string> kept_lost);

}  // namespace tovrin::app::ask
