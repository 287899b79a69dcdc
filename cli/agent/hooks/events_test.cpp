// The session, prompt, compaction and Stop events, SessionEnd once a task, the
// pending hook stop, and the Notification hooks run in the background.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/agent/hooks/background.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "testing/agent/hooks_test_support.hpp"

namespace tovrin::agent::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HookEvents : public test::HooksTest {
 protected:
  // A hook that appends what it read, one line a run.
  std::string log_to(const std::string& name) { return "cat >> " + mark(name) + "; echo >> " + mark(name); }
  std::vector<json::Json> logged(const std::string& name) {
    std::vector<json::Json> out;
    std::istringstream in(tovrin::testing::read_file(dir.path() / name));
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }
  TurnStartHooks turn_start(std::string message) {
    return on_runtime<TurnStartHooks>([this, message]() { return hook_turn_start(*state, message); });
  }
  StopHooksVerdict stop_event(std::string answer) {
    return on_runtime<StopHooksVerdict>([this, answer]() { return hook_stop_event(*state, answer); });
  }
  void session_end(std::string reason) {
    auto go = [](TurnState* s, std::string r) -> Task<Status> {
      co_await hook_session_end(*s, r);
      co_return Status{};
    };
    ASSERT_TRUE(runtime->block_on(go(state.get(), std::move(reason))));
  }
};

TEST_F(HookEvents, SessionStartRunsOnceATaskThenEveryMessageIsSubmitted) {
  add("SessionStart", log_to("start"));
  add("UserPromptSubmit", log_to("prompt"));
  EXPECT_FALSE(turn_start("first message").end);
  state->yours.push_back(json::Json{{"role", "user"}, {"content", "first message"}});
  EXPECT_FALSE(turn_start("second").end);
  std::vector<json::Json> start = logged("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["source"], "startup");
  EXPECT_EQ(start[0]["hook_event_name"], "SessionStart");
  std::vector<json::Json> prompt = logged("prompt");
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0]["prompt"], "first message");
  EXPECT_EQ(prompt[1]["prompt"], "second");
  EXPECT_TRUE(state->session_start_fired);
}

TEST_F(HookEvents, APickedUpTaskStartsItsSessionAsResumed) {
  add("SessionStart", log_to("start"), "resume");
  state->yours.push_back(json::Json{{"role", "user"}, {"content", "earlier"}});
  turn_start("again");
  ASSERT_EQ(logged("start").size(), 1u);
  EXPECT_EQ(logged("start")[0]["source"], "resume");
}

TEST_F(HookEvents, TheHooksWordsGoWithTheMessage) {
  add("SessionStart", "echo '  from start  '");
  add("UserPromptSubmit", R"(echo '{"hookSpecificOutput":{"additionalContext":"from prompt"}}')");
  TurnStartHooks r = turn_start("hi");
  EXPECT_FALSE(r.end);
  EXPECT_EQ(r.model_text, "\n\n(From the person's hooks:)\nfrom start\nfrom prompt");
  EXPECT_EQ(turn_start("again").model_text, "\n\n(From the person's hooks:)\nfrom prompt");
}

TEST_F(HookEvents, APromptHookCanRefuseTheMessageOrStopTheTask) {
  add("UserPromptSubmit", "echo 'not that one' >&2; exit 2");
  TurnStartHooks refused = turn_start("hi");
  EXPECT_EQ(refused.end, TaskOutcome::refused);
  EXPECT_THAT(notes(), ElementsAre("error: a hook of yours stopped this message: not that one"));

  state->hooks.yours.clear();
  events.clear();
  add("UserPromptSubmit", R"(echo '{"continue":false,"stopReason":"enough for today"}')");
  TurnStartHooks stopped = turn_start("hi");
  EXPECT_EQ(stopped.end, TaskOutcome::stopped);
  EXPECT_THAT(notes(), ElementsAre("error: a hook of yours stopped the task: enough for today"));
  EXPECT_EQ(records("hook_stop").at(0)["why"], "enough for today");
  EXPECT_FALSE(state->hook_stop_pending);
}

