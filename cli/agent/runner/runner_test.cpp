// The runner inside the step loop, with the scripted model client: the stages
// that end a call early, the records and events of a call that ran, and the
// plan tool. Commands run in the real sandbox.
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/runner/card_texts.hpp"

#include <map>
#include <thread>

#include "base/encodings.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/longtask_part.hpp"
#include "cli/agent/turn/memory_turn.hpp"
#include "cli/agent/turn/run.hpp"
#include "testing/agent/runner_test_support.hpp"
#include "testing/mcp_servers.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::test {
namespace {

using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_text;

class Runner : public RunnerLoopTest {
 protected:
  Runner() : RunnerLoopTest(TaskMode::go) {}
  // The texts the model read as tool results, in order.
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const tovrin::json::Json& m : state->messages)
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }
  std::vector<events::ToolResult> ended() const {
    std::vector<events::ToolResult> out;
    for (const Event& e : events)
      if (auto* r = std::get_if<events::ToolResult>(&e)) out.push_back(*r);
    return out;
  }
};

TEST_F(Runner, UnreadableArgumentsAreCountedAndToldWithoutAnEnd) {
  TaskOutcome outcome = run({scripted_calls({call("c1", "read", "{\"path\": \"a.txt")}),
                             scripted_calls({call("c2", "read", "{\"path\": \"a.txt\"}")}), scripted_text("done")});
  EXPECT_EQ(outcome, TaskOutcome::done);
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[0].rfind("your call's arguments aren't valid JSON, and couldn't be repaired: ", 0), 0u);
  EXPECT_EQ(count<events::ToolCall>(), 2u);
  // Only the readable call ends with a line for the person.
  ASSERT_EQ(ended().size(), 1u);
  EXPECT_EQ(ended()[0].id, "c2");
  const std::vector<std::string> said = notes();
  EXPECT_NE(std::find(said.begin(), said.end(), "info: a call to read couldn't be read"), said.end());
}

TEST_F(Runner, TheSameCommandThreeTimesIsToldOnceThenStopsTheTurn) {
  auto same = [] { return scripted_calls({call("c", "run", R"({"command":"true"})")}); };
  TaskOutcome outcome = run({same(), same(), same(), same(), same(), same(), scripted_text("done")});
  EXPECT_EQ(outcome, TaskOutcome::limit);
  ASSERT_GE(results().size(), 3u);
  EXPECT_EQ(results()[2].rfind("not run: You've made this same call 3 times in a row", 0), 0u) << results()[2];
  auto stuck = records("stuck");
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_EQ(stuck[0]["stopped"], false);
  EXPECT_EQ(stuck[1]["stopped"], true);
}

// The model's own passing run of the project's test command is the turn's last
// passing test run (its checked run): at the turn's end the project's memories
// are offered it.
TEST_F(Runner, TheModelsOwnPassingTestRunIsTheLastPassingOne) {
  state->memory_notes = memory::memory_notes_load(dir.path() / "memory", state->folder, false).value();
  state->facts.test_command = "true";
  turn_tests_command_known(*state);
  EXPECT_EQ(run({scripted_calls({call("c1", "run", R"({"command":"true"})")}), scripted_text("done")}),
            TaskOutcome::done);
  turn_tests_after_edit(*state);  // the turn's end
  std::vector<std::string> offered;
  for (const Event& e : events)
    if (auto* m = std::get_if<events::Memory>(&e))
      for (const auto& p : m->proposed) offered.push_back(p.text);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "true"), offered.end());
}

