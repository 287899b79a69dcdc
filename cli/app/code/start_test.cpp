// The start's option words, place labels and the first run's pure helpers.
#include "cli/app/code/start.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "cli/agent/profile.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/first_run.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/resume.hpp"
#include "cli/app/code/run.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;

TEST(StartOptions, WordsAsTyped) {
  EXPECT_EQ(mode_parse("ask-first"), Mode::ask);
  EXPECT_EQ(mode_parse("plan"), Mode::plan);
  EXPECT_EQ(mode_parse("Plan").error().text(), "--mode is plan, ask or go");
  EXPECT_EQ(edit_format_parse(std::string("apply_patch")), EditFormat::patch);
  EXPECT_EQ(edit_format_parse(std::nullopt), EditFormat::not_given);
  EXPECT_EQ(helpers_parse(std::string("off")), Helpers::off);
  EXPECT_EQ(think_parse(std::string("high")).value(), "high");
}

TEST(StartOptions, HintForTheCommandLine) {
  EXPECT_EQ(first_run_hint_text("big doesn't fit, or choose a smaller model: /model lists them"),
            "big doesn't fit, or start on another: tovrin code --model NAME, or --public for the tovrin network");
  EXPECT_EQ(first_run_hint_text("nothing to change"), "nothing to change");
}

// The person's summary point reaches the task the session opens: its turns
// summarise at that share of what a step may read, not at the built-in point.
TEST(StartOptions, ThePersonsSummaryPointIsTheTasks) {
  for (const std::optional<std::uint8_t> point : {std::optional<std::uint8_t>(50), std::optional<std::uint8_t>()}) {
    CodeStart start;
    start.options.home = "/nonexistent-home";
    start.options.summary_point = point;
    agent::TurnState state("t", "/tmp", "m", code_task_options(start), nullptr);
    state.window = 131'072;
    state.answer_tokens = 8'192;
    EXPECT_EQ(agent::turn_context_budget(state).compact_point, point ? 61'440u : 64'000u);
  }
}

TEST(PlaceWords, LabelsReadBackAndWords) {
  const std::vector<std::pair<Place, std::string>> cases = {
      {{Place::Kind::PublicNetwork, ""}, "Dozovo"},
      {{Place::Kind::PrivateGroup, "home"}, "grove home"},
      {{Place::Kind::ThisComputer, ""}, "this computer"},
      {{Place::Kind::YourServer, "lab"}, "your server lab"},
      {{Place::Kind::ProviderApi, "openai"}, "provider openai"}};
  for (const auto& [place, label] : cases) {
    EXPECT_EQ(place_label_of(place), label);
    EXPECT_EQ(place_parse_label(label), place);
  }
  EXPECT_EQ(place_parse_label("your server "), std::nullopt);
  EXPECT_EQ(place_description({Place::Kind::YourServer, "lab"}), "on your server · lab");
  EXPECT_EQ(place_description({Place::Kind::PrivateGroup, "home"}), "in private group home");
  EXPECT_EQ(place_description({Place::Kind::ProviderApi, "anthropic"}), "on Anthropic");
  EXPECT_EQ(place_line_label({Place::Kind::YourServer, "127.0.0.1:8"}), "your server 127.0.0.1:8");
  EXPECT_TRUE(place_kind_equal(std::nullopt, {Place::Kind::PublicNetwork, ""}));
  EXPECT_FALSE(place_kind_equal(Place{Place::Kind::YourServer, "a"}, {Place::Kind::YourServer, "b"}));
}

TEST(FirstRun, WhichOfferAnAnswerTakes) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"2", 1}, {"+2", 1}, {"-2", 0}, {"2x", 0}, {"0", 0}, {"9", 0}, {"", 0}, {"99999999999999999999999", 0},
      // Only the number counts, not how many digits write it.
      {"0000000000000000000002", 1}, {"+0000000000000000000000002", 1}};
  for (const auto& [answer, index] : cases) EXPECT_EQ(offer_index(answer, 2), index) << answer;
}

TEST(FirstRun, SavedPlaceRoundTripsAndIgnoresBrokenFiles) {
  testing::TempDir dir;
  EXPECT_EQ(saved_place_read(dir.path()), std::nullopt);
  saved_place_write(dir.path(), {"provider openai", "gpt-x"});
  EXPECT_EQ(testing::read_file(saved_place_path(dir.path())),
            "{\n  \"place\": \"provider openai\",\n  \"model\": \"gpt-x\"\n}\n");
  EXPECT_EQ(saved_place_read(dir.path())->model, "gpt-x");
  dir.write("code/place.json", R"({"place": "provider openai"})");
  EXPECT_EQ(saved_place_read(dir.path()), std::nullopt);
  // Other keys are passed over, even given twice; a repeated model reads as nothing.
  dir.write("code/place.json", R"({"place": "provider openai", "model": "gpt-y", "seen": 1, "seen": {"a": 1, "a": 2}})");
  ASSERT_TRUE(saved_place_read(dir.path()));
  EXPECT_EQ(saved_place_read(dir.path())->model, "gpt-y");
  dir.write("code/place.json", R"({"place": "provider openai", "model": "gpt-y", "model": "gpt-z"})");
  EXPECT_EQ(saved_place_read(dir.path()), std::nullopt);
}