TEST_F(HookEvents, ASubagentStartStopEndsTheEventsAndStartsNoJob) {
  // The second job's hook asks to stop: the third job's event never runs and
  // no job starts (no model is there to start one with).
  add("SubagentStart", "in=$(cat); echo \"$in\" >> " + mark("started") +
                           R"(; case "$in" in *second*) echo '{"continue":false,"stopReason":"not now"}';; esac)");
  std::vector<sprout::SproutJob> jobs;
  for (std::uint32_t n = 1; n <= 3; ++n)
    jobs.push_back(sprout::sprout_job_new(n, "sprout", n == 1 ? "first" : n == 2 ? "second" : "third", 1000, {}));
  const std::vector<sprout::SproutJobResult> ends = on_runtime<std::vector<sprout::SproutJobResult>>([this, jobs]() {
    return sprout::sprout_jobs_wait(*state, jobs, nullptr, StopSignal(), 1);
  });
  ASSERT_EQ(ends.size(), 3u);
  for (const sprout::SproutJobResult& end : ends) {
    EXPECT_EQ(end.outcome, sprout::SproutOutcome::stopped);
    EXPECT_EQ(end.why, "a hook stopped the task before it started");
  }
  const std::vector<json::Json> started = logged("started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["agent_id"], "helper1");
  EXPECT_EQ(started[1]["job"], "second");
  EXPECT_EQ(state->hook_stop_pending, "not now");
}

TEST_F(HookEvents, AWritingJobItsSubagentStartStopsKeepsTheShareItWasGiven) {
  // A kind whose file lists no tools may change files and run commands, so the
  // job is a writing job; its hook stops it before it starts.
  add("SubagentStart", R"(echo '{"continue":false,"stopReason":"not now"}')");
  state->options.budget_micro_credits = 10'000'000;
  AgentKind fixer;
  fixer.name = "fixer";
  const std::vector<sprout::SproutJob> jobs{sprout::sprout_job_new(1, "call_1", "fix it", 2'500'000, fixer)};
  const std::vector<sprout::SproutJobResult> ends = on_runtime<std::vector<sprout::SproutJobResult>>([this, jobs]() {
    return sprout::sprout_jobs_start(*state, jobs, nullptr, StopSignal(), 1);
  });
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, sprout::SproutOutcome::stopped);
  EXPECT_EQ(ends[0].why, "a hook stopped the task before it started");
  // The share the caller gave, not half of what the budget has left.
  EXPECT_EQ(ends[0].share, 2'500'000u);
  // A job that never started reports the default of 15, not the 30 of a
  // writing job that runs.
  EXPECT_EQ(ends[0].limit, 15u);
  EXPECT_THAT(records("helper"), IsEmpty());
}

TEST_F(HookEvents, AWritingJobDueWhileTheStepIsStoppedEndsUnstartedWithoutHooks) {
  // The step's stop is already raised when the writing job is due: it ends
  // stopped, with no text, its own share and the default limit of 15, and no
  // hook, record or event is made for it.
  add("SubagentStart", "touch " + mark("started"));
  state->options.budget_micro_credits = 10'000'000;
  AgentKind fixer;
  fixer.name = "fixer";
  const std::vector<sprout::SproutJob> jobs{sprout::sprout_job_new(1, "call_1", "fix it", 2'500'000, fixer)};
  StopSignal stop;
  stop.request();
  const std::vector<sprout::SproutJobResult> ends = on_runtime<std::vector<sprout::SproutJobResult>>([this, jobs, stop]() {
    return sprout::sprout_jobs_start(*state, jobs, nullptr, stop, 1);
  });
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, sprout::SproutOutcome::stopped);
  EXPECT_TRUE(ends[0].why.empty());
  EXPECT_EQ(ends[0].share, 2'500'000u);
  EXPECT_EQ(ends[0].limit, 15u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
  EXPECT_THAT(records("helper"), IsEmpty());
}

