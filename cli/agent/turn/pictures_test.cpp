// Pictures in a step: the pictures message, taking pictures out, the question
// before pictures leave this computer and the pictures phase after a step's calls.
#include "cli/agent/turn/pictures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/agent/loop_test_support.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;
using tools::PictureRule;

tools::Picture picture_of(std::string name, std::size_t bytes, std::uint32_t w = 100, std::uint32_t h = 40) {
  tools::Picture p;
  p.name = std::move(name);
  p.bytes = std::string(bytes, 'x');
  p.media_type = "image/png";
  p.width = w;
  p.height = h;
  return p;
}

// Hands the step loop the pictures the read tool "opened".
class PicturesReadRunner : public ToolCallRunner {
 public:
  std::vector<tools::Picture> opened;
  Task<ToolCallResult> run_tool_call(TurnState&, const ToolCall&, std::string_view, std::uint32_t&,
                                     std::vector<std::string>&, StopSignal, std::uint32_t) override {
    co_return ToolCallResult{"ok", "ok", std::nullopt};
  }
  std::vector<tools::Picture> pictures_read_take() override { return std::exchange(opened, {}); }
};

class StepPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskOptions options;
    options.place = "your server lab";
    task_id = "task-" + std::to_string(++tasks);
    state = std::make_unique<TurnState>(task_id, dir.path(), "stub", options,
                                        [this](Event e) { events.push_back(std::move(e)); });
    state->record_file.emplace(record_file_create(dir.path(), task_id).value());
    state->tool_runner = runner;
    state->workspace.picture_setting = PictureRule::ask_first;
  }

  void answer_with(std::optional<HostAnswer> answer) {
    if (!answer) {
      state->options.ask_callback = nullptr;
      return;
    }
    auto ask = [this, a = *answer](HostQuestion q) -> Task<HostAnswer> {
      asked.push_back(std::move(q));
      co_return a;
    };
    state->options.ask_callback = std::make_shared<const HostAsker>(ask);
  }

  std::pair<PicturesDecision, std::optional<TaskOutcome>> ask(std::vector<tools::Picture> pictures) {
    auto run = [](TurnState* s, std::vector<tools::Picture> p, StopSignal stop)
        -> Task<Result<std::pair<PicturesDecision, std::optional<TaskOutcome>>>> {
      co_return co_await turn_ask_send_pictures(*s, p, stop);
    };
    return runtime->block_on(run(state.get(), std::move(pictures), stop)).value();
  }

  std::optional<TaskOutcome> phase(std::uint32_t step, bool ended) {
    auto run = [](TurnState* s, std::uint32_t n, bool e, StopSignal stop) -> Task<Result<std::optional<TaskOutcome>>> {
      co_return co_await turn_pictures_phase(*s, n, e, stop);
    };
    return runtime->block_on(run(state.get(), step, ended, stop)).value();
  }

  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(dir.path() / (task_id + ".jsonl")).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }
  std::vector<std::string> notes() const { return test::note_texts(events); }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  tovrin::testing::TempDir dir;
  std::vector<Event> events;
  std::vector<HostQuestion> asked;
  std::shared_ptr<PicturesReadRunner> runner = std::make_shared<PicturesReadRunner>();
  StopSignal stop;
  std::unique_ptr<TurnState> state;
  std::string task_id;
  int tasks = 0;
};

