// Reading hooks' answers and folding them into the event's outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent/hooks/answer.hpp"
#include "testing/agent/hooks_test_support.hpp"

namespace tovrin::agent::hooks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string unreadable(std::string_view event, std::string_view output) {
  ReadAnswer r = read_hook_answer(event, output);
  const auto* bad = std::get_if<AnswerUnreadable>(&r);
  return bad ? bad->message : "(readable)";
}

TEST(HookAnswerReading, PlainWordsNoAnswerAndWhatCantBeRead) {
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(read_hook_answer("Stop", " \n\t ")));
  ReadAnswer words = read_hook_answer("SessionStart", "  OK then \n");
  ASSERT_TRUE(std::holds_alternative<AnswerWords>(words));
  EXPECT_EQ(std::get<AnswerWords>(words).text, "OK then");

  EXPECT_TRUE(unreadable("Stop", "{").starts_with("it isn't JSON tovrin code can read (")) << unreadable("Stop", "{");
  struct Case {
    const char* event;
    const char* output;
    const char* message;
  };
  const Case cases[] = {
      {"Stop", R"({"continue":"no"})", "its continue should be true or false"},
      {"Stop", R"({"continue":false,"stopReason":5})", "its stopReason should be words"},
      {"Stop", R"({"systemMessage":["x"]})", "its systemMessage should be words"},
      {"PostToolUse", R"({"decision":"approve"})", "its decision \"approve\" isn't one tovrin code knows"},
      {"Stop", R"({"hookSpecificOutput":"x"})", "its hookSpecificOutput should be an object"},
      {"PreToolUse", R"({"hookSpecificOutput":{"hookEventName":"PostToolUse"}})",
       "its hookEventName is PostToolUse, and this was PreToolUse"},
      {"PermissionRequest", R"({"hookSpecificOutput":{"decision":"allow"}})", "its decision should be an object"},
      {"PermissionRequest", R"({"hookSpecificOutput":{"decision":{"behavior":"maybe"}}})",
       "its behavior \"maybe\" isn't allow or deny"},
      {"PermissionRequest", R"({"hookSpecificOutput":{"decision":{"behavior":"allow","interrupt":1}}})",
       "its interrupt should be true or false"},
      {"PreToolUse", R"({"hookSpecificOutput":{"permissionDecision":"sure"}})",
       "its permissionDecision \"sure\" isn't one tovrin code knows"},
      {"PreToolUse", R"({"hookSpecificOutput":{"updatedInput":[1]}})", "its updatedInput should be an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(unreadable(c.event, c.output), c.message) << c.output;
}

TEST(HookAnswerReading, DecisionsByEvent) {
  auto decision = [](std::string_view event, std::string_view output) -> std::optional<HookDecision> {
    ReadAnswer r = read_hook_answer(event, output);
    EXPECT_TRUE(std::holds_alternative<HookAnswer>(r)) << output;
    return std::holds_alternative<HookAnswer>(r) ? std::get<HookAnswer>(r).decision : std::nullopt;
  };
  EXPECT_EQ(decision("PreToolUse", R"({"decision":"approve"})"), HookDecision::allow);
  EXPECT_EQ(decision("PreToolUse", R"({"decision":"block"})"), HookDecision::deny);
  EXPECT_EQ(decision("Stop", R"({"decision":"block"})"), HookDecision::block);
  EXPECT_EQ(decision("PreToolUse",
                     R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow"}})"),
            HookDecision::allow);
  EXPECT_EQ(decision("PermissionRequest", R"({"decision":"block","hookSpecificOutput":{"decision":{}}})"),
            std::nullopt);
  EXPECT_EQ(decision("PermissionRequest", R"({"decision":null,"reason":null,"hookSpecificOutput":null})"),
            std::nullopt);
  HookAnswer deny = std::get<HookAnswer>(read_hook_answer(
      "PermissionRequest", R"({"reason":"r","hookSpecificOutput":{"decision":{"behavior":"deny","message":"m",
      "interrupt":true,"updatedInput":{},"updatedPermissions":[]}}})"));
  EXPECT_EQ(deny.decision, HookDecision::deny);
  EXPECT_EQ(deny.reason, "m");
  EXPECT_TRUE(deny.interrupt);
  EXPECT_THAT(deny.left_out, ElementsAre("updatedInput", "updatedPermissions"));
}

using HookAnswers = test::HooksTest;

TEST_F(HookAnswers, WordsReachTheModelOnlyForSessionStartAndPrompts) {
  Hook hook{"SessionStart", std::nullopt, "say-ok", std::chrono::seconds(1), true, {}};
  HookOutcome start, pre;
  apply_hook_answer(*state, "SessionStart", hook, "OK\n", start);
  apply_hook_answer(*state, "PreToolUse", hook, "OK\n", pre);
  apply_hook_answer(*state, "PreToolUse", hook, "   ", pre);
  EXPECT_EQ(start.context, "OK\n");
  EXPECT_EQ(pre.context, "");
  EXPECT_THAT(notes(), IsEmpty());
}