// A resumed task's turns begin no first message: its runner still knows the
// project's test command, so the model's own passing run of it after an edit is
// the tests' run, and the final answer doesn't run them again.
TEST_F(Runner, AResumedTasksOwnTestRunCountsAsTheTests) {
  state->facts.test_command = "true";
  state->task_begun = true;
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<tovrin::testing::ScriptedReply>{
      scripted_calls({call("c1", "write", R"({"path":"n.txt","content":"one\n"})")}),
      scripted_calls({call("c2", "run", R"({"command":" true "})")}), scripted_text("done")});
  auto turn = [](TurnState* s, std::shared_ptr<ModelClient> c, StopSignal stop) -> Task<Result<TaskOutcome>> {
    co_return co_await turn_run(*s, std::move(c), "carry on", std::move(stop));
  };
  EXPECT_EQ(runtime->block_on(turn(state.get(), client, stop)).value_or(TaskOutcome::error), TaskOutcome::done);
  std::vector<bool> tests_flags;
  for (const Event& e : events)
    if (const auto* ran = std::get_if<events::CommandRan>(&e)) tests_flags.push_back(ran->tests);
  EXPECT_EQ(tests_flags, std::vector<bool>{true});
  EXPECT_EQ(count<events::Testing>(), 0u);
  EXPECT_TRUE(records("tests").empty());
}

// A host that asks only on the calls' cards, as an editor's session does (it has
// no question callback), is asked about the tests after edits on a command card.
TEST_F(Runner, TheTestsAfterEditsAskOnTheCallCardsWithoutAQuestionCallback) {
  struct Case {
    CardAnswer::Kind answer;
    bool ran;
  } cases[] = {{CardAnswer::Kind::Yes, true}, {CardAnswer::Kind::No, false}};
  for (const Case& c : cases) {
    events.clear();
    std::filesystem::remove(dir.path() / "n.txt");
    state->options.mode = TaskMode::ask;
    state->options.ask_callback = nullptr;
    state->facts.test_command = "true";
    std::vector<runner::card::Command> asked;
    runner::TaskTools* tools = runner::task_tools_of(state->tool_runner);
    ASSERT_NE(tools, nullptr);
    tools->card_asker = [&asked, &c](runner::CallCard card) -> Task<CardAnswer> {
      const auto* command = std::get_if<runner::card::Command>(&card);
      const bool tests = command && command->why == "tovrin code runs the project's tests after its edits.";
      if (tests) asked.push_back(*command);
      co_return CardAnswer{tests ? c.answer : CardAnswer::Kind::Yes, {}, 0};
    };
    const std::size_t tests_before = records("tests").size();
    EXPECT_EQ(run({scripted_calls({call("c1", "write", R"({"path":"n.txt","content":"one\n"})")}),
                   scripted_text("done")}),
              TaskOutcome::done);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].command, "true");
    EXPECT_EQ(asked[0].always, runner::command_allow_pattern("true"));
    EXPECT_EQ(records("tests").size() - tests_before, c.ran ? 1u : 0u);
    const std::vector<std::string> said = notes();
    const bool told = std::find(said.begin(), said.end(),
                                "info: the tests (`true`) weren't run: that needs your yes") != said.end();
    EXPECT_EQ(told, !c.ran);
  }
}

// The tests after edits and the goal's check run as the task's own command: with
// a site allowed and no run call before it, the command still reaches the task's
// proxy, and the package managers' caches go to the task's package cache.
TEST_F(Runner, TheTasksOwnCommandReachesItsProxyAndPackageCache) {
  tovrin::testing::TempDir cache;
  state->internet->rules->rules.allowed = {"example.org"};
  state->package_cache = std::filesystem::canonical(cache.path());
  auto own = [](TurnState* s, StopSignal stop) -> Task<Result<ToolOutcome>> {
    co_return co_await s->tool_runner->run_own_command(*s, R"(printf '%s|%s' "$HTTPS_PROXY" "$npm_config_cache")",
                                                       std::chrono::seconds(60), std::move(stop), 1);
  };
  Result<ToolOutcome> got = runtime->block_on(own(state.get(), stop));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->exit_code, 0);
  const std::string& out = got->output;
  const std::size_t bar = out.find('|');
  ASSERT_NE(bar, std::string::npos);
  // The address holds the proxy's key: only whether it is the proxy's is told.
  EXPECT_TRUE(out.substr(0, bar).starts_with("http://tovrin:")) << "the command had no proxy address";
  EXPECT_EQ(out.substr(bar + 1), (*state->package_cache / "npm").string());
  state->internet->slot.reset();
}