TEST_F(HookEvents, AJobsSubagentStartStopKeepsTheCallsWritingJobsFromStarting) {
  // The first job's hook stops the task: the writing job after it runs no hook
  // and doesn't start, whether the first job looks or writes.
  AgentKind fixer;
  fixer.name = "fixer";
  for (const bool first_writes : {false, true}) {
    SCOPED_TRACE(first_writes ? "a writing job first" : "a looking job first");
    const std::string log = first_writes ? "started_writing" : "started_looking";
    state->hooks.yours.clear();
    add("SubagentStart", "in=$(cat); echo \"$in\" >> " + mark(log) +
                             R"(; case "$in" in *first*) echo '{"continue":false,"stopReason":"not now"}';; esac)");
    state->hook_stop_pending.reset();
    const std::vector<sprout::SproutJob> jobs{
        sprout::sprout_job_new(1, "call_1", "first", 1000, first_writes ? std::optional<AgentKind>(fixer) : std::nullopt),
        sprout::sprout_job_new(2, "call_1", "second", 1000, fixer)};
    const std::vector<sprout::SproutJobResult> ends = on_runtime<std::vector<sprout::SproutJobResult>>([this, jobs]() {
      return sprout::sprout_jobs_start(*state, jobs, nullptr, StopSignal(), 1);
    });
    ASSERT_EQ(ends.size(), 2u);
    for (const sprout::SproutJobResult& end : ends)
      EXPECT_EQ(sprout::sprout_job_result_text(end),
                fmt::format("Sprout {} didn't start: a hook stopped the task before it started.", end.number));
    const std::vector<json::Json> started = logged(log);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["job"], "first");
    EXPECT_EQ(state->hook_stop_pending, "not now");
    EXPECT_THAT(records("helper"), IsEmpty());
  }
}

TEST_F(HookEvents, ASessionStartStopKeepsThePromptHooksFromRunning) {
  add("SessionStart", R"(echo '{"continue":false}')");
  add("UserPromptSubmit", "touch " + mark("prompt"));
  EXPECT_EQ(turn_start("hi").end, TaskOutcome::stopped);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "prompt"));
  EXPECT_THAT(notes(), ElementsAre(R"(error: a hook of yours stopped the task: `echo '{"continue":false}'` said so)"));
}

TEST_F(HookEvents, StopHooksSendTheAgentBackToWorkThreeTimesAtMost) {
  add("Stop", log_to("stop") + "; echo 'tests fail' >&2; exit 2");
  std::vector<StopHooksVerdict> verdicts;
  for (int i = 0; i < 4; ++i) verdicts.push_back(stop_event("done " + std::to_string(i)));
  EXPECT_THAT(verdicts, ElementsAre(StopHooksVerdict::another_step, StopHooksVerdict::another_step,
                                    StopHooksVerdict::another_step, StopHooksVerdict::end_turn));
  std::vector<json::Json> stop = logged("stop");
  ASSERT_EQ(stop.size(), 4u);
  EXPECT_EQ(stop[0]["stop_hook_active"], false);
  EXPECT_EQ(stop[1]["stop_hook_active"], true);
  EXPECT_EQ(stop[0]["last_assistant_message"], "done 0");
  EXPECT_EQ(notes().size(), 4u);
  EXPECT_EQ(notes()[0], "info: a Stop hook of yours sent tovrin code back to work: tests fail");
  EXPECT_EQ(notes()[3], "info: a Stop hook asked for more 3 times for this message; it ends here anyway");
  ASSERT_EQ(state->messages.size(), 3u);
  EXPECT_EQ(state->messages[0]["role"], "user");
  EXPECT_EQ(state->messages[0]["content"], "(A hook of the person's says the task isn't finished:)\ntests fail");
}

