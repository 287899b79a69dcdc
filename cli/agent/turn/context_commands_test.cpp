#include "cli/agent/turn/context_commands.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using tovrin::json::Json;

struct Conversation {
  testing::TempDir dir;
  TurnState state{"t", std::filesystem::canonical(dir.path()), "m", TaskOptions{}, nullptr};
  // A read's result at message 1 (step 2 by its message) and a run's at message 2.
  Conversation() {
    state.messages = {Json{{"role", "user"}, {"content", "go"}},
                      Json{{"role", "tool"}, {"content", "the file"}, {"tool_call_id", "c1"}, {"tovrin_step", 2}},
                      Json{{"role", "tool"}, {"content", "(output of step 1 summarised)"}, {"tool_call_id", "c2"}}};
    state.pieces = {ResultRecord{"read", "c1", "read a.rs", 1, 7, false, std::nullopt},
                    ResultRecord{"run", "c2", "run ls", 2, 1, false, std::nullopt}};
  }
  std::string content(std::size_t i) const { return state.messages[i]["content"].get<std::string>(); }
};

TEST(ContextCommands, DroppingAResultTwicePutsItBack) {
  Conversation c;
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is out of what the next step reads: x again puts it back");
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  EXPECT_TRUE(c.state.pieces[0].cleared);
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is back in what the next step reads");
  EXPECT_EQ(c.content(1), "the file");
  EXPECT_FALSE(c.state.pieces[0].cleared);
  EXPECT_TRUE(c.state.put_back_store.empty());
}

TEST(ContextCommands, ResultsThatCantComeBackSaySo) {
  Conversation c;
  // Its text already a placeholder: no former text is kept.
  EXPECT_EQ(shaped_drop_command(c.state, "c2"), "step 1's result is out of what the next step reads: x again puts it back");
  EXPECT_EQ(shaped_drop_command(c.state, "c2"),
            std::unexpected(std::string(
                "step 1's result can't come back: a summary took its place; tovrin code can run it again")));
  EXPECT_EQ(shaped_drop_command(c.state, "c2"),
            std::unexpected(std::string(
                "tovrin code cleared that result already, to keep the context small; it can run it again")));
  EXPECT_EQ(shaped_drop_command(c.state, "nope"),
            std::unexpected(std::string("that result isn't in what the next step reads")));
  for (const char* key : {"msg:c1", "call", "cal:c1"})
    EXPECT_EQ(shaped_drop_result(c.state, key),
              std::unexpected(std::string("only a tool's result can be dropped from what the next step reads")))
        << key;
  EXPECT_TRUE(shaped_drop_result(c.state, "call:c1"));
}

TEST(ContextCommands, AStepsResultsComeOutOnceByTheStepTheyShow) {
  Conversation c;
  c.state.messages.push_back(Json{{"role", "tool"}, {"content", "more of it"}, {"tool_call_id", "c3"}, {"tovrin_step", 2}});
  c.state.pieces.push_back(ResultRecord{"read", "c3", "read b.rs", 3, 9, false, std::nullopt});
  // Step 2 is the step both messages show, whatever the list says.
  EXPECT_EQ(turn_clear_context(c.state, 2), 2u);
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  EXPECT_EQ(c.content(3), "(output of step 2 cleared by the person: read b.rs; run it again if you need it)");
  EXPECT_EQ(c.content(2), "(output of step 1 summarised)") << "another step's result stays";
  EXPECT_EQ(turn_clear_context(c.state, 2), 0u) << "taken out already: nothing is put back";
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  EXPECT_EQ(turn_clear_context(c.state, 7), 0u) << "7 is only the list's step, not the one the result shows";
  EXPECT_EQ(clear_context_words(2, 2), "step 2's 2 results are out of what the next step reads");
  EXPECT_EQ(clear_context_words(1, 1), "step 1's result is out of what the next step reads");
  EXPECT_EQ(clear_context_words(2, 0), "step 2's results were already out of what the model reads");
  // The one dropped before can still come back, one at a time.
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is back in what the next step reads");
}

TEST(ContextCommands, WhatATaskCarries) {
  Conversation c;
  const auto call = [](std::string name, Json args) {
    return Json{{"function", {{"name", name}, {"arguments", args.is_string() ? args : Json(args.dump())}}}};
  };
  c.state.messages.push_back(Json{
      {"role", "assistant"},
      {"tool_calls",
       Json::array({call("read", Json{{"paths", {"./src/a.rs", "././src/a.rs"}}, {"path", "ignored.rs"}}),
                    call("read", Json{{"path", "src/a.rs"}}), call("read", Json{{"path", "./"}}),
                    call("read", Json{{"path", "mcp:thing"}}), call("read", Json("{not json")),
                    call("read", Json{{"path", "b.rs"}})})}});
  TaskCarry carry = task_carry(c.state);
  EXPECT_EQ(carry.files_read, (std::vector<std::string>{"b.rs", "src/a.rs"}));
  EXPECT_FALSE(carry.commands);
  EXPECT_GT(carry.request_size, 0u);
  c.state.messages.push_back(Json{{"role", "assistant"}, {"tool_calls", Json::array({call("run", Json{{"command", "ls"}})})}});
  EXPECT_TRUE(task_carry(c.state).commands);
}

TEST(MemoryLearn, ReadsAtMostTheFirstThreeLines) {
  const std::string answer =
      "Here are the notes:\r\n"
      "{\"kind\":\"command\",\"key\":\"tests\",\"text\":\"run make check\"}\r\n"
      "{\"kind\":\"todo\",\"text\":\"finish the parser\"}\n"
      "{\"kind\":\"fact\",\"key\":\"late\",\"text\":\"a fourth line\"}\n";
  const std::vector<LearnedLine> lines = learn_answer_lines(answer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, memory::NoteKind::command);
  EXPECT_EQ(lines[0].key, "tests");
  EXPECT_EQ(lines[1].kind, memory::NoteKind::note);  // todo reads as a note
  EXPECT_EQ(lines[1].key, "");
  EXPECT_TRUE(learn_answer_lines("{\"kind\":\"fact\",\"text\":\"  \"}\n{\"kind\":5,\"text\":\"x\"}")
                  .back()
                  .kind == memory::NoteKind::note);
  EXPECT_EQ(learn_answer_lines("{\"kind\":\"fact\",\"text\":\"  \"}").size(), 0u);
}

}  // namespace
}  // namespace tovrin::agent