// What the proxy noted while the task's own command ran (the tests after edits,
// the goal's check) is that command's: recorded under its text and told with its
// result, and not left for the next run call to report as its own.
TEST_F(Runner, TheTasksOwnCommandTakesTheSitesItsProxyNoted) {
  auto own = [](TurnState* s, StopSignal stop) -> Task<Result<ToolOutcome>> {
    {
      std::lock_guard lock(s->internet->record->lock);
      internet_proxy_note_reached(s->internet->record->record, "pypi.org");
      internet_proxy_note_refused(s->internet->record->record, SiteRefusal{"example.com", 443, RefusedNotAllowed{}});
    }
    co_return co_await s->tool_runner->run_own_command(*s, "true", std::chrono::seconds(60), std::move(stop), 3);
  };
  Result<ToolOutcome> got = runtime->block_on(own(state.get(), stop));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->exit_code, 0);
  auto reached = records("reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["command"], "true");
  EXPECT_EQ(reached[0]["step"], 3);
  EXPECT_EQ(reached[0]["reached"], tovrin::json::Json::array({"pypi.org"}));
  const std::string text = command_result_text(*got, 3);
  EXPECT_NE(text.find("\n(tovrin refused example.com: "), std::string::npos) << text;
  EXPECT_NE(text.find("run it again with outside: true"), std::string::npos) << text;
  // The next run call starts from nothing.
  EXPECT_EQ(run({scripted_calls({call("c1", "run", R"({"command":"true"})")}), scripted_text("done")}),
            TaskOutcome::done);
  EXPECT_EQ(records("reached").size(), 1u);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].find("tovrin refused"), std::string::npos) << results()[0];
  state->internet->slot.reset();
}

