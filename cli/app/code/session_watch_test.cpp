// The tee between the worker and the screen: the screen gets every message in
// the order the worker sent it, the page gets the same turn events in the same
// order, a card is on the page before the screen can answer it, and an event
// is on the page by the time the screen has the one after it.
#include "cli/app/code/session_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "cli/tui/watch/watch_hub.hpp"
#include "cli/tui/watch/watch_server.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace rz = tui::rozadu;
using namespace std::chrono_literals;

// What the page has been sent so far, one line each.
std::string page_text(tui::watch::Watch& watch) {
  boost::asio::io_context io;
  std::string out;
  for (const tui::watch::SharedText& text : watch.hub().subscribe(io.get_executor()).opening) out += *text + "\n";
  return out;
}

rz::WorkerEvent turn_of(agent::Event event) { return rz::WorkerEvent{rz::worker_events::Turn{std::move(event)}}; }

// The words the screen's message carries, to tell the messages apart.
std::string words_of(const rz::WorkerEvent& event) {
  if (const auto* turn = std::get_if<rz::worker_events::Turn>(&event)) {
    if (const auto* text = std::get_if<agent::events::Text>(&turn->event)) return text->text;
    if (const auto* note = std::get_if<agent::events::Note>(&turn->event)) return note->message;
  }
  if (const auto* card = std::get_if<rz::worker_events::Card>(&event))
    if (const auto* command = std::get_if<agent::runner::card::Command>(&card->card)) return command->command;
  return "?";
}

TEST(SessionWatchTee, ScreenAndPageSeeTheSameEventsInTheSameOrder) {
  testing::TempDir dir;
  auto [to_tee, from_worker] = rz::queue_new<rz::WorkerEvent>();
  auto [screen_commands, worker_commands] = rz::queue_new<rz::SessionCommand>();
  rz::SessionHandle handle{.commands = std::move(screen_commands), .events = std::move(from_worker)};
  auto watch = std::make_shared<tui::watch::Watch>(dir.path(), "test");
  SessionWatchTee tee(handle, watch);

  const std::string long_answer = "the first answer, long: " + std::string(20000, 'x') + " **bold** end";
  const std::vector<std::string> sent = {long_answer, "a note after it", "run-this-command", "the second answer",
                                         "the last note"};
  ASSERT_TRUE(to_tee.send(turn_of(agent::events::Text{sent[0]})));
  ASSERT_TRUE(to_tee.send(turn_of(agent::events::Note{"info", sent[1]})));
  ASSERT_TRUE(to_tee.send(rz::WorkerEvent{rz::worker_events::Card{agent::runner::card::Command{sent[2], "to look", {}, {}}}}));
  ASSERT_TRUE(to_tee.send(turn_of(agent::events::Text{sent[3]})));
  ASSERT_TRUE(to_tee.send(turn_of(agent::events::Note{"info", sent[4]})));

  std::vector<std::string> screen;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::optional<rz::WorkerEvent> got;
    ASSERT_EQ(handle.events.receive_for(got, 10s), rz::Received::Item) << "message " << i << " never reached the screen";
    screen.push_back(words_of(*got));
    const std::string page = page_text(*watch);
    // What came before this message is on the page already; a card is there before the screen has it.
    for (std::size_t before = 0; before < i; ++before)
      EXPECT_NE(page.find(sent[before].substr(0, 40)), std::string::npos) << sent[before].substr(0, 40) << " not on the page";
    if (i == 2) {
      EXPECT_NE(page.find(sent[2]), std::string::npos) << "the screen had the card before the page";
    }
  }
  EXPECT_EQ(screen, sent);

  // The page's own order is the worker's.
  const std::string page = page_text(*watch);
  std::size_t at = 0;
  for (const std::string& words : sent) {
    const std::size_t found = page.find(words.substr(0, 40), at);
    ASSERT_NE(found, std::string::npos) << words.substr(0, 40) << " missing or out of order on the page";
    at = found;
  }
}

TEST(SessionWatchTee, ThePersonsMessagesAndCommandsAndWhereTheyCameFrom) {
  struct Case {
    rz::CommandTag tag;
    bool from_window;
    std::optional<nlohmann::json> event;
  };
  const std::vector<Case> cases = {
      {rz::CommandTag::Message, false, nlohmann::json{{"kind", "you"}, {"text", "t"}, {"joining", false}}},
      {rz::CommandTag::QueueMessage, false, nlohmann::json{{"kind", "you"}, {"text", "t"}, {"joining", true}}},
      {rz::CommandTag::Message, true,
       nlohmann::json{{"kind", "you"}, {"text", "t"}, {"joining", false}, {"origin", "window"}}},
      {rz::CommandTag::QueueMessage, true,
       nlohmann::json{{"kind", "you"}, {"text", "t"}, {"joining", true}, {"origin", "window"}}},
      {rz::CommandTag::RunOwnCommand, false, nlohmann::json{{"kind", "shell"}, {"command", "t"}}},
      {rz::CommandTag::Undo, true, std::nullopt},
  };
  for (const Case& c : cases) {
    rz::SessionCommand command = rz::SessionCommand::with_text(c.tag, "t");
    command.from_window = c.from_window;
    EXPECT_EQ(watch_command_event(command), c.event) << int(c.tag) << " " << c.from_window;
  }
}

// A message sent with pictures, a plan carried out or a message typed and sent
// at once reach the worker inside a batch; the page still hears the person.
TEST(SessionWatchTee, ThePersonsMessageInsideABatch) {
  auto batch_of = [](std::vector<rz::SessionCommand> inner, bool from_window) {
    rz::SessionCommand batch = rz::SessionCommand::of(rz::CommandTag::Batch);
    batch.batch = std::move(inner);
    batch.from_window = from_window;
    return batch;
  };
  struct Case {
    rz::SessionCommand command;
    std::optional<nlohmann::json> event;
  };
  const std::vector<Case> cases = {
      {batch_of({rz::SessionCommand::of(rz::CommandTag::Attach), rz::SessionCommand::with_text(rz::CommandTag::Message, "look")},
                false),
       nlohmann::json{{"kind", "you"}, {"text", "look"}, {"joining", false}}},
      {batch_of({rz::SessionCommand::with_text(rz::CommandTag::QueueMessage, "now"),
                 rz::SessionCommand::of(rz::CommandTag::SendQueuedNow)},
                true),
       nlohmann::json{{"kind", "you"}, {"text", "now"}, {"joining", true}, {"origin", "window"}}},
      {batch_of({rz::SessionCommand::with_text(rz::CommandTag::AnswerWords, "w"), rz::SessionCommand::of(rz::CommandTag::Answer)},
                false),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(watch_command_event(c.command), c.event) << c.command.batch.size();
}

}  // namespace
}  // namespace tovrin::app::code
