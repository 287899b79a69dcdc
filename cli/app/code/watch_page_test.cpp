// The watch page's messages of the worker's: the context's shares, what a
// question asks, the status, the step's parts handed over with its end and
// dropped by idle, the time of every message, and the kinds the page is never told.
#include "cli/app/code/watch_page.hpp"

#include <gtest/gtest.h>

#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::code {
namespace {

namespace rz = tui::rozadu;
namespace we = rz::worker_events;
namespace card = agent::runner::card;
using nlohmann::json;

rz::WorkerEvent page_turn_of(agent::Event event) { return we::Turn{std::move(event)}; }
rz::WorkerEvent page_piece_of(rz::StreamPiece::Kind kind, std::string text, std::uint32_t index = 0) {
  rz::StreamPiece piece;
  piece.kind = kind;
  piece.text = std::move(text);
  piece.index = index;
  if (kind == rz::StreamPiece::Kind::Call) piece.tool = "write";
  return we::Stream{std::move(piece)};
}

TEST(WatchPage, AContextRecordCarriesItsSharesAndACountOfItsParts) {
  const agent::events::Context context{3, 1000, 60,
                                       {{"result", "a.txt", 10, std::nullopt, std::nullopt},
                                        {"map", "the map", 20, std::nullopt, std::nullopt},
                                        {"reply", "said", 30, std::nullopt, std::nullopt}}};
  const json message = *watch_page_message(page_turn_of(context));
  EXPECT_EQ(message["kind"], "event");
  EXPECT_EQ(message["event"]["shares"], (json{{"read", 10}, {"instructions", 20}, {"talk", 30}}));
  EXPECT_EQ(message["event"]["parts"], 3);
  EXPECT_EQ(message["event"]["total"], 60);

  // Kinds are compared exactly; a missing kind, another type or bad tokens count as the talk or nothing.
  const json parts = json::array({json{{"kind", "Result"}, {"tokens", 4}}, json{{"tokens", 5}},
                                  json{{"kind", 7}, {"tokens", 6}}, json{{"kind", "attached"}, {"tokens", -2}},
                                  json{{"kind", "tools"}, {"tokens", "9"}}, json{{"kind", "instructions"}, {"tokens", 1}}, 3});
  EXPECT_EQ(context_shares(parts), (json{{"read", 0}, {"instructions", 1}, {"talk", 15}}));
  EXPECT_EQ(context_shares(json::object()), (json{{"read", 0}, {"instructions", 0}, {"talk", 0}}));
}

TEST(WatchPage, ATasksStartNamesItsModelInShort) {
  agent::events::TaskStarted started;
  started.model = "anthropic/claude-sonnet-4-5-20250929";
  const json message = *watch_page_message(page_turn_of(started));
  EXPECT_EQ(message["event"]["model_words"], short_model_name(started.model));
  EXPECT_EQ(message["event"]["model"], started.model);
}

TEST(WatchPage, AQuestionSaysWhatTheCardAsks) {
  const struct {
    agent::runner::CallCard card;
    std::string what;
  } cases[] = {
      {card::Change{"edit", "src/a.rs", false, "", {}, {}, {}}, "edit src/a.rs"},
      {card::Command{"cargo test", "", {}, {}}, "run cargo test"},
      {card::Model{"Which one?", {}}, "Which one?"},
      {card::Budget{1, 2, 3}, "the budget is reached"},
      {card::Reach{".env", "", {}, ""}, "read .env"},
      {card::Mcp{"files", "list", "{}", "", "", true, {}}, "files's list"},
      {card::Outside{"npm install", {}, false, {}, "", {}, {}, {}, {}, {}}, "run npm install outside the sandbox"},
      {card::Commit{"Tidy the parser", {}, {}, {}, {}, {}}, "commit \"Tidy the parser\""},
      {card::CantUndo{"rm -rf out", {}, {}, ""}, "run rm -rf out, which undo can't take back"},
      {card::Verify{"a skill", "", ""}, "a question"},
      {card::Pictures{2, "public network", 10}, "send pictures to public network"},
      {card::Fetch{"https://example.com/", "example.com", "", true, {}}, "read https://example.com/"},
  };
  for (const auto& c : cases) {
    const json message = *watch_page_message(we::Card{c.card});
    EXPECT_EQ(message, (json{{"kind", "question"}, {"what", c.what}})) << c.what;
  }
  // A card wrapped twice speaks of the one inside.
  auto inner = std::make_shared<const card::Hooked>(card::Hooked{"a hook said", card::Command{"make", "", {}, {}}});
  auto outer = std::make_shared<const card::Hooked>(card::Hooked{"another", agent::runner::CallCard{inner}});
  EXPECT_EQ(watch_question_what(outer), "run make");
}

TEST(WatchPage, TheStatusNoticesTheModelInUseAndIdle) {
  rz::StatusFacts facts;
  facts.thinking = "high";
  facts.budget = 5'000'000;
  facts.spent = 1'250;
  facts.window = 32'768;
  facts.next_request = 900;
  facts.mode = 1;
  EXPECT_EQ(*watch_page_message(we::Settings{facts}),
            (json{{"kind", "status"}, {"mode", "ask"}, {"effort", "high"}, {"budget_micro_credits", 5'000'000},
                  {"spent_micro_credits", 1'250}, {"window", 32'768}, {"prompt", 900}}));
  facts.mode = 0;
  EXPECT_EQ((*watch_page_message(we::Settings{facts}))["mode"], "plan");
  EXPECT_EQ(*watch_page_message(we::Note{"no such file", true}),
            (json{{"kind", "said"}, {"text", "no such file"}, {"error", true}}));
  we::Switched switched;
  switched.model = "anthropic/claude-sonnet-4-5-20250929";
  switched.place_label = "Dozovo";
  EXPECT_EQ(*watch_page_message(switched),
            (json{{"kind", "using"}, {"model", short_model_name(switched.model)}, {"place", "public network"}}));
  EXPECT_EQ(watch_using_message("m1", "your server lab"),
            (json{{"kind", "using"}, {"model", "m1"}, {"place", "your server"}}));
  EXPECT_EQ(*watch_page_message(we::TurnClosed{}), (json{{"kind", "idle"}}));
  EXPECT_EQ(*watch_page_message(page_piece_of(rz::StreamPiece::Kind::Thinking, "hmm")),
            (json{{"kind", "partial"}, {"part", "thinking"}, {"piece", "hmm"}}));
  EXPECT_FALSE(watch_page_message(page_piece_of(rz::StreamPiece::Kind::Retry, "again")));
  EXPECT_FALSE(watch_page_message(page_piece_of(rz::StreamPiece::Kind::Reply, "")));
  EXPECT_FALSE(watch_page_message(page_piece_of(rz::StreamPiece::Kind::Call, R"({"path")")));
}

TEST(WatchPage, AStepsPartsGoWithItsEndAndEveryMessageHasItsTime) {
  WatchPageState state;
  auto events = [&](const rz::WorkerEvent& e, std::uint64_t now) { return watch_page_events(state, e, now); };
  EXPECT_FALSE(events(page_turn_of(agent::events::StepStarted{1, 0}), 5)->contains("phases"));
  // A step that streamed nothing ends without parts.
  EXPECT_FALSE((*events(page_turn_of(agent::events::StepDone{}), 8))["event"].contains("phases"));

  ASSERT_TRUE(events(page_turn_of(agent::events::StepStarted{2, 0}), 9));
  const json thinking = *events(page_piece_of(rz::StreamPiece::Kind::Thinking, "so"), 10);
  EXPECT_EQ(thinking["at"], 10);
  EXPECT_EQ((*events(page_piece_of(rz::StreamPiece::Kind::Thinking, " then"), 18))["piece"], " then");
  EXPECT_EQ((*events(page_piece_of(rz::StreamPiece::Kind::Reply, "Done"), 25))["part"], "text");
  const json call = *events(page_piece_of(rz::StreamPiece::Kind::Call, R"({"path":"a.py","content":"x = 1\n)"), 30);
  EXPECT_EQ(call["part"], "call");
  EXPECT_EQ(call["at"], 30);
  const json done = *events(page_turn_of(agent::events::StepDone{}), 40);
  EXPECT_EQ(done["at"], 40);
  EXPECT_EQ(done["event"]["phases"],
            json::array({json{{"from", 10}, {"to", 25}, {"part", "thinking"}},
                         json{{"from", 25}, {"to", 30}, {"part", "answer"}},
                         json{{"from", 30}, {"to", 40}, {"part", "call"}, {"path", "a.py"}, {"tool", "write"}}}));

  // Idle after an unfinished step: the next step's end has no parts of it.
  ASSERT_TRUE(events(page_turn_of(agent::events::StepStarted{3, 0}), 50));
  ASSERT_TRUE(events(page_piece_of(rz::StreamPiece::Kind::Reply, "half"), 55));
  EXPECT_EQ(*events(we::TurnClosed{}, 60), (json{{"kind", "idle"}, {"at", 60}}));
  EXPECT_FALSE((*events(page_turn_of(agent::events::StepDone{}), 70))["event"].contains("phases"));
}

TEST(WatchPage, KindsThePageIsNotToldGiveNothingAndLeaveTheStepAlone) {
  WatchPageState state;
  ASSERT_TRUE(watch_page_events(state, page_turn_of(agent::events::StepStarted{1, 0}), 1));
  ASSERT_TRUE(watch_page_events(state, page_piece_of(rz::StreamPiece::Kind::Reply, "a"), 2));
  EXPECT_FALSE(watch_page_events(state, we::QueueJoined{3}, 3));
  EXPECT_FALSE(watch_page_events(state, we::PlaceFacts{}, 4));
  EXPECT_FALSE(watch_page_events(state, we::TaskOpened{"name", "id"}, 5));
  EXPECT_FALSE(watch_page_events(state, page_piece_of(rz::StreamPiece::Kind::Retry, "again"), 6));
  EXPECT_FALSE(watch_page_events(state, page_piece_of(rz::StreamPiece::Kind::Thinking, ""), 7));
  const json done = *watch_page_events(state, page_turn_of(agent::events::StepDone{}), 9);
  EXPECT_EQ(done["event"]["phases"], json::array({json{{"from", 2}, {"to", 9}, {"part", "answer"}}}));
}

TEST(WatchPage, AnswersTextsAndEditsComeWithTheirHtml) {
  WatchPageState state;
  const json text = *watch_page_events(state, page_turn_of(agent::events::Text{"**bold** <script>x()</script>"}), 1);
  const std::string html = text["html"];
  EXPECT_NE(html.find("<strong>bold</strong>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  agent::events::Edit edit;
  edit.path = "notes.txt";
  edit.lines = {agent::EditLine{'+', 1, "a<b"}};
  const json edited = *watch_page_events(state, page_turn_of(edit), 2);
  EXPECT_TRUE(edited["lang"].is_null());
  EXPECT_EQ(edited["highlighted"], json::array({"a&lt;b"}));
  // Without the state's folder no edit is coloured: the message alone leaves it bare.
  EXPECT_FALSE(watch_page_message(page_turn_of(edit))->contains("highlighted"));
}

}  // namespace
}  // namespace tovrin::app::code