// An mcp call stopped while its server starts ends as a call stopped at its
// card: the task stops, and the start is neither recorded nor kept as failed.
TEST_F(Runner, AnMcpCallStoppedWhileItsServerStartsStopsTheTask) {
  const std::filesystem::path log = dir.path() / "notes.log";
  state->mcp_clients = std::make_shared<mcp::McpClientSet>();
  state->mcp_clients->project = dir.path();
  mcp::McpServerEntry e;
  e.name = "notes";
  e.personal = true;
  e.transport = mcp::StdioTransport{"python3", {tovrin::testing::mcp_stand_in().string(), "--silent", "--log", log.string()}, {}};
  state->mcp_clients->entries.push_back(std::move(e));
  // The stand-in logs what it reads: the stop comes once the handshake waits on it.
  std::thread stopper([this, log] {
    for (int i = 0; i < 2000 && tovrin::testing::read_file(log).find("\"initialize\"") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request();
  });
  const TaskOutcome outcome = run({scripted_calls({call("c1", "mcp", R"({"server":"notes"})")}), scripted_text("done")});
  stopper.join();
  EXPECT_EQ(outcome, TaskOutcome::stopped);
  EXPECT_EQ(results(), std::vector<std::string>{"not run: the person stopped the task"});
  EXPECT_EQ(records("mcp"), std::vector<json::Json>{});
  EXPECT_FALSE(state->mcp_clients->states.contains("notes"));
}

TEST_F(Runner, ACallThatRanIsRecordedAndEndedInOrder) {
  dir.write("a.txt", "x\n");
  run({scripted_calls({call("c1", "read", R"({"path":"a.txt"})")}), scripted_text("done")});
  auto calls = records("tool_call");
  auto results_recorded = records("tool_result");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(results_recorded.size(), 1u);
  EXPECT_EQ(calls[0]["arguments"], (tovrin::json::Json{{"path", "a.txt"}}));
  EXPECT_EQ(results_recorded[0]["summary"], "read a.txt");
  EXPECT_EQ(results_recorded[0]["ok"], true);
  ASSERT_EQ(ended().size(), 1u);
  EXPECT_TRUE(ended()[0].ok);
}

// What a host needs of the disk comes with the events, read on the blocking
// pool: a new file's whole text with its change, and whether a search's folder
// is there with its call.
TEST_F(Runner, TheEventsCarryWhatTheHostsWouldReadFromDisk) {
  std::filesystem::create_directories(dir.path() / "src");
  dir.write("old.txt", "a\n");
  run({scripted_calls({call("c1", "write", R"({"path":"n.txt","content":"one\ntwo\n"})")}),
       scripted_calls({call("r", "read", R"({"path":"old.txt"})")}),
       scripted_calls({call("c2", "edit", R"({"path":"old.txt","old":"a","new":"b"})")}),
       scripted_calls({call("c3", "search", R"({"text":"one","in":"src"})")}),
       scripted_calls({call("c4", "search", R"({"text":"one","in":"gone"})")}), scripted_text("done")});
  std::vector<events::Edit> edits;
  std::map<std::string, bool> in_exists;
  for (const Event& e : events) {
    if (const auto* edit = std::get_if<events::Edit>(&e)) edits.push_back(*edit);
    if (const auto* c = std::get_if<events::ToolCall>(&e)) in_exists[c->id] = c->in_exists;
  }
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_TRUE(edits[0].new_file);
  EXPECT_EQ(edits[0].text, "one\ntwo\n");
  EXPECT_FALSE(edits[1].new_file);
  EXPECT_EQ(edits[1].text, std::nullopt) << "a changed file's text isn't carried";
  EXPECT_EQ(in_exists,
            (std::map<std::string, bool>{{"c1", false}, {"r", false}, {"c2", false}, {"c3", true}, {"c4", false}}));
}

// The same look again is answered from the first: the line the person saw for
// it is the one its result keeps, which the task's views show for that result.
TEST_F(Runner, TheSameLookAgainKeepsThePersonsLineAsItsResultsLine) {
  dir.write("a.txt", "x\n");
  const std::string read = R"({"path":"a.txt"})";
  run({scripted_calls({call("c1", "read", read)}), scripted_calls({call("c2", "read", read)}), scripted_text("done")});
  ASSERT_EQ(ended().size(), 2u);
  EXPECT_EQ(ended()[1].summary, "the same as step 1");
  std::vector<std::string> labels;
  for (const tovrin::json::Json& m : state->messages)
    if (m.value("role", "") == "tool") labels.push_back(m.value("tovrin_label", ""));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[1], ended()[1].summary);
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[1].rfind("The same read as at step 1, and nothing has changed since", 0), 0u) << results()[1];
}

// The call's record is on the disk before its tool runs, for a read that runs
// beside the gate's check too: a read of the task's own record file finds it.
TEST_F(Runner, ACallsRecordIsWrittenBeforeItsToolRuns) {
  const std::string record = task_id + ".jsonl";
  run({scripted_calls({call("c1", "read", R"({"path":")" + record + R"("})")}), scripted_text("done")});
  ASSERT_EQ(results().size(), 1u);
  const std::string read = results()[0];
  const std::size_t line = read.find(R"("record":"tool_call")");
  ASSERT_NE(line, std::string::npos) << read;
  EXPECT_NE(read.find(R"("id":"c1")"), std::string::npos) << read;
  EXPECT_EQ(read.find(R"("record":"tool_result")"), std::string::npos) << read;
}

