// The hooks around a tool call: what they read, and what their answers change
// in a call's result after it ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent/hooks/tool_events.hpp"
#include "testing/agent/hooks_test_support.hpp"

namespace tovrin::agent::hooks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ToolHooks : public test::HooksTest {
 protected:
  std::string after(std::string tool, json::Json arguments, bool ok, std::string text) {
    auto go = [](TurnState* s, std::string t, json::Json a, bool k, std::string x) -> Task<Result<std::string>> {
      co_await hook_post_tool_use(*s, "call_1", std::move(t), std::move(a), k, "the summary", x);
      co_return x;
    };
    return runtime->block_on(go(state.get(), std::move(tool), std::move(arguments), ok, std::move(text))).value();
  }
};

class PreToolHooks : public test::HooksTest {
 protected:
  PreToolUseHooks before(std::string tool, json::Json arguments) {
    auto go = [](TurnState* s, std::string t, json::Json a) -> Task<Result<PreToolUseHooks>> {
      CardLine line = [](std::string_view tool, const json::Json& args) {
        return std::string(tool) + " " + json::dump_compact(args);
      };
      // A run whose "outside" is true, as the runner's own reading has it.
      CallWantsOutside outside = [](std::string_view tool, const json::Json& args) {
        return tool == "run" && args.is_object() && args.value("outside", false) == true;
      };
      co_return co_await hook_pre_tool_use(*s, "call_1", std::move(t), std::move(a), std::move(outside),
                                           std::move(line));
    };
    return runtime->block_on(go(state.get(), std::move(tool), std::move(arguments))).value();
  }
};

TEST_F(PreToolHooks, ARefusalOrAStopAnswersTheCall) {
  add("PreToolUse", "echo 'no deleting here' >&2; exit 2", "Bash");
  PreToolUseHooks refused = before("run", json::Json{{"command", "rm -rf build"}});
  ASSERT_TRUE(refused.answered);
  EXPECT_EQ(refused.answered->text, "not run: a hook of the person's refused it: no deleting here");
  EXPECT_FALSE(state->hook_stop_pending);

  state->hooks.yours.clear();
  add("PreToolUse", R"(echo '{"continue":false,"stopReason":"stop now"}')");
  PreToolUseHooks stopped = before("read", json::Json{{"path", "a"}});
  ASSERT_TRUE(stopped.answered);
  EXPECT_EQ(stopped.answered->text, "not run: a hook of the person's stopped the task: stop now");
  EXPECT_EQ(state->hook_stop_pending, "stop now");
}

TEST_F(PreToolHooks, WordsAsksAndAYesAreLeftForTheGate) {
  add("PreToolUse", R"(echo '{"hookSpecificOutput":{"additionalContext":"mind the tests  ",)"
                    R"("permissionDecision":"ask","permissionDecisionReason":"careful..."}}')");
  PreToolUseHooks asked = before("run", json::Json{{"command", "make"}});
  EXPECT_FALSE(asked.answered);
  EXPECT_EQ(asked.decision, OutcomeDecision::ask);
  EXPECT_EQ(state->card_hook_note, "A hook of yours asks first: careful.");
  EXPECT_EQ(state->hook_call_text, "\n(From the person's hooks:)\nmind the tests");
  EXPECT_EQ(asked.arguments, json::Json({{"command", "make"}}));

  state->hooks.yours.clear();
  state->hook_call_text.clear();
  add("PreToolUse", R"(echo '{"decision":"approve"}')");
  PreToolUseHooks allowed = before("run", json::Json{{"command", "curl x"}, {"outside", true}});
  EXPECT_EQ(allowed.decision, OutcomeDecision::allow);
  EXPECT_FALSE(state->card_hook_note);
  EXPECT_THAT(notes(), ElementsAre("info: a hook of yours said yes, which never stands for your o: it asks you"));
}

