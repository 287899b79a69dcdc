// How `ask` and `chat` in lines show a turn's events: the turn forwards each into
// its command's queue, from which the command prints it.
#pragma once

#include <cstdio>

#include "cli/app/ask/turn.hpp"
#include "cli/session/queues.hpp"

namespace tovrin::app::ask {

/// The queue a turn's events travel through to the command that shows them.
using TalkEventSender = tui::rozadu::QueueSender<TalkEvent>;
using TalkEventReceiver = tui::rozadu::QueueReceiver<TalkEvent>;

/// An answer piece goes to `out` as it is (made safe for a terminal), which is
/// then flushed; the scrub notice of `Sending` goes to `err` as "  {}\n"; every
/// other event is dropped, and so is every event when `quiet`. Each piece is
/// written by one call, so pieces printed from several threads never mix. Write
/// errors are dropped. Blocks the caller's task while it writes.
void print_chat_event(const TalkEvent& event, bool quiet, std::FILE* out, std::FILE* err);

/// Hands the event to the command's queue. Any task or thread may call it; it
/// never waits. The event is dropped once the queue is closed.
void forward_ask_event(const TalkEventSender& queue, TalkEvent event);

/// Prints what arrives on `queue` through `print_chat_event`, in order,
/// until the queue is closed and empty. Cancellable between events.
Task<void> print_forwarded_events(TalkEventReceiver queue, bool quiet, std::FILE* out, std::FILE* err);

}  // namespace tovrin::app::ask