// The PostToolUse hooks come last: the call's record and its line are out
// first, and what the hooks add reaches the model, not the record.
TEST_F(Runner, APostToolUseHookRunsAfterTheCallIsRecordedAndShown) {
  dir.write("a.txt", "x\n");
  const std::filesystem::path seen = dir.path() / "seen";
  state->hooks.yours.push_back(hooks::Hook{"PostToolUse", std::nullopt,
                                    "cat > '" + seen.string() + "'; echo 'read the tests too' >&2; exit 2",
                                    std::chrono::seconds(60), true, std::nullopt, std::nullopt});
  run({scripted_calls({call("c1", "read", R"({"path":"a.txt"})")}), scripted_text("done")});
  auto recorded = records("tool_result");
  ASSERT_EQ(recorded.size(), 1u);
  const std::string content = recorded[0].value("content", "");
  EXPECT_EQ(content.find("read the tests too"), std::string::npos) << content;
  ASSERT_EQ(results().size(), 1u);
  EXPECT_TRUE(results()[0].ends_with("\n(A hook of the person's says, after it ran: read the tests too)")) << results()[0];
  const tovrin::json::Json input = tovrin::json::Json::parse(tovrin::testing::read_file(seen));
  EXPECT_EQ(input["tool_response"]["content"], content);
}

TEST_F(Runner, ACdIntoAMissingFolderNamedLikeTheProjectIsLeftOut) {
  const std::string name = std::filesystem::canonical(dir.path()).filename().string();
  const std::string folder = "/no-such-place/" + name;
  run({scripted_calls({call("c1", "run", R"({"command":"cd )" + folder + R"( && echo hi"})")}), scripted_text("done")});
  ASSERT_EQ(results().size(), 1u);
  const std::string words = "`cd " + folder + "` was left out: there's no such folder, and it names this project, "
                            "where each command starts";
  EXPECT_EQ(results()[0].rfind("(" + words + ".)\nexit code 0, ", 0), 0u) << results()[0];
  EXPECT_NE(results()[0].find("\nhi\n"), std::string::npos) << results()[0];
  const std::vector<std::string> said = notes();
  EXPECT_NE(std::find(said.begin(), said.end(), "info: " + words), said.end());
}

TEST_F(Runner, ACdIntoAMissingFolderIsNotRun) {
  run({scripted_calls({call("c1", "run", R"({"command":"cd /no-such-folder-here && ls"})")}), scripted_text("done")});
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].rfind("not run: /no-such-folder-here doesn't exist. Commands run in the project folder (", 0), 0u)
      << results()[0];
  ASSERT_EQ(ended().size(), 1u);
  EXPECT_EQ(ended()[0].summary, "not run: /no-such-folder-here doesn't exist");
}

TEST_F(Runner, PlanModeRunsOnlyCommandsThatRead) {
  state->options.mode = TaskMode::plan;
  run({scripted_calls({call("c1", "run", R"({"command":"rm -f x"})")}),
       scripted_calls({call("c2", "plan", R"({"steps":[{"step":"look","state":"now"},{"step":1,"state":"now"}]})")}),
       scripted_text("done")});
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[0], "not run: plan mode runs only commands that read");
  // Plan mode offers no plan tool: the model keeps its plan in its answer.
  EXPECT_EQ(results()[1], "there's no tool plan here; the tools are read, search, run, ask");
  ASSERT_GE(ended().size(), 1u);
  EXPECT_EQ(ended()[0].summary, "not allowed: plan mode runs only commands that read");
  EXPECT_EQ(count<events::Plan>(), 0u);
}

TEST_F(Runner, ASecretLookingFileIsNotReadWithoutAYes) {
  dir.write(".env", "KEY=1\n");
  TaskOutcome outcome = run({scripted_calls({call("c1", "read", R"({"path":".env"})")}), scripted_text("done")});
  EXPECT_EQ(outcome, TaskOutcome::done);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0], "not run: .env: it usually holds secrets, and the computer answering would read it; it needs "
                          "the person's yes, and no one is here to give it. Do the task without it.");
}

