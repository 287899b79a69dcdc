// The session's tee to the watch page.
#include "cli/app/code/session_watch.hpp"

#include <pthread.h>

#include "cli/app/code/run_printer.hpp"
#include "cli/app/code/watch_page.hpp"
#include "cli/session/input.hpp"
#include "cli/tui/watch/watch_server.hpp"

namespace tovrin::app::code {

namespace rz = tui::rozadu;

void watch_feed_message(WatchPageState& page, tui::watch::PageWatcher& pages, tui::watch::EventHub& hub,
                        const rz::WorkerEvent& message, std::uint64_t now_ms) {
  const auto* turn = std::get_if<rz::worker_events::Turn>(&message);
  if (turn)
    if (const auto* started = std::get_if<agent::events::StepStarted>(&turn->event)) pages.step_started(started->step);
  if (auto event = watch_page_events(page, message, now_ms)) tui::watch::watch_publish(hub, std::move(*event));
  if (!turn) return;
  // A web file the task wrote is kept as a version before the screen hears of the edit,
  // and after a command or a step the pages it made are looked for.
  if (const auto* edit = std::get_if<agent::events::Edit>(&turn->event)) pages.edited(edit->path);
  if (std::holds_alternative<agent::events::CommandRan>(turn->event) ||
      std::holds_alternative<agent::events::StepDone>(turn->event))
    watch_pages_scan(pages);
}

SessionWatchTee::SessionWatchTee(rz::SessionHandle& handle, std::shared_ptr<tui::watch::Watch> watch)
    : watch_(std::move(watch)) {
  auto [to_screen, screen_side] = rz::queue_new<rz::WorkerEvent>();
  rz::QueueReceiver<rz::WorkerEvent> from_worker = std::move(handle.events);
  handle.events = std::move(screen_side);
  // The window's acts reach the screen on the same queue, each with its reply.
  tui::watch::watch_set_screen_link(
      *watch_, [to = to_screen](tui::watch::PageAct act, tui::watch::ActReplySender reply) {
        return to.send(rz::WorkerEvent{rz::worker_events::WindowAct{std::move(act), std::move(reply)}});
      });
  thread_ = std::thread([this, from = std::move(from_worker), to = std::move(to_screen)]() mutable {
    pthread_setname_np(pthread_self(), "tovrin-watch");
    // The link's copy of the screen's sender goes with it, so the screen sees
    // its queue close once this thread has ended.
    struct Unlink {
      tui::watch::Watch& watch;
      ~Unlink() { tui::watch::watch_set_screen_link(watch, {}); }
    } unlink{*watch_};
    WatchPageState page;
    if (!watch_->folder().empty()) page.folder = watch_->folder();
    tui::watch::PageWatcher pages = tui::watch::watch_page_watcher(watch_);
    for (;;) {
      std::optional<rz::WorkerEvent> item;
      const rz::Received got = from.receive_for(item, std::chrono::milliseconds(200));
      if (got == rz::Received::Item) {
        const std::uint64_t now = tui::watch::watch_now_ms();
        if (const auto* facts = std::get_if<rz::worker_events::PlaceFacts>(&*item))
          tui::watch::watch_set_labels(*watch_, facts->model, facts->place_label);
        const auto* turn = std::get_if<rz::worker_events::Turn>(&*item);
        if (turn && std::holds_alternative<agent::events::Text>(turn->event)) {
          // The turn's answer goes to the screen first: making the page's event of a long
          // answer (its Markdown as HTML) takes milliseconds the screen needn't wait for.
          // The page still gets it before anything that comes after it.
          rz::WorkerEvent answer{rz::worker_events::Turn{turn->event}};
          if (!to.send(std::move(*item))) return;  // the screen is gone
          watch_feed_message(page, pages, watch_->hub(), answer, now);
          continue;
        }
        watch_feed_message(page, pages, watch_->hub(), *item, now);
        if (const auto* card = std::get_if<rz::worker_events::Card>(&*item)) {
          std::vector<tui::watch::CardKeyChoice> choices;
          for (const rz::CardChoice& c : rz::card_choices(card->card)) choices.emplace_back(c.key, c.words);
          tui::watch::watch_publish(watch_->hub(), tui::watch::card_event(watch_->cards(), card->card, choices));
        } else if (std::holds_alternative<rz::worker_events::TurnClosed>(*item)) {
          if (auto done = tui::watch::card_done_event(watch_->cards(), "stop"))
            tui::watch::watch_publish(watch_->hub(), std::move(*done));
        }
        if (!to.send(std::move(*item))) return;  // the screen is gone
        continue;
      }
      if (got == rz::Received::Closed || stop_.load()) return;  // dropping `to` closes the screen's side
    }
  });
  // The tap: the screen's commands pass here on their way to the worker. When
  // the screen drops its side the queue closes, and dropping `to_worker` then
  // ends the worker as the screen's own drop would have.
  auto [screen_commands, tapped] = rz::queue_new<rz::SessionCommand>();
  rz::QueueSender<rz::SessionCommand> to_worker = std::move(handle.commands);
  handle.commands = std::move(screen_commands);
  tap_ = std::thread([this, from = std::move(tapped), to = std::move(to_worker)]() mutable {
    pthread_setname_np(pthread_self(), "tovrin-watch-in");
    for (;;) {
      std::optional<rz::SessionCommand> command;
      const rz::Received got = from.receive_for(command, std::chrono::milliseconds(200));
      if (got == rz::Received::Item) {
        if (auto event = watch_command_event(*command)) tui::watch::watch_publish(watch_->hub(), std::move(*event));
        if (auto answer = watch_command_answer(*command))
          if (auto done = tui::watch::card_done_event(watch_->cards(), tui::watch::card_answer_word(*answer))) {
            if (command->from_window) (*done)["origin"] = "window";
            tui::watch::watch_publish(watch_->hub(), std::move(*done));
          }
        if (!to.send(std::move(*command))) return;
        continue;
      }
      if (got == rz::Received::Closed || stop_.load()) return;
    }
  });
}

std::unique_ptr<SessionWatchTee> watch_start_for_code(std::shared_ptr<tui::watch::Watch> watch,
                                                      rz::SessionHandle& handle) {
  return std::make_unique<SessionWatchTee>(handle, std::move(watch));
}

std::optional<nlohmann::json> watch_command_event(const rz::SessionCommand& command) {
  std::optional<nlohmann::json> event;
  switch (command.tag) {
    case rz::CommandTag::Message:
      event = nlohmann::json{{"kind", "you"}, {"text", command.text}, {"joining", false}};
      break;
    case rz::CommandTag::QueueMessage:
      event = nlohmann::json{{"kind", "you"}, {"text", command.text}, {"joining", true}};
      break;
    case rz::CommandTag::RunOwnCommand:
      event = nlohmann::json{{"kind", "shell"}, {"command", command.text}};
      break;
    case rz::CommandTag::Batch:
      // A message sent with pictures, a plan carried out, or typed and sent at once
      // reaches the worker inside a batch: it is still the person's message.
      for (const rz::SessionCommand& inner : command.batch)
        if ((event = watch_command_event(inner))) break;
      if (!event) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  if (command.from_window) (*event)["origin"] = "window";
  return event;
}

std::optional<rz::CardAnswer> watch_command_answer(const rz::SessionCommand& command) {
  if (command.tag == rz::CommandTag::Answer) return command.answer;
  if (command.tag == rz::CommandTag::Batch)
    for (const rz::SessionCommand& inner : command.batch)
      if (auto answer = watch_command_answer(inner)) return answer;
  return std::nullopt;
}

SessionWatchTee::~SessionWatchTee() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (tap_.joinable()) tap_.join();
}

}  // namespace tovrin::app::code