TEST(StepPictures, TheMessageHoldsCaptionsPicturesAndTheirEntries) {
  tools::Picture scaled = picture_of("big.jpg", 5, 1568, 1176);
  scaled.media_type = "image/jpeg";
  scaled.scaled = true;
  scaled.unscaled_width = 4032;
  scaled.unscaled_height = 3024;
  const json::Json m = pictures_to_message_parts("  ", {picture_of("a.png", 3), scaled}, 4);
  EXPECT_EQ(m["role"], "user");
  EXPECT_EQ(m["tovrin_part"], "pictures");
  // A blank text gives no part; each picture is its caption and its data address.
  ASSERT_EQ(m["content"].size(), 4u);
  EXPECT_EQ(m["content"][0], (json::Json{{"type", "text"}, {"text", "(Picture 4: a.png, 100\u00d740.)"}}));
  EXPECT_EQ(m["content"][1]["image_url"]["url"], "data:image/png;base64,eHh4");
  EXPECT_EQ(m["content"][2]["text"], "(Picture 5: big.jpg, 1568\u00d71176, scaled down from 4032\u00d73024.)");
  EXPECT_EQ(m["content"][3]["image_url"]["url"], "data:image/jpeg;base64,eHh4eHg=");
  EXPECT_EQ(m["tovrin_pictures"][1], (json::Json{{"number", 5},
                                                 {"name", "big.jpg"},
                                                 {"width", 1568},
                                                 {"height", 1176},
                                                 {"tokens", 1816},
                                                 {"bytes", 5}}));
  EXPECT_EQ(message_pictures_tokens(m), 13u + 1816u);
  const json::Json with_text = pictures_to_message_parts("(What read opened at step 2, as pictures:)", {}, 1);
  EXPECT_EQ(with_text["content"][0]["text"], "(What read opened at step 2, as pictures:)");
}

TEST(StepPictures, TakingPicturesOutLeavesTextAndStopsCountingThem) {
  json::Json m = pictures_to_message_parts(std::nullopt, {picture_of("a.png", 3), picture_of("b.png", 3)}, 1);
  EXPECT_EQ(pictures_take_out_of_message(m, "why"), 2u);
  EXPECT_EQ(m["content"][1], (json::Json{{"type", "text"}, {"text", "(picture 1, a.png, taken out: why)"}}));
  EXPECT_EQ(m["content"][3]["text"], "(picture 2, b.png, taken out: why)");
  EXPECT_EQ(message_pictures_tokens(m), 0u);
  EXPECT_EQ(picture_bytes_in_json(m), 0u);
  // Done once: nothing is left to take out, and a message of plain text has none.
  EXPECT_EQ(pictures_take_out_of_message(m, "why"), 0u);
  json::Json plain{{"role", "user"}, {"content", "hi"}};
  EXPECT_EQ(pictures_take_out_of_message(plain, "why"), 0u);
}

TEST(StepPictures, TheOldestPicturesLeaveUntilTheRestFit) {
  // Two pictures whose data addresses together are just over the limit, or just at it.
  const tools::Picture one = picture_of("one.png", 1'500'000);
  const tools::Picture two = picture_of("two.png", 1'500'000);
  const std::uint64_t each = tools::picture_data_url(one).size();
  TurnMessages messages = {json::Json{{"role", "user"}, {"content", "hi"}},
                           pictures_to_message_parts(std::nullopt, {one}, 1),
                           pictures_to_message_parts(std::nullopt, {two}, 1)};
  EXPECT_TRUE(pictures_drop_oldest_to_fit(messages, 2 * each).empty());  // exactly the limit: all stay
  EXPECT_THAT(pictures_drop_oldest_to_fit(messages, 2 * each - 1), ElementsAre("picture 1 (one.png)"));
  EXPECT_EQ(picture_bytes_in_json(messages[1]), 0u);
  EXPECT_EQ(picture_bytes_in_json(messages[2]), each);
}