// The quick check compares a changed file with its earlier text through a
// copy in the task's scratch folder, which goes once the check is done.
TEST_F(Runner, TheEarlierTextOfAQuickCheckIsGoneAfterTheCheck) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 isn't installed";
  dir.write("m.py", "a = 1\nprint(a)\n");
  run({scripted_calls({call("r1", "read", R"({"path":"m.py"})")}),
       scripted_calls({call("e1", "edit", R"j({"path":"m.py","old":"print(a)","new":"print(a, missing_name)"})j")}),
       scripted_text("done")});
  ASSERT_EQ(results().size(), 2u);
  EXPECT_NE(results()[1].find("A Python check finds a problem the change brought in, in m.py:"), std::string::npos)
      << results()[1];
  const std::optional<std::filesystem::path> scratch = runner::task_tools_of(state->tool_runner)->scratch;
  ASSERT_TRUE(scratch);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(*scratch))
    if (entry.path().filename().string().starts_with("before-")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A patch that changed one file and then failed on the next is still checked
// for the file it changed.
TEST_F(Runner, APatchThatFailedAfterChangingAFileIsCheckedForIt) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 isn't installed";
  dir.write("m.py", "a = 1\nprint(a)\n");
  dir.write("n.py", "b = 2\n");
  state->patch_edits = true;  // the model edits files by patches
  const std::string patch =
      "*** Begin Patch\n*** Update File: m.py\n@@\n-print(a)\n+print(a, missing_name)\n"
      "*** Update File: n.py\n@@\n-no such line\n+x\n*** End Patch\n";
  run({scripted_calls({call("r1", "read", R"({"paths":["m.py","n.py"]})")}),
       scripted_calls({call("p1", "apply_patch", tovrin::json::Json{{"input", patch}}.dump())}), scripted_text("done")});
  ASSERT_EQ(results().size(), 2u);
  ASSERT_EQ(ended().size(), 2u);
  EXPECT_FALSE(ended()[1].ok) << results()[1];
  EXPECT_NE(results()[1].find("A Python check finds a problem the change brought in, in m.py:"), std::string::npos)
      << results()[1];
}

TEST_F(Runner, ACommandPastItsTimeIsStoppedWhenTheBackgroundIsFull) {
  std::vector<tovrin::testing::ScriptedReply> replies;
  for (int i = 1; i <= 3; ++i)
    replies.push_back(scripted_calls(
        {call("b" + std::to_string(i), "run", R"({"background":true,"command":"sleep 3)" + std::to_string(i) + "\"}")}));
  replies.push_back(scripted_calls({call("c4", "run", R"({"command":"sleep 34","timeout":1})")}));
  replies.push_back(scripted_text("done"));
  run(std::move(replies));
  ASSERT_EQ(results().size(), 4u);
  EXPECT_EQ(results()[3].rfind("stopped: it ran past its time limit, ", 0), 0u) << results()[3];
  const std::vector<std::string> said = notes();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "info: sleep 34 ran past its 1 s, and 3 commands already run in the background, so it was stopped"),
            said.end());
  ASSERT_EQ(ended().size(), 4u);
  EXPECT_EQ(ended()[3].summary.rfind("ran sleep 34: no exit code, ", 0), 0u) << ended()[3].summary;
  EXPECT_FALSE(ended()[3].ok);
  // Each start is recorded as one, with whether it runs in the sandbox.
  std::vector<std::string> started;
  for (const tovrin::json::Json& r : records("background"))
    if (!r.contains("ended")) {
      EXPECT_EQ(r.value("started", false), true) << r.dump();
      EXPECT_EQ(r.value("sandboxed", false), true) << r.dump();
      started.push_back(r.value("id", ""));
    }
  EXPECT_EQ(started, (std::vector<std::string>{"bg1", "bg2", "bg3"}));
}