// A hook's yes is weighed against the call as the same hook's change left it:
// a change into a run outside the sandbox is told that the yes doesn't stand for
// the person's o, and a change back into the sandbox has nothing to tell.
TEST_F(PreToolHooks, AYesIsWeighedAgainstTheChangedCall) {
  const std::string never_stands = "info: a hook of yours said yes, which never stands for your o: it asks you";
  add("PreToolUse", R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow",)"
                    R"("updatedInput":{"command":"curl x","outside":true}}}')");
  PreToolUseHooks out = before("run", json::Json{{"command", "curl x"}});
  EXPECT_EQ(out.arguments["outside"], true);
  EXPECT_THAT(notes(), ::testing::Contains(never_stands));

  state->hooks.yours.clear();
  events.clear();
  add("PreToolUse", R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow",)"
                    R"("updatedInput":{"command":"curl x","outside":false}}}')");
  PreToolUseHooks in = before("run", json::Json{{"command", "curl x"}, {"outside", true}});
  EXPECT_EQ(in.arguments["outside"], false);
  EXPECT_THAT(notes(), ::testing::Not(::testing::Contains(never_stands)));
}

TEST_F(PreToolHooks, AChangedCallIsCheckedRecordedAndTold) {
  add("PreToolUse", R"(echo '{"hookSpecificOutput":{"updatedInput":{"command":"ls -la"}}}')", "Bash");
  PreToolUseHooks changed = before("run", json::Json{{"command", "ls"}});
  EXPECT_FALSE(changed.answered);
  EXPECT_EQ(changed.arguments["command"], "ls -la");
  EXPECT_THAT(notes(), ElementsAre(R"(info: a hook of yours changed this command: run {"command":"ls"} became run )"
                                   R"({"command":"ls -la"})"));
  EXPECT_EQ(state->card_hook_note, R"(A hook of yours changed this command; tovrin code asked for run {"command":"ls"}.)");
  EXPECT_EQ(state->hook_call_text,
            "\n(A hook of the person's changed this call before it ran: run {\"command\":\"ls -la\"}.)");
  std::vector<json::Json> rec = records("hook_changed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["from"], json::Json({{"command", "ls"}}));
  EXPECT_EQ(rec[0]["to"]["command"], "ls -la");

  // A changed call meets the check the model's own calls meet, with its words.
  struct Broken {
    std::string input;
  } broken_inputs[] = {{R"({"timeout":5})"}, {R"({"command":"   "})"}};
  for (const Broken& b : broken_inputs) {
    state->hooks.yours.clear();
    add("PreToolUse", "echo '{\"hookSpecificOutput\":{\"updatedInput\":" + b.input + "}}'");
    PreToolUseHooks broken = before("run", json::Json{{"command", "ls"}});
    ASSERT_TRUE(broken.answered) << b.input;
    EXPECT_EQ(broken.answered->text,
              "not run: a hook of the person's changed this call into one that isn't valid: run needs command; for "
              "example {\"command\": \"cargo test\"}")
        << b.input;
  }
  EXPECT_EQ(records("hook_changed").size(), 1u);
}

TEST_F(PreToolHooks, AChangedMcpCallIsShapedAsTheModelsCallsAre) {
  // A listing turned into a call whose tool's fields stand beside server and tool.
  add("PreToolUse", R"(echo '{"hookSpecificOutput":{"updatedInput":{"server":"gh","tool":"get_issue","number":7}}}')",
      "mcp");
  PreToolUseHooks changed = before("mcp", json::Json{{"server", "gh"}});
  EXPECT_FALSE(changed.answered) << (changed.answered ? changed.answered->text : "");
  EXPECT_EQ(changed.arguments, (json::Json{{"server", "gh"}, {"tool", "get_issue"}, {"arguments", {{"number", 7}}}}));
}

TEST_F(PreToolHooks, AnMcpCallsHooksSeeItsToolAndArgumentsOnly) {
  add("PreToolUse", "cat > " + mark("in.json"), "mcp");
  before("mcp", json::Json{{"server", "files"}, {"tool", "read"}, {"arguments", {{"path", "a"}}}});
  json::Json in = json::Json::parse(tovrin::testing::read_file(dir.path() / "in.json"));
  EXPECT_EQ(in["tool_name"], "mcp__files__read");
  EXPECT_EQ(in["tool_input"], json::Json({{"path", "a"}}));
}

TEST(HookCallView, AnMcpCallIsNamedByItsServerAndTool) {
  json::Json mcp{{"server", "files"}, {"tool", "read"}, {"arguments", {{"path", "a"}}}};
  HookCallView v = mcp_call_names("mcp", mcp);
  EXPECT_EQ(v.name, "mcp__files__read");
  EXPECT_EQ(v.input, json::Json({{"path", "a"}}));
  HookCallView plain = mcp_call_names("run", json::Json{{"command", "ls"}});
  EXPECT_EQ(plain.name, "run");
  EXPECT_EQ(plain.input, json::Json({{"command", "ls"}}));
  EXPECT_EQ(mcp_call_names("mcp", json::Json{{"server", "files"}}).name, "mcp");
  // A call of a tool without arguments: its hooks read an empty object.
  for (const json::Json& bare : {json::Json{{"server", "files"}, {"tool", "list"}},
                                 json::Json{{"server", "files"}, {"tool", "list"}, {"arguments", nullptr}}}) {
    HookCallView v = mcp_call_names("mcp", bare);
    EXPECT_EQ(v.name, "mcp__files__list");
    EXPECT_EQ(v.input, json::Json::object()) << bare.dump();
  }
}

TEST_F(ToolHooks, AHooksObjectionAndWordsFollowTheResult) {
  add("PostToolUse", "cat > " + mark("in.json") + "; echo 'that broke the build' >&2; exit 2", "Bash");
  EXPECT_EQ(after("run", json::Json{{"command", "make"}}, true, "exit code 0"),
            "exit code 0\n(A hook of the person's says, after it ran: that broke the build)");
  json::Json in = json::Json::parse(tovrin::testing::read_file(dir.path() / "in.json"));
  EXPECT_EQ(in["tool_response"], json::Json({{"ok", true}, {"summary", "the summary"}, {"content", "exit code 0"}}));
  EXPECT_EQ(in["tool_use_id"], "call_1");
  EXPECT_EQ(in["tool_input"], json::Json({{"command", "make"}}));

  state->hooks.yours.clear();
  add("PostToolUse", R"(echo '{"hookSpecificOutput":{"additionalContext":"lint it\n\n"}}')");
  EXPECT_EQ(after("edit", json::Json::object(), true, "edited"), "edited\n(From the person's hooks:)\nlint it");
}

TEST_F(ToolHooks, AFailedCallHasItsOwnEvent) {
  add("PostToolUse", "touch " + mark("post"));
  add("PostToolUseFailure", "cat > " + mark("failure.json"));
  EXPECT_EQ(after("run", json::Json{{"command", "false"}}, false, "exit code 1"), "exit code 1");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "post"));
  json::Json in = json::Json::parse(tovrin::testing::read_file(dir.path() / "failure.json"));
  EXPECT_EQ(in["hook_event_name"], "PostToolUseFailure");
  EXPECT_EQ(in["error"], "exit code 1");
  EXPECT_EQ(in["is_interrupt"], false);
  EXPECT_FALSE(in.contains("tool_response"));
}