TEST_F(StepPicturesTest, WhereTheModelCantReadThemEveryPictureLeavesWithOneNote) {
  state->messages = {pictures_to_message_parts(std::nullopt, {picture_of("a.png", 3), picture_of("b.png", 3)}, 1),
                     pictures_to_message_parts(std::nullopt, {picture_of("c.png", 3)}, 1)};
  state->workspace.picture_setting = PictureRule::text_only;
  pictures_drop_to_fit_engine(*state);
  EXPECT_THAT(notes(), ElementsAre("info: 3 pictures left what the model reads: this model reads text only: /model "
                                   "to switch"));
  pictures_drop_to_fit_engine(*state);  // the step after: nothing more to say
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(StepPicturesTest, TheRuleAndEarlierAnswersDecideWithoutAQuestion) {
  struct Case {
    PictureRule setting;
    bool send_pictures;
    std::optional<std::string> yes_place;
    PicturesDecision decision;
  };
  for (const Case& c : {Case{PictureRule::send, false, std::nullopt, PicturesDecision::send},
                        Case{PictureRule::text_only, true, std::nullopt, PicturesDecision::keep_back},
                        Case{PictureRule::not_public, true, std::nullopt, PicturesDecision::keep_back},
                        Case{PictureRule::ask_first, true, std::nullopt, PicturesDecision::send},
                        Case{PictureRule::ask_first, false, "your server lab", PicturesDecision::send}}) {
    SetUp();
    events.clear();
    answer_with(std::nullopt);
    state->workspace.picture_setting = c.setting;
    state->options.send_pictures = c.send_pictures;
    state->pictures_yes_place = c.yes_place;
    EXPECT_EQ(ask({picture_of("a.png", 3)}).first, c.decision);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(records("question").empty());
  }
  // No pictures: nothing to decide.
  SetUp();
  EXPECT_EQ(ask({}).first, PicturesDecision::send);
}

TEST_F(StepPicturesTest, ThePersonsAnswerDecidesAndAYesIsKeptForThePlace) {
  struct Case {
    std::optional<HostAnswer> answer;
    PicturesDecision decision;
    std::optional<TaskOutcome> outcome;
    std::optional<std::string> yes_place;
    std::optional<std::string> note;
  };
  const std::string nobody =
      "error: send 2 pictures to your server \u00b7 lab: pictures aren't scrubbed: the scrubber takes keys, email "
      "addresses and your name out of text, never out of a picture, so the computer answering sees everything it "
      "shows. Nobody is here to say yes; tovrin code --send-pictures sends them without asking";
  for (const Case& c :
       {Case{HostAnswer{HostAnswer::Kind::Yes}, PicturesDecision::send, std::nullopt, "your server lab", std::nullopt},
        Case{HostAnswer{HostAnswer::Kind::Always}, PicturesDecision::send, std::nullopt, "your server lab",
             std::nullopt},
        Case{HostAnswer{HostAnswer::Kind::No, "not that one"}, PicturesDecision::keep_back, std::nullopt, std::nullopt,
             std::nullopt},
        Case{HostAnswer{HostAnswer::Kind::Stop}, PicturesDecision::end, TaskOutcome::stopped, std::nullopt,
             "info: stopped; the pictures weren't sent"},
        Case{std::nullopt, PicturesDecision::end, TaskOutcome::needs_yes, std::nullopt, nobody}}) {
    SetUp();
    events.clear();
    asked.clear();
    answer_with(c.answer);
    const auto [decision, outcome] = ask({picture_of("a.png", 3, 1024, 768), picture_of("b.png", 3, 10, 10)});
    EXPECT_EQ(decision, c.decision);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(state->pictures_yes_place, c.yes_place);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<events::Question>(events[0]).what, "send 2 pictures to your server \u00b7 lab");
    EXPECT_EQ(records("question").at(0)["what"], "send 2 pictures to your server \u00b7 lab");
    if (c.note) {
      EXPECT_EQ(notes().back(), *c.note);
    }
    if (c.answer) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(std::get<PicturesQuestion>(asked[0]),
                (PicturesQuestion{{"a.png", "b.png"}, "your server \u00b7 lab", 771 + 12}));
    }
  }
  // One picture is named in the question; a yes for another place doesn't cover this one.
  SetUp();
  events.clear();
  answer_with(HostAnswer{HostAnswer::Kind::No});
  state->pictures_yes_place = "your server other";
  (void)ask({picture_of("shot.png", 3)});
  EXPECT_EQ(std::get<events::Question>(events.at(0)).what, "send a picture, shot.png, to your server \u00b7 lab");
}

// The question names the place by its label, as every screen does; the host's
// own words for it come first.
TEST_F(StepPicturesTest, TheQuestionNamesThePlaceByItsLabel) {
  struct Case {
    std::optional<std::string> place;
    std::optional<std::string> host_words;
    std::string label;
  };
  for (const Case& c : {Case{"provider anthropic", std::nullopt, "Anthropic"},
                        Case{"provider somebody", std::nullopt, "somebody"},
                        Case{"grove family", std::nullopt, "private group family"},
                        Case{"your server  lab ", std::nullopt, "your server \u00b7 lab"},
                        Case{std::nullopt, std::nullopt, "the computer answering"},
                        Case{"grove family", "the family's computers", "the family's computers"}}) {
    SetUp();
    events.clear();
    answer_with(HostAnswer{HostAnswer::Kind::No});
    state->options.place = c.place;
    state->options.place_words = c.host_words;
    (void)ask({picture_of("shot.png", 3)});
    EXPECT_EQ(std::get<events::Question>(events.at(0)).what, "send a picture, shot.png, to " + c.label)
        << c.place.value_or("(none)");
  }
}