// A command that outlives its time goes on in the background, and the step's
// output, read as run:N, is all it wrote so far, not the tail the model was shown.
TEST_F(Runner, ACommandMovedToTheBackgroundKeepsItsWholeOutputForItsStep) {
  run({scripted_calls({call("c1", "run", R"({"command":"seq 1 60; sleep 30","timeout":1})")}),
       scripted_calls({call("c2", "read", R"({"path":"run:1","lines":100})")}), scripted_text("done")});
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[0].rfind("Still running after 1 s, so it moved to the background as bg1", 0), 0u) << results()[0];
  EXPECT_NE(results()[0].find("lines before these"), std::string::npos) << results()[0];
  EXPECT_NE(results()[1].find("1\t1\n2\t2\n"), std::string::npos) << results()[1];
  EXPECT_EQ(results()[1].find("lines before these"), std::string::npos) << results()[1];
}

// A command moved to the background takes what the proxy saw while it ran, as
// one that finished does: its reply tells the refusals and its "reached" line
// is its own, and the next command starts from nothing.
TEST_F(Runner, ACommandMovedToTheBackgroundTakesTheSitesItReached) {
  {
    std::lock_guard lock(state->internet->record->lock);
    internet_proxy_note_reached(state->internet->record->record, "pypi.org");
    internet_proxy_note_refused(state->internet->record->record, SiteRefusal{"example.com", 443, RefusedNotAllowed{}});
  }
  run({scripted_calls({call("c1", "run", R"({"command":"sleep 30","timeout":1})")}),
       scripted_calls({call("c2", "run", R"({"command":"true"})")}), scripted_text("done")});
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ(results()[0].rfind("Still running after 1 s, so it moved to the background as bg1", 0), 0u) << results()[0];
  EXPECT_NE(results()[0].find("\n(tovrin refused example.com: "), std::string::npos) << results()[0];
  EXPECT_EQ(results()[1].find("tovrin refused"), std::string::npos) << results()[1];
  const std::vector<tovrin::json::Json> reached = records("reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["command"], "sleep 30");
  EXPECT_EQ(reached[0]["reached"], tovrin::json::Json::array({"pypi.org"}));
}

// A command started in the background takes what the proxy saw while its start
// waited for the first output, as one moved there does: its start answer tells
// the refusals and the "reached" line is its own, whether it goes on or ended
// at once; the next command starts from nothing.
TEST_F(Runner, ACommandStartedInTheBackgroundTakesTheSitesItReached) {
  struct Case {
    const char* command;
    const char* answer_begins;
  };
  const Case cases[] = {{"sleep 30", "started in the background as bg1"},
                        {"exit 3", "it ended at once, so nothing runs in the background: exit 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (&c != &cases[0]) {  // each case in a task of its own
      TearDown();
      SetUp();
    }
    {
      std::lock_guard lock(state->internet->record->lock);
      internet_proxy_note_reached(state->internet->record->record, "pypi.org");
      internet_proxy_note_refused(state->internet->record->record,
                                  SiteRefusal{"example.com", 443, RefusedNotAllowed{}});
    }
    run({scripted_calls({call("b1", "run", tovrin::json::Json{{"background", true}, {"command", c.command}}.dump())}),
         scripted_calls({call("c2", "run", R"({"command":"true"})")}), scripted_text("done")});
    ASSERT_EQ(results().size(), 2u);
    EXPECT_EQ(results()[0].rfind(c.answer_begins, 0), 0u) << results()[0];
    EXPECT_NE(results()[0].find("\n(tovrin refused example.com: "), std::string::npos) << results()[0];
    EXPECT_EQ(results()[1].find("tovrin refused"), std::string::npos) << results()[1];
    const std::vector<tovrin::json::Json> reached = records("reached");
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0]["command"], std::string(c.command));
    EXPECT_EQ(reached[0]["reached"], tovrin::json::Json::array({"pypi.org"}));
  }
}

