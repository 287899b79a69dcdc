// Reading a plan's steps, moving their states from plan calls, and the plan
// file a done plan-mode turn proposes.
#include "cli/agent/turn/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/agent/loop_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using State = PlanStepState;

TEST(PlanText, StepsComeFromTheTopLevelListOfOneKind) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> steps;
  };
  std::string long_list;
  for (int i = 1; i <= 25; ++i) long_list += "- step " + std::to_string(i) + "\n";
  std::vector<std::string> first_twenty;
  for (int i = 1; i <= 20; ++i) first_twenty.push_back("step " + std::to_string(i));
  const std::vector<Case> cases = {
      {"one number, three bullets", "1. intro\n- a\n- b\n- c\n", {"a", "b", "c"}},
      {"two numbers win", "1. one\n- a\n2) two\n- b\n* c\n", {"one", "two"}},
      {"two digits, not three", "10. Run the tests\n100. Run the tests\n1.Run\n-item\n11) last\n",
       {"Run the tests", "last"}},
      {"step prefix", "Step 3: add the parser\nstep 4. wire it\n3: not a step\n", {"add the parser", "wire it"}},
      {"sub-points are not steps", "- top\n  - sub\n- second\r\n", {"top", "second"}},
      {"the same indent throughout", "   - a\n   - b\n", {"a", "b"}},
      {"code fences", "- a\n```\n- in code\n~~~\n- b\n", {"a", "b"}},
      {"bold marks", "- **first** part\n- __second__\n- ****\n", {"first part", "second"}},
      {"bullet character", "\u2022 one\n\u2022 two\n", {"one", "two"}},
      {"at most twenty", long_list, first_twenty},
      {"no list", "just words\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_steps_from_text(c.text), c.steps) << c.name;
}

TEST(PlanText, APlanHasTwoListLinesOutsideFences) {
  EXPECT_TRUE(looks_like_plan("Here:\n- a\n1. b\n"));
  EXPECT_FALSE(looks_like_plan("- a\n```\n- b\n- c\n```\n"));
  EXPECT_FALSE(looks_like_plan("One thing:\n- a\n"));
  EXPECT_EQ(plan_steps_text({{"find it", "done"}, {"fix it", "next"}}), "1. find it\n2. fix it");
  EXPECT_EQ(plan_state_word(" In_Progress "), State::now);
  EXPECT_EQ(plan_state_word("Completed"), State::done);
  EXPECT_EQ(plan_state_word("todo"), State::next);
  EXPECT_EQ(plan_state_word(""), std::nullopt);
  EXPECT_EQ(plan_word_set("Uses the new parsers, PARSERS and class_name!"),
            (std::vector<std::string>{"class_name", "parser", "use"}));
}

std::vector<PlanItem> plan_of(std::vector<std::string> texts) {
  std::vector<PlanItem> out;
  for (std::string& t : texts) out.push_back(PlanItem{std::move(t), State::next});
  return out;
}

std::vector<State> states(const std::vector<PlanItem>& steps) {
  std::vector<State> out;
  for (const PlanItem& s : steps) out.push_back(s.state);
  return out;
}

TEST(PlanMerge, ItemsFindTheirStepByPositionNumberOrWords) {
  struct Case {
    const char* name;
    std::vector<PlanCallStep> items;
    std::vector<State> after;
  };
  const std::vector<Case> cases = {
      {"as many items as steps go by position",
       {{"whatever", "done"}, {"else", "now"}, {"more", "next"}},
       {State::done, State::now, State::next}},
      {"a step named by number", {{"step 2", "done"}}, {State::now, State::done, State::next}},
      {"2nd falls back to words", {{"2nd step: write the parser tests", "done"}},
       {State::now, State::next, State::done}},
      {"done and next on one step make it now", {{"1", "done"}, {"Step 1", "next"}}, {State::now, State::next, State::next}},
      {"unknown words count for nothing", {{"1", "finished"}}, {State::now, State::next, State::next}},
      {"every step done", {{"1", "done"}, {"2", "done"}, {"step 3", "done"}, {"extra", "done"}},
       {State::done, State::done, State::done}},
  };
  for (const Case& c : cases) {
    std::vector<PlanItem> steps = plan_of({"read the old parser", "change the lexer", "write the parser tests"});
    EXPECT_TRUE(plan_merge_states(steps, c.items)) << c.name;
    EXPECT_EQ(states(steps), c.after) << c.name;
    EXPECT_EQ(steps[1].step, "change the lexer") << c.name;
  }
  std::vector<PlanItem> steps = plan_of({"a step", "b step"});
  steps[0].state = State::now;
  EXPECT_FALSE(plan_merge_states(steps, {{"nothing alike", "done"}}));
}

// The record file in a home's usual place, so the plan file has its own beside it.
class PlanTaskTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state->record_file.emplace(record_file_create(dir.path() / "code" / "sessions", task_id).value());
  }
  std::vector<json::Json> plan_records() const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(dir.path() / "code" / "sessions" / (task_id + ".jsonl")).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == "plan") out.push_back(std::move(line));
    return out;
  }
  std::vector<events::Plan> plans() const {
    std::vector<events::Plan> out;
    for (const Event& e : events)
      if (const auto* p = std::get_if<events::Plan>(&e)) out.push_back(*p);
    return out;
  }
  void write(TaskOutcome outcome, std::string_view answer) {
    auto finish = [](TurnState* s, TaskOutcome o, std::string a) -> Task<Result<bool>> {
      co_await plan_write_file(*s, o, a);
      co_return true;
    };
    ASSERT_TRUE(runtime->block_on(finish(state.get(), outcome, std::string(answer))).has_value());
  }
};