TEST_F(HookEvents, AStopHooksWordsAloneSendTheAgentBack) {
  add("Stop", R"(echo '{"hookSpecificOutput":{"additionalContext":"run the linter\nplease"}}')");
  EXPECT_EQ(stop_event("done"), StopHooksVerdict::another_step);
  EXPECT_EQ(state->messages.at(0)["content"], "(From the person's hooks:)\nrun the linter\nplease");
  EXPECT_THAT(notes(), ElementsAre("info: a Stop hook of yours sent tovrin code back to work: run the linter"));

  state->hooks.yours.clear();
  events.clear();
  add("Stop", R"(printf '%s' '{"decision":"block","reason":"\n\r\nthe tests fail\n"}')");
  EXPECT_EQ(stop_event("done"), StopHooksVerdict::another_step);
  EXPECT_THAT(notes(), ElementsAre("info: a Stop hook of yours sent tovrin code back to work: the tests fail"))
      << "line breaks before the reason are dropped";

  state->hooks.yours.clear();
  add("Stop", "true");
  EXPECT_EQ(stop_event("done"), StopHooksVerdict::end_turn);
  add("Stop", R"(echo '{"continue":false,"stopReason":"halt"}')");
  EXPECT_EQ(stop_event("done"), StopHooksVerdict::stopped);
  EXPECT_EQ(hooks::stop_task_for_hook(*state), TaskOutcome::stopped);
  EXPECT_FALSE(hooks::stop_task_for_hook(*state));
}

TEST_F(HookEvents, SessionEndRunsOnceAndOnlyAfterSessionStart) {
  add("SessionEnd", log_to("end") + R"(; echo '{"continue":false}')");
  session_end("other");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "end"));
  state->session_start_fired = true;
  session_end("prompt_input_exit");
  session_end("other");
  std::vector<json::Json> end = logged("end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["reason"], "prompt_input_exit");
  EXPECT_FALSE(state->hook_stop_pending) << "a SessionEnd hook can't stop anything";
}

TEST_F(HookEvents, CompactionHooksSeeTheirTriggerAndCanHoldTheSummary) {
  add("PreCompact", log_to("pre"), "manual");
  add("PostCompact", log_to("post"));
  auto pre = [this](bool manual, std::optional<std::string> words) {
    return on_runtime<PreCompactVerdict>([this, manual, words]() { return hook_pre_compact(*state, manual, words); });
  };
  EXPECT_EQ(pre(true, "  keep the tests  "), PreCompactVerdict::summarise);
  EXPECT_EQ(pre(true, "   "), PreCompactVerdict::summarise);
  EXPECT_EQ(pre(false, std::nullopt), PreCompactVerdict::summarise);
  std::vector<json::Json> logged_pre = logged("pre");
  ASSERT_EQ(logged_pre.size(), 2u) << "the matcher manual doesn't apply to auto";
  EXPECT_EQ(logged_pre[0]["custom_instructions"], "keep the tests");
  EXPECT_TRUE(logged_pre[1]["custom_instructions"].is_null());
  EXPECT_EQ(logged_pre[1]["trigger"], "manual");

  EXPECT_FALSE(on_runtime<bool>([this]() { return hook_post_compact(*state, false, "the summary"); }));
  EXPECT_EQ(logged("post").at(0)["compact_summary"], "the summary");
  EXPECT_EQ(logged("post").at(0)["trigger"], "auto");

  add("PreCompact", "echo 'not now\nreally' >&2; exit 2");
  EXPECT_EQ(pre(false, std::nullopt), PreCompactVerdict::not_now);
  EXPECT_THAT(notes(), ElementsAre("info: a PreCompact hook of yours said not to summarise now: not now"));

  state->hooks.yours.clear();
  events.clear();
  add("PreCompact", R"(printf '%s' '{"decision":"block","reason":"\n\r\nthe tests run now\n"}')");
  EXPECT_EQ(pre(false, std::nullopt), PreCompactVerdict::not_now);
  EXPECT_THAT(notes(), ElementsAre("info: a PreCompact hook of yours said not to summarise now: the tests run now"))
      << "line breaks before the words are dropped";
}