TEST_F(StepPicturesTest, TheStopEndsTheWaitForTheAnswer) {
  StopSignal stopping = stop;
  auto never = [stopping](HostQuestion) mutable -> Task<HostAnswer> {
    stopping.request();
    (void)co_await sleep_for(std::chrono::seconds(60));
    co_return HostAnswer{HostAnswer::Kind::Yes};
  };
  state->options.ask_callback = std::make_shared<const HostAsker>(never);
  const auto [decision, outcome] = ask({picture_of("a.png", 3)});
  EXPECT_EQ(decision, PicturesDecision::end);
  EXPECT_EQ(outcome, TaskOutcome::stopped);
  EXPECT_EQ(notes().back(), "info: stopped; the pictures weren't sent");
  EXPECT_EQ(state->pictures_yes_place, std::nullopt);
}

TEST_F(StepPicturesTest, ThePhaseSendsTheStepsPicturesOrSaysTheyWerentSent) {
  state->options.send_pictures = true;
  runner->opened = {picture_of("a.png", 3), picture_of("b.png", 3, 10, 10)};
  EXPECT_EQ(phase(3, false), std::nullopt);
  ASSERT_EQ(state->messages.size(), 1u);
  const json::Json& sent = state->messages[0];
  EXPECT_EQ(sent["tovrin_step"], 3);
  EXPECT_EQ(sent["content"][0]["text"], "(What read opened at step 3, as pictures:)");
  EXPECT_EQ(sent["content"].size(), 5u);
  EXPECT_EQ(records("pictures").at(0),
            (json::Json{{"record", "pictures"}, {"at_ms", records("pictures").at(0)["at_ms"]}, {"by", "read"},
                        {"step", 3}, {"count", 2}, {"tokens", 13 + 12}}));
  // The queue is empty now: the next step sends nothing.
  EXPECT_EQ(phase(4, false), std::nullopt);
  EXPECT_EQ(state->messages.size(), 1u);

  // The person says no: the model is told, naming every picture of the step.
  state->options.send_pictures = false;
  answer_with(HostAnswer{HostAnswer::Kind::No});
  runner->opened = {picture_of("c.png", 3), picture_of("d.png", 3)};
  EXPECT_EQ(phase(5, false), std::nullopt);
  EXPECT_EQ(state->messages.back(),
            (json::Json{{"role", "user"},
                        {"content", "(The person didn't send c.png, d.png to the computer answering, since pictures "
                                    "aren't scrubbed. Carry on without looking at it.)"},
                        {"tovrin_part", "pictures-not-sent"},
                        {"tovrin_step", 5},
                        {"tovrin_label", "pictures not sent: c.png, d.png"}}));

  // A call ended the task in the same step: no question, no message, and the queue is emptied.
  events.clear();
  runner->opened = {picture_of("e.png", 3)};
  const std::size_t before = state->messages.size();
  EXPECT_EQ(phase(6, true), std::nullopt);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state->messages.size(), before);
  EXPECT_TRUE(runner->opened.empty());
}

TEST_F(StepPicturesTest, ThePersonsPicturesGoAsOneMessageAndARecordOrNotAtAll) {
  turn_push_pictures(*state, {});
  EXPECT_TRUE(state->messages.empty());
  EXPECT_TRUE(records("pictures").empty());

  turn_push_pictures(*state, {picture_of("a.png", 3), picture_of("b.png", 3, 10, 10)});
  ASSERT_EQ(state->messages.size(), 1u);
  EXPECT_EQ(state->messages[0], pictures_to_message_parts(std::nullopt, {picture_of("a.png", 3),
                                                                        picture_of("b.png", 3, 10, 10)}, 1));
  const std::vector<json::Json> pictures = records("pictures");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]["by"], "you");
  EXPECT_EQ(pictures[0]["count"], 2);
  EXPECT_EQ(pictures[0]["tokens"], 13 + 12);
}

}  // namespace
}  // namespace tovrin::agent