TEST_F(PlanTaskTest, FollowingAPlanAndMarkingItsStepsDone) {
  plan_call(*state, json::Json{{"steps", json::Json::array({json::Json{{"step", "x"}, {"state", "done"}}})}});
  EXPECT_TRUE(state->plan.tool_used);
  EXPECT_THAT(plan_records(), IsEmpty());  // no plan in force: only the flag and the last call

  EXPECT_EQ(plan_command(*state, "1. read it\n2. fix it\n"), 2u);
  EXPECT_EQ(states(state->plan.steps), (std::vector<State>{State::now, State::next}));
  const json::Json call = {{"steps", json::Json::array({json::Json{{"step", "1"}, {"state", "done"}}})}};
  plan_call(*state, call);
  plan_call(*state, call);  // changes nothing: no record, no event
  plan_call(*state, json::Json{{"steps", json::Json::array({json::Json{{"step", "fix it"}, {"state", "done"}}})}});
  EXPECT_THAT(state->plan.steps, IsEmpty());  // followed to its end

  const std::vector<json::Json> lines = plan_records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["text"], "1. read it\n2. fix it\n");
  EXPECT_EQ(lines[1]["steps"], json::Json::parse(R"([{"step":"read it","state":"done"},{"step":"fix it","state":"now"}])"));
  EXPECT_EQ(lines[2]["steps"][1]["state"], "done");
  const std::vector<events::Plan> told = plans();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_TRUE(told[2].following);
  EXPECT_FALSE(told[2].file.has_value());

  EXPECT_EQ(plan_command(*state, "no list here"), 0u);
  EXPECT_EQ(plan_records().size(), 4u);
  EXPECT_EQ(plans().size(), 3u);
}

TEST_F(PlanTaskTest, ADonePlanModeTurnWritesThePlanFile) {
  state->options.mode = TaskMode::plan;
  write(TaskOutcome::done, "  Here is the plan:\n1. read the parser\n2. fix the lexer\n\n");
  const std::filesystem::path path = dir.path() / "code" / "plans" / (task_id + ".md");
  ASSERT_EQ(state->plan.file, path);
  EXPECT_EQ(tovrin::testing::read_file(path),
            std::string(kPlanFileComment) + "\n\nHere is the plan:\n1. read the parser\n2. fix the lexer\n");
  struct stat file_stat{}, folder_stat{};
  ASSERT_EQ(::stat(path.c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
  const std::vector<json::Json> lines = plan_records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["following"], false);
  EXPECT_EQ(lines[0]["steps"][0], (json::Json{{"step", "read the parser"}, {"state", "next"}}));
  ASSERT_EQ(plans().size(), 1u);
  EXPECT_EQ(plans()[0].file, path.string());
  EXPECT_THAT(state->plan.steps, IsEmpty());  // proposed, not in force

  EXPECT_EQ(plan_file_read(path).value(), "Here is the plan:\n1. read the parser\n2. fix the lexer");
  tovrin::testing::write_file(path, "<!-- my own note -->\n\n- a\n- b\n");
  EXPECT_EQ(plan_file_read(path).value(), "<!-- my own note -->\n\n- a\n- b");
}

TEST_F(PlanTaskTest, OnlyADonePlanModeAnswerThatIsAPlanProposesOne) {
  state->options.mode = TaskMode::plan;
  write(TaskOutcome::done, "One thing:\n- a\n");
  write(TaskOutcome::stopped, "- a\n- b\n");
  state->options.mode = TaskMode::ask;
  state->plan.tool_used = true;
  write(TaskOutcome::done, "- a\n- b\n");
  EXPECT_FALSE(state->plan.tool_used);  // taken at every finish
  EXPECT_THAT(plans(), IsEmpty());

  // A plan kept with the plan tool goes under the answer.
  state->options.mode = TaskMode::plan;
  plan_call(*state, json::Json{{"steps", json::Json::array({json::Json{{"step", "look"}}, json::Json{{"step", "fix"}}})}});
  write(TaskOutcome::done, "I looked around.");
  ASSERT_EQ(plans().size(), 1u);
  EXPECT_THAT(tovrin::testing::read_file(*state->plan.file), ::testing::EndsWith("I looked around.\n\n1. look\n2. fix\n"));
}

TEST_F(PlanTaskTest, APlanFileThatCantBeWrittenIsOnlyANote) {
  state->options.mode = TaskMode::plan;
  tovrin::testing::write_file(dir.path() / "code" / "plans", "a file where the folder goes");
  write(TaskOutcome::done, "- a\n- b\n");
  EXPECT_THAT(notes(), ElementsAre(StartsWith("info: the plan wasn't written to its file: ")));
  EXPECT_THAT(plan_records(), IsEmpty());
  EXPECT_FALSE(state->plan.file.has_value());
}

}  // namespace
}  // namespace tovrin::agent