TEST_F(HookAnswers, StopsBlocksAndDecisionsCombineAsTheRulesSay) {
  Hook a{"PreToolUse", std::nullopt, "hook-a", std::chrono::seconds(1), true, {}};
  Hook b{"PreToolUse", std::nullopt, "hook-b", std::chrono::seconds(1), true, {}};

  HookOutcome stop;
  apply_hook_answer(*state, "Stop", a, R"({"continue":false,"decision":"block","reason":"r"})", stop);
  EXPECT_EQ(stop.stopped, "`hook-a` said so");
  EXPECT_FALSE(stop.blocked);

  HookOutcome ask_then_allow;
  apply_hook_answer(*state, "PreToolUse", a, R"({"hookSpecificOutput":{"permissionDecision":"ask"}})",
                    ask_then_allow);
  apply_hook_answer(*state, "PreToolUse", b,
                    R"({"hookSpecificOutput":{"permissionDecision":"allow","permissionDecisionReason":"fine"}})",
                    ask_then_allow);
  EXPECT_EQ(ask_then_allow.decision, OutcomeDecision::ask);
  EXPECT_FALSE(ask_then_allow.decision_reason);

  HookOutcome allow_then_ask;
  apply_hook_answer(*state, "PreToolUse", a, R"({"decision":"approve","reason":"first"})", allow_then_ask);
  apply_hook_answer(*state, "PreToolUse", b,
                    R"({"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":" later "}})",
                    allow_then_ask);
  EXPECT_EQ(allow_then_ask.decision, OutcomeDecision::ask);
  EXPECT_EQ(allow_then_ask.decision_reason, "later");

  HookOutcome deny;
  apply_hook_answer(*state, "PermissionRequest", a,
                    R"({"hookSpecificOutput":{"decision":{"behavior":"deny","interrupt":true}}})", deny);
  EXPECT_EQ(deny.blocked, "`hook-a` said no");
  EXPECT_EQ(deny.stopped, "a hook said no, and to stop");

  HookOutcome changed;
  apply_hook_answer(*state, "PreToolUse", a, R"({"hookSpecificOutput":{"updatedInput":{"command":"ls"}}})", changed);
  apply_hook_answer(*state, "PreToolUse", b, R"({"hookSpecificOutput":{"updatedInput":{"command":"rm"}}})", changed);
  EXPECT_EQ(changed.changed_input, json::Json({{"command", "ls"}}));
  EXPECT_EQ(changed.changed_by, "hook-a");
  EXPECT_THAT(notes(), ElementsAre("info: two hooks changed this call; the first one's change is used: hook-a"));
}

TEST_F(HookAnswers, WhatTovrinCodeDoesntDoIsTold) {
  Hook h{"SessionStart", std::nullopt, "cmd", std::chrono::seconds(1), true, {}};
  HookOutcome o;
  apply_hook_answer(*state, "SessionStart", h, R"({"decision":"block","systemMessage":"  hello\n"})", o);
  apply_hook_answer(*state, "PreToolUse", h, R"({"hookSpecificOutput":{"permissionDecision":"defer"}})", o);
  apply_hook_answer(*state, "SubagentStart", h, R"({"hookSpecificOutput":{"additionalContext":"x"}})", o);
  apply_hook_answer(*state, "Stop", h, "{", o);
  EXPECT_FALSE(o.blocked);
  EXPECT_EQ(o.decision, OutcomeDecision::none);
  ASSERT_EQ(notes().size(), 5u);
  EXPECT_EQ(notes()[0], "info: a SessionStart hook says: hello");
  EXPECT_EQ(notes()[1], "info: a SessionStart hook can't block it, so its block was ignored: cmd");
  EXPECT_EQ(notes()[2], "info: a PreToolUse hook's defer isn't something tovrin code does, so it was left out: cmd");
  EXPECT_EQ(notes()[3], "info: a SubagentStart hook's additionalContext doesn't go to the model in tovrin code: cmd");
  EXPECT_TRUE(notes()[4].starts_with(
      "info: a Stop hook printed JSON tovrin code couldn't read, so it was taken as no answer: it isn't JSON "
      "tovrin code can read ("))
      << notes()[4];
  EXPECT_TRUE(notes()[4].ends_with("): cmd")) << notes()[4];
}

TEST_F(HookAnswers, WordsForTheModelAreCutAndCapped) {
  HookOutcome o;
  add_hook_context(*state, "Stop", std::string(5000, 'w'), o);
  EXPECT_EQ(o.context, std::string(4000, 'w') + " \u2026\n");
  HookOutcome three;
  for (int i = 0; i < 3; ++i) add_hook_context(*state, "PostToolUse", std::string(3000, 'a' + i), three);
  EXPECT_EQ(three.context, std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\n");
  EXPECT_THAT(notes(), ElementsAre("info: a Stop hook's words for the model were cut to 4000 characters",
                                   "info: the PostToolUse hooks' words for the model reached 8000 characters, and "
                                   "the rest were let go"));
}

}  // namespace
}  // namespace tovrin::agent::hooks