// A kept task whose record names no place, taken up with options that name
// none either, moves to the session's model in the public network.
TEST(ResumedTask, NoPlaceInTheRecordOrTheSessionIsThePublicNetwork) {
  tovrin::testing::TempDir dir;
  const fs::path project = dir.path() / "p";
  fs::create_directories(project);
  const std::string task = json::Json{{"record", "task"}, {"at_ms", 1}, {"folder", project.string()}, {"model", "old-model"}}.dump();
  const fs::path record = dir.write("kept.jsonl", task + "\n");
  agent::TaskOptions options;
  options.place.reset();
  auto opened = turn_open_for_session(record, "new-model", std::move(options), [](agent::Event) {});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->model, "new-model");
  EXPECT_EQ(opened->options.place, std::optional<std::string>("Dozovo"));
  EXPECT_TRUE(opened->options.on_public_network);
}

// A kept task moves when its model or place differs from the session's; a
// record that names no place differs from a session that names one, and the
// move's record line says where the task runs from then on.
TEST(ResumedTask, ATaskMovesWhereTheSessionRunsWhenItsRecordNamesNoPlace) {
  const struct {
    std::optional<std::string> recorded, session;
    std::optional<std::string> moved_to;  // none: the task stays as its record has it
  } cases[] = {
      {std::nullopt, "your server lab", "your server lab"},
      {"your server lab", "your server lab", std::nullopt},
      {"your server lab", "your server other", "your server other"},
      {"your server lab", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded.value_or("(none)") + " -> " + c.session.value_or("(none)"));
    tovrin::testing::TempDir dir;
    const fs::path project = dir.path() / "p";
    fs::create_directories(project);
    json::Json task{{"record", "task"}, {"at_ms", 1}, {"folder", project.string()}, {"model", "lab-model"}};
    if (c.recorded) task["place"] = *c.recorded;
    const fs::path record = dir.write("kept.jsonl", task.dump() + "\n");
    agent::TaskOptions options;
    options.place = c.session;
    options.records_folder = dir.path();
    auto opened = turn_open_for_session(record, "lab-model", std::move(options), [](agent::Event) {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->options.place, c.moved_to ? c.moved_to : c.recorded ? c.recorded : c.session);
    auto lines = agent::read_file_lines(record, nullptr);
    ASSERT_TRUE(lines.has_value()) << lines.error().text();
    std::vector<json::Json> switches;
    for (const json::Json& l : *lines)
      if (l.value("record", "") == "switch") switches.push_back(l);
    if (!c.moved_to) {
      EXPECT_TRUE(switches.empty()) << switches.front().dump();
      continue;
    }
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0]["from"]["place"], c.recorded ? json::Json(*c.recorded) : json::Json());
    // Picked up again, the task is found where it ran last.
    const auto last = agent::record_model_place(*lines);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->place, c.moved_to);
  }
}

// A kept task whose record names no model says nothing of where it last ran:
// it goes on with the session's model and place as its own, with the model's
// profile, and no switch is written.
TEST(ResumedTask, ARecordThatNamesNoModelTakesTheSessionsWithoutASwitch) {
  const struct {
    std::optional<std::string> recorded_place, session;
  } cases[] = {
      {std::nullopt, "your server lab"},
      {"your server other", "your server lab"},
      {std::nullopt, std::nullopt},
  };
  const std::string model = "gpt-oss-20b";
  const agent::ModelPromptProfile profile = agent::model_prompt_profile(model, std::nullopt);
  ASSERT_NE(profile, agent::model_prompt_profile("", std::nullopt)) << "the model must change the profile";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded_place.value_or("(none)") + " -> " + c.session.value_or("(none)"));
    tovrin::testing::TempDir dir;
    const fs::path project = dir.path() / "p";
    fs::create_directories(project);
    json::Json task{{"record", "task"}, {"at_ms", 1}, {"folder", project.string()}};
    if (c.recorded_place) task["place"] = *c.recorded_place;
    const fs::path record = dir.write("kept.jsonl", task.dump() + "\n");
    agent::TaskOptions options;
    options.place = c.session;
    options.records_folder = dir.path();
    auto opened = turn_open_for_session(record, model, std::move(options), [](agent::Event) {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->model, model);
    EXPECT_EQ(opened->options.place, c.session);
    EXPECT_EQ(opened->profile, profile);
    EXPECT_EQ(opened->window, profile.window);
    auto lines = agent::read_file_lines(record, nullptr);
    ASSERT_TRUE(lines.has_value()) << lines.error().text();
    for (const json::Json& l : *lines) EXPECT_NE(l.value("record", ""), "switch") << l.dump();
  }
}

// A kept task that names no family, taken up on the same model and place,
// takes the session's family and the prompt profile that goes with it.
TEST(ResumedTask, ATaskWithoutAFamilyTakesTheSessionsAndItsProfile) {
  tovrin::testing::TempDir dir;
  const fs::path project = dir.path() / "p";
  fs::create_directories(project);
  const std::string task = json::Json{{"record", "task"}, {"at_ms", 1}, {"folder", project.string()},
                                      {"model", "lab-model"}, {"place", "your server lab"}}
                               .dump();
  const fs::path record = dir.write("kept.jsonl", task + "\n");
  const agent::ModelPromptProfile plain = agent::model_prompt_profile("lab-model", std::nullopt);
  const agent::ModelPromptProfile qwen = agent::model_prompt_profile("lab-model", "qwen3");
  ASSERT_NE(plain, qwen) << "the family must change the profile for this test to show anything";
  agent::TaskOptions options;
  options.place = "your server lab";
  options.family = "qwen3";
  auto opened = turn_open_for_session(record, "lab-model", std::move(options), [](agent::Event) {});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->model, "lab-model");
  EXPECT_EQ(opened->options.family, std::optional<std::string>("qwen3"));
  EXPECT_EQ(opened->profile, qwen);
  EXPECT_EQ(opened->window, qwen.window);
}

}  // namespace
}  // namespace tovrin::app::code
