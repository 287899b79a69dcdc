// The status facts the worker sends the screen for a task.
#include "cli/session/worker/task_words.hpp"
#include "cli/session/worker/worker_state.hpp"
#include "cli/session/worker/attempts_commands.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

TEST(StatusFacts, ThinkingIsTheWordTheNextStepAsksForInEachMode) {
  struct Case {
    agent::TaskMode mode;
    std::string effort;  // the task's word: the profile's unless the person chose one
    std::optional<std::string> chosen;  // /thinking in the session
    std::string shown;
  };
  const Case cases[] = {
      {agent::TaskMode::ask, "medium", std::nullopt, "medium"},
      {agent::TaskMode::plan, "medium", std::nullopt, "high"},
      {agent::TaskMode::plan, "low", std::nullopt, "low"},
      {agent::TaskMode::plan, "medium", "high", "high"},
      {agent::TaskMode::ask, "medium", "high", "high"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
    task.options.mode = c.mode;
    task.effort = c.effort;
    task.effort_override = c.chosen;
    const StatusFacts facts = session_status_facts(task);
    EXPECT_EQ(facts.thinking, c.shown);
    EXPECT_EQ(facts.mode, static_cast<std::uint8_t>(c.mode));
  }
}

// The pictures event warns once for each place where pictures would go
// elsewhere, unless the person let them go without a question.
TEST(PicturesEvent, WarnsOncePerPlaceUnlessPicturesMayGo) {
  struct Case {
    const char* name;
    tools::PictureRule rule;
    bool send_pictures;
    std::vector<std::optional<std::string>> places;  // the task's place at each send
    std::vector<bool> warns;
  } cases[] = {
      {"elsewhere, twice at one place", tools::PictureRule::ask_first, false,
       {std::string("grove home"), std::string("grove home")}, {true, false}},
      {"elsewhere, then another place", tools::PictureRule::ask_first, false,
       {std::string("grove home"), std::string("your server lab")}, {true, true}},
      {"pictures may go", tools::PictureRule::ask_first, true, {std::string("grove home")}, {false}},
      {"this computer", tools::PictureRule::send, false, {std::string("this computer")}, {false}},
      {"text only", tools::PictureRule::text_only, false, {std::string("grove home")}, {false}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    WorkerState w;
    auto [sender, receiver] = queue_new<WorkerEvent>();
    w.events = sender;
    agent::TaskOptions options;
    options.send_pictures = c.send_pictures;
    w.task.emplace("t", dir.path(), "m", options, nullptr);
    w.task->workspace.picture_setting = c.rule;
    for (std::size_t i = 0; i < c.places.size(); ++i) {
      w.task->options.place = c.places[i];
      worker_pictures_send(w);
      std::optional<WorkerEvent> got;
      ASSERT_EQ(receiver.try_receive(got), Received::Item) << c.name;
      const auto* sent = std::get_if<worker_events::Abilities>(&*got);
      ASSERT_NE(sent, nullptr) << c.name;
      EXPECT_EQ(sent->warn, c.warns[i]) << c.name << " at send " << i;
    }
  }
}

// The cache view reads the last five steps; only those that told a cached
// figure count, each cached at most its input.
TEST(CacheView, TheLastFiveStepsThatToldACachedFigure) {
  testing::TempDir dir;
  agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> steps;
    std::uint64_t input, cached;
    std::uint32_t looked, counted;
  } cases[] = {
      {"no steps", {}, 0, 0, 0, 0},
      {"three steps, two with a figure", {{1000, 800}, {500, 900}, {700, std::nullopt}}, 1500, 1300, 3, 2},
      {"only the last five", {{9000, 9000}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, 5, 5, 5, 5},
  };
  for (const Case& c : cases) {
    task.recent_steps.assign(c.steps.begin(), c.steps.end());
    const worker_events::TaskCounts view = cache_use_view(task);
    EXPECT_EQ(view.input, c.input) << c.name;
    EXPECT_EQ(view.cached, c.cached) << c.name;
    EXPECT_EQ(view.looked, c.looked) << c.name;
    EXPECT_EQ(view.counted, c.counted) << c.name;
  }
}

// The picked-up line and a fork both name a task without a name of its own by
// the first paragraph of the person's first message.
TEST(TaskName, AnUnnamedTaskIsNamedByItsFirstMessagesFirstParagraph) {
  struct Case {
    std::optional<std::string> name;
    std::optional<json::Json> first;  // the content of the person's first message
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, json::Json("fix the parser\n\nit drops the last line"), "fix the parser"},
      {std::nullopt, json::Json("one paragraph\nwith two lines"), "one paragraph\nwith two lines"},
      {"named", json::Json("fix the parser"), "named"},
      {std::nullopt, std::nullopt, ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
    task.task_name = c.name;
    if (c.first) task.yours.push_back(json::Json{{"role", "user"}, {"content", *c.first}});
    task.steps = 2;
    EXPECT_EQ(picked_up_words(task, nullptr), "picked up \u201c" + c.shown + "\u201d: 2 steps so far, on m");
    EXPECT_EQ(attempts_forked_from_name(task), c.shown);
  }
}

// The last exchanges of a picked-up task come from its record as it stands on
// disk: a line whose members have other types is passed over, never a throw.
TEST(LastExchanges, TheLastThreeFromTheRecordWhateverItsLinesHold) {
  using json::Json;
  auto msg = [](Json content, Json pieces = nullptr) {
    Json message{{"role", "user"}, {"content", std::move(content)}};
    if (!pieces.is_null()) message["tovrin_pieces"] = std::move(pieces);
    return Json{{"record", "msg"}, {"yours", true}, {"message", std::move(message)}};
  };
  auto reply = [](Json text) { return Json{{"record", "reply"}, {"text", std::move(text)}}; };
  using Exchanges = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<Json> lines;
    Exchanges shown;
  };
  const std::vector<Case> cases = {
      {"five exchanges keep the last three",
       {msg("one"), reply("r1"), msg("two"), reply("r2"), msg("three"), reply("r3"), msg("four"), reply("r4"),
        msg("five"), reply(" r5 ")},
       {{"three", "r3"}, {"four", "r4"}, {"five", "r5"}}},
      {"no yours piece: the first paragraph alone",
       {msg("look at this\n\nattached file text"), reply("seen")},
       {{"look at this", "seen"}}},
      {"the yours piece marks the words",
       {msg("[file]\nfix it", Json::array({Json{{"kind", "file"}}, Json{{"kind", "yours"}, {"at", 7}, {"bytes", 6}}}))},
       {{"fix it", ""}}},
      {"a reply before any message is dropped, a later one replaces",
       {reply("early"), msg("ask"), reply("first"), reply("second"), reply("   ")},
       {{"ask", "second"}}},
      {"members of other types",
       {Json{{"record", 5}, {"yours", true}},
        Json{{"record", "msg"}, {"yours", "yes"}, {"message", Json{{"content", "not the person's"}}}},
        Json{{"record", "msg"}, {"yours", true}, {"message", "text"}},
        msg("kept", Json::array({Json{{"kind", 3}}, Json{{"kind", "yours"}, {"at", "0"}, {"bytes", 4}}})),
        Json{{"record", "reply"}, {"text", 7}}, Json::array({1, 2}), Json("line")},
       {{"kept", ""}}},
  };
  for (const Case& c : cases) {
    Exchanges got;
    EXPECT_NO_THROW(got = task_last_exchanges(c.lines)) << c.name;
    EXPECT_EQ(got, c.shown) << c.name;
  }
}


// The call a reopened task waits on is told in the person's words, with what
// came from outside made safe for the screen.
TEST(OpenedTaskNotices, TheWaitingCallInThePersonsWords) {
  testing::TempDir dir;
  agent::TurnState task{"t", dir.path(), "m", agent::TaskOptions{}, nullptr};
  agent::WaitingState waiting;
  waiting.tool = "run";
  waiting.what = "let the rozadu run make\x1b[31m once outside the sandbox";
  task.wait.calls = waiting;
  auto [sender, receiver] = queue_new<WorkerEvent>();
  opened_task_notices(task, std::nullopt, sender);
  std::optional<WorkerEvent> got;
  ASSERT_EQ(receiver.try_receive(got), Received::Item);
  const auto* note = std::get_if<worker_events::Note>(&*got);
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->is_error);
  EXPECT_EQ(note->text.find("rozadu"), std::string::npos) << note->text;
  EXPECT_EQ(note->text.find('\x1b'), std::string::npos) << note->text;
  EXPECT_TRUE(note->text.starts_with("it waits for your answer: let tovrin code run make")) << note->text;
}
}  // namespace
}  // namespace tovrin::tui::rozadu