// A held-back hook is found among the others only by an entry equal to it in
// every field: a hook that differs in its file, time limit or pins is another.
TEST(HookEntries, AHookIsFoundOnlyByAnEntryEqualInEveryField) {
  const Hook base{"Notification", "idle_prompt", "./notify.sh", 60s, false, Hook::Folders{"/p", "/p", std::nullopt}, {}};
  struct Case {
    const char* what;
    Hook other;
    bool found;
  };
  std::vector<Case> cases{{"the same", base, true}};
  cases.push_back({"the person's file", base, false});
  cases.back().other.yours = true;
  cases.push_back({"another time limit", base, false});
  cases.back().other.timeout = 61s;
  cases.push_back({"another matcher", base, false});
  cases.back().other.matcher = std::nullopt;
  cases.push_back({"other folders", base, false});
  cases.back().other.folders->git_root = "/";
  cases.push_back({"a plugin's pins", base, false});
  cases.back().other.plugin = Hook::Plugin{"p", "/plugins/p", {{"hooks/hooks.json", "ab"}}};
  for (const Case& c : cases) EXPECT_EQ(hook_entries_contain({c.other}, base), c.found) << c.what;
  EXPECT_FALSE(hook_entries_contain({}, base));
}

TEST_F(HookEvents, TheIdlePromptRunsItsHooksWithoutWaitingForThem) {
  add("Notification", log_to("idle") + "; exit 2", "idle_prompt");
  add("Notification", "touch " + mark("card"), "permission_prompt");
  on_runtime<bool>([this]() -> Task<bool> {
    co_await hook_idle_prompt(*state);
    co_return true;
  });
  for (int i = 0; i < 400 && logged("idle").empty(); ++i) std::this_thread::sleep_for(25ms);
  std::vector<json::Json> idle = logged("idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["message"], "tovrin code is waiting for your next message");
  EXPECT_EQ(idle[0]["title"], "tovrin code");
  EXPECT_EQ(idle[0]["notification_type"], "idle_prompt");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "card"));
  std::vector<json::Json> hook = records("hook");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(hook[0]["notification_type"], "idle_prompt");
  EXPECT_FALSE(hook[0].contains("code"));
  EXPECT_THAT(notes(), IsEmpty());
}

TEST_F(HookEvents, ACardAnsweredInTimeNotifiesNobody) {
  add("Notification", "touch " + mark("card"));
  auto prompt = on_runtime<std::optional<PermissionPromptHooks>>(
      [this]() { return hook_notification_start(*state, "run rm -rf build\nsecond line", 10s); });
  ASSERT_TRUE(prompt);
  on_runtime<bool>([this, prompt]() -> Task<bool> {
    co_await hook_notification_answered(*state, *prompt);
    co_return true;
  });
  EXPECT_FALSE(prompt->flags->hook_fired.load());
  EXPECT_THAT(records("hook"), IsEmpty());
}

TEST_F(HookEvents, ACardLeftWaitingNotifiesAndIsRecordedOnTheAnswer) {
  add("Notification", log_to("card"));
  auto prompt = on_runtime<std::optional<PermissionPromptHooks>>(
      [this]() { return hook_notification_start(*state, "run rm -rf build\nsecond line", 10ms); });
  ASSERT_TRUE(prompt);
  for (int i = 0; i < 400 && logged("card").empty(); ++i) std::this_thread::sleep_for(25ms);
  on_runtime<bool>([this, prompt]() -> Task<bool> {
    co_await hook_notification_answered(*state, *prompt);
    co_return true;
  });
  EXPECT_TRUE(prompt->flags->hook_fired.load());
  ASSERT_EQ(logged("card").size(), 1u);
  EXPECT_EQ(logged("card")[0]["message"], "tovrin code needs your yes: run rm -rf build");
  std::vector<json::Json> hook = records("hook");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_EQ(hook[0]["notification_type"], "permission_prompt");
  EXPECT_EQ(hook[0]["outside_sandbox"], true);
}

}  // namespace
}  // namespace tovrin::agent::hooks