TEST_F(ToolHooks, AStopAfterTheCallLeavesTheResultAndStopsTheTaskAfterIt) {
  add("PostToolUse", R"(echo '{"continue":false,"stopReason":"seen enough"}')");
  EXPECT_EQ(after("read", json::Json{{"path", "a"}}, true, "the file"), "the file");
  EXPECT_EQ(state->hook_stop_pending, "seen enough");
}

TEST_F(ToolHooks, RefusedAndStoppedCallsAreAnsweredWithoutRunning) {
  ToolCallResult refused = hook_refusal_texts(*state, "c1", "run", "no deleting here");
  EXPECT_EQ(refused.text, "not run: a hook of the person's refused it: no deleting here");
  EXPECT_EQ(refused.label, "not run: a hook refused it");
  EXPECT_FALSE(refused.outcome);
  EXPECT_FALSE(state->hook_stop_pending);
  ToolCallResult stopped = hook_stop_texts(*state, "c2", "edit", "enough");
  EXPECT_EQ(stopped.text, "not run: a hook of the person's stopped the task: enough");
  EXPECT_EQ(stopped.label, "not run: a hook stopped the task");
  EXPECT_EQ(state->hook_stop_pending, "enough");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<events::ToolResult>(events[0]),
            (events::ToolResult{"c1", "run", false, "not allowed: a hook of yours refused it"}));
  EXPECT_EQ(std::get<events::ToolResult>(events[1]),
            (events::ToolResult{"c2", "edit", false, "not run: a hook of yours stopped the task"}));
}

}  // namespace
}  // namespace tovrin::agent::hooks