// A task reopened from its records knows the files its calls read, as they
// were: an edit of one goes through, one changed since is refused, and a file
// never read must be read first.
TEST_F(Runner, AReopenedTaskKnowsTheFilesItsCallsRead) {
  dir.write("a.txt", "x\n");
  dir.write("b.txt", "p\n");
  dir.write("c.txt", "c\n");
  run({scripted_calls({call("c1", "read", R"({"path":"a.txt"})"), call("c2", "read", R"({"path":"b.txt"})")}),
       scripted_text("read them")});
  const std::vector<tovrin::json::Json> recorded = records("tool_result");
  ASSERT_EQ(recorded.size(), 2u);
  ASSERT_TRUE(recorded[0].contains("seen")) << recorded[0].dump();
  const tools::Digest x = tools::sha256("x\n");
  EXPECT_EQ(recorded[0]["seen"], (tovrin::json::Json{{"a.txt", hex_encode(std::span<const std::uint8_t>(x))}}));
  EXPECT_FALSE(recorded[1]["seen"].contains("a.txt")) << "each change is recorded once";

  dir.write("b.txt", "changed by the person\n");
  std::vector<tovrin::json::Json> lines = read_file_lines(dir.path() / (task_id + ".jsonl")).value();
  lines.insert(lines.begin(), tovrin::json::Json{{"record", "task"},
                                                 {"at_ms", 1},
                                                 {"folder", dir.path().string()},
                                                 {"model", "stub"},
                                                 {"mode", "go"}});
  TaskOptions options;
  options.budget_micro_credits = 1'000'000'000;
  options.sandboxed = true;
  auto reopened = turn_reopen_records(dir.path() / (task_id + ".jsonl"), lines, options,
                                      [this](Event e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(reopened) << reopened.error().text();
  TearDown();
  *state = std::move(*reopened);
  state->window = 131'072;
  state->answer_tokens = 1'000;
  state->retry_sleep = [](Wait) -> Task<void> { co_return; };
  runner::tool_runner_install(*state);
  turn_push_person_message(*state, tovrin::json::Json{{"role", "user"}, {"content", "now change them"}});
  const std::size_t before = results().size();
  run({scripted_calls({call("e1", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                       call("e2", "edit", R"({"path":"b.txt","old":"changed","new":"kept"})"),
                       call("e3", "edit", R"({"path":"c.txt","old":"c","new":"d"})")}),
       scripted_text("done")});
  const std::vector<std::string> told = results();
  ASSERT_EQ(told.size(), before + 3);
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "a.txt"), "y\n") << told[before];
  EXPECT_EQ(told[before + 1], "b.txt changed since you read it; read it again first");
  EXPECT_EQ(told[before + 2], "read c.txt first; edits need the file as it is");
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "b.txt"), "changed by the person\n");
}

// A patch that moves a file and then stops at a file never read has still
// changed the task's files: the moved file's old and new places both count,
// so a commit of the task takes the removal with the new file.
TEST_F(Runner, APatchThatStoppedCountsTheFilesItChangedAndAMovesOldPlace) {
  state->patch_edits = true;  // the model edits files by patches
  dir.write("a.txt", "x\n");
  dir.write("b.txt", "q\n");
  const std::string patch =
      "*** Begin Patch\n*** Update File: a.txt\n*** Move to: c.txt\n@@\n-x\n+y\n"
      "*** Update File: b.txt\n@@\n-q\n+r\n*** End Patch";
  run({scripted_calls({call("r1", "read", R"({"path":"a.txt"})")}),
       scripted_calls({call("p1", "apply_patch", tovrin::json::Json{{"input", patch}}.dump())}), scripted_text("done")});
  const std::vector<std::string> told = results();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[1].find("The patch stopped at b.txt: read b.txt first"), std::string::npos) << told[1];
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "c.txt"), "y\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.txt"));
  EXPECT_EQ(state->changed_files, (std::set<std::string>{"a.txt", "c.txt"}));
  // The files it changed before it stopped are the task's recent ones too.
  EXPECT_EQ(state->rules.recent_files, std::vector<std::string>{"c.txt"});
}

}  // namespace
}  // namespace tovrin::agent::test
