#include "cli/agent/run/background.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/run/output.hpp"
#include "cli/agent/tools/context.hpp"
#include "testing/run.hpp"

extern char** environ;

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(BackgroundOutput, CapDropsOldestAndCountsThem) {
  BackgroundOutput out;
  std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < 3000; ++i) output_lines_append(out, line);
  EXPECT_EQ(out.kept.size(), 2621u);
  EXPECT_EQ(out.dropped, 379u);
  EXPECT_EQ(out.bytes_kept, 262100u);
}

TEST(BackgroundOutput, LineBreaksAndUnfinishedLines) {
  BackgroundOutput out;
  output_lines_append(out, "a\r\nb\rc\nhalf");
  EXPECT_EQ(output_lines_snapshot(out), (std::vector<std::string>{"a", "b", "c", "half"}));
  output_lines_append(out, "\x1b[1m-done\n");
  EXPECT_EQ(output_lines_snapshot(out), (std::vector<std::string>{"a", "b", "c", "half-done"}));
  BackgroundOutput endless;
  output_lines_append(endless, std::string(kPartialLineCap + 10, 'z'));
  EXPECT_EQ(endless.kept.size(), 1u);
  EXPECT_EQ(endless.kept.front().size(), kPartialLineCap);
  EXPECT_EQ(endless.partial.size(), 10u);
}

TEST(EndReasonWords, Table) {
  std::pair<EndReason, const char*> cases[] = {
      {EndReason::Signal, "ended by a signal"},          {EndReason::Exited, "exit 3"},
      {EndReason::StoppedByRozadu, "stopped by the rozadu"}, {EndReason::StoppedByYou, "stopped by you"},
      {EndReason::Quiet, "quiet and unread for too long"}, {EndReason::PastTime, "past its time (30 minutes)"},
      {EndReason::TaskEnded, "the task ended"},
  };
  for (auto [reason, words] : cases) EXPECT_EQ(end_reason_words(reason, 3, 1800s), words);
}

TEST(FirstLineReply, TheFirstLineInThePersonsWords) {
  struct Case {
    std::string text, summary;
  } cases[] = {
      {"stopped by the rozadu\r\nmore", "stopped by tovrin code"},
      {"The rozadu stopped: not allowed by your notes: no edits to src/gen",
       "tovrin code stopped: not allowed by your memories: no edits to src/gen"},
      {"a share of the seeds", "a share of the credits"},
      // Only the agent's own phrases change.
      {"see the release notes and the seeds file", "see the release notes and the seeds file"},
      {"", ""},
      {"one line", "one line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_line_reply(c.text).summary, c.summary) << c.text;
    EXPECT_EQ(first_line_reply(c.text).text, c.text);
    EXPECT_EQ(tools::first_line_reply(c.text).summary, c.summary) << c.text;
  }
}

TEST(BackgroundIdOf, Table) {
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {"run:bg2", "bg2"}, {"RUN:BG2", "bg2"}, {"bg2", "bg2"}, {" 2 ", "bg2"}, {"+7", "bg7"},
      {"nothing", std::nullopt}, {"bg", std::nullopt}, {"bg99999999999", std::nullopt},
  };
  for (auto [text, id] : cases) EXPECT_EQ(background_id_of(text), id) << text;
}

TEST(StopArgumentText, Table) {
  std::pair<nlohmann::json, std::optional<std::string>> cases[] = {
      {{{"stop", 2}}, "bg2"},        {{{"stop", "run:bg2"}}, "bg2"},     {{{"stop", " x "}}, "x"},
      {{{"stop", ""}}, std::nullopt}, {{{"stop", "  "}}, std::nullopt},  {{{"stop", -1}}, std::nullopt},
      {{{"stop", true}}, std::nullopt}, {nlohmann::json::object(), std::nullopt},
  };
  for (auto& [args, id] : cases) EXPECT_EQ(stop_argument_text(args), id) << args.dump();
}

BackgroundCommandSet::NewCommand record_of(std::string command, std::string output, Clock::time_point at = Clock::now()) {
  return {std::move(command), std::nullopt, at, 1800s, std::move(output), false, Watch<StopRequest>{}};
}

TEST(BackgroundCommandSet, AtMostThreeRunAndIdsKeepCounting) {
  BackgroundCommandSet table;
  EXPECT_EQ(table.add_if_room(record_of("a", "")), "bg1");
  EXPECT_EQ(table.add_if_room(record_of("b", "")), "bg2");
  EXPECT_EQ(table.add_if_room(record_of("c", "")), "bg3");
  EXPECT_EQ(table.add_if_room(record_of("d", "")), std::nullopt);
  EXPECT_TRUE(table.background_record_end("bg2", EndReason::Exited, 0, 1.0));
  EXPECT_EQ(table.add_if_room(record_of("e", "")), "bg4");
  EXPECT_EQ(table.running().size(), 3u);
  EXPECT_EQ(table.background_lookup(" RUN:BG2 ", EndReason::StoppedByRozadu, 0).error().text(), "bg2 has already ended");
  EXPECT_EQ(table.background_lookup("nothing", EndReason::StoppedByRozadu, 0).error().text(),
            "there's no background command nothing");
  EXPECT_TRUE(table.background_lookup("1", EndReason::StoppedByRozadu, 0));
}

// Stopping every command at the task's end: nothing to wait for with none
// running; a group that ignores SIGTERM gets SIGKILL once half a second has passed.
TEST(BackgroundCommandSet, StopAllWaitsHalfASecondForAGroupThatIgnoresTerm) {
  BackgroundCommandSet none;
  const Clock::time_point empty_start = Clock::now();
  none.background_stop_all();
  EXPECT_LT(Clock::now() - empty_start, 400ms);

  testing::TempDir dir;
  const fs::path ready = dir.path() / "ready";
  const std::string script = "trap '' TERM; : > '" + ready.string() + "'; while :; do sleep 1; done";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  struct GroupKept {
    pid_t group;
    ~GroupKept() {
      if (group > 0 && ::kill(-group, SIGKILL) == 0) ::waitpid(group, nullptr, 0);
    }
  } kept{pid};
  // The shell ignores TERM from the moment the file is there.
  const Clock::time_point give_up = Clock::now() + 30s;
  while (!fs::exists(ready) && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));

  BackgroundCommandSet table;
  BackgroundCommandSet::NewCommand c = record_of("trap '' TERM", "");
  c.group = pid;
  ASSERT_EQ(table.add_if_room(std::move(c)), "bg1");
  const Clock::time_point start = Clock::now();
  table.background_stop_all();
  EXPECT_GE(Clock::now() - start, 500ms);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  kept.group = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(BackgroundCommandSet, ReadViewsWithNumberedLines) {
  BackgroundCommandSet table;
  Clock::time_point t0 = Clock::now();
  ASSERT_EQ(table.add_if_room(record_of("make", numbered(1, 100)), t0), "bg1");
  std::string last = *table.background_read("bg1", std::nullopt, 20, t0 + 4s);
  EXPECT_TRUE(last.starts_with("bg1 `make`: still running, 4 s in.\n"
                               "(lines before 81 aren't shown: read run:bg1 with from for them)\n81\tline 81\n"))
      << last;
  EXPECT_TRUE(last.ends_with("100\tline 100\n"));
  std::string head = *table.background_read("bg1", 1, 20, t0);
  EXPECT_TRUE(head.ends_with("20\tline 20\n(80 more lines: read from 21)\n")) << head;
  EXPECT_TRUE(table.background_read("bg1", 500, 20, t0)->ends_with(": still running, 0 s in.\n(it has written 100 lines)\n"));
  EXPECT_EQ(table.background_read("bg9", 1, 20), std::nullopt);
  table.background_record_end("bg1", EndReason::PastTime, 0, 1800.04);
  EXPECT_TRUE(table.background_read("bg1", 100, 1)->starts_with("bg1 `make`: ended: past its time (30 minutes), after 1800.0 s.\n"));

  ASSERT_EQ(table.add_if_room(record_of("quiet", "")), "bg2");
  EXPECT_EQ(*table.background_read("bg2", std::nullopt, 20), "bg2 `quiet`: still running, 0 s in.\n(no output yet)\n");
  ASSERT_EQ(table.add_if_room(record_of("long", std::string(1000, 'w'))), "bg3");
  EXPECT_EQ(*table.background_read("bg3", std::nullopt, 20), "bg3 `long`: still running, 0 s in.\n1\t" + std::string(400, 'w') + "\n");
}

TEST(BackgroundCommandSet, ReadAfterDroppedLinesSaysSo) {
  BackgroundCommandSet table;
  std::string out;
  for (int i = 0; i < 3000; ++i) out += std::string(99, 'x') + "\n";
  ASSERT_TRUE(table.add_if_room(record_of("big", out)));
  std::string view = *table.background_read("bg1", 1, 2);
  EXPECT_NE(view.find("(lines before 380 aren't shown: read run:bg1 with from for them; lines 1 to 379 are no longer "
                      "kept)\n380\t"),
            std::string::npos)
      << view.substr(0, 200);
}

TEST(BackgroundCommandSet, LatestAndFirstLines) {
  BackgroundCommandSet table;
  ASSERT_TRUE(table.add_if_room(record_of("c", numbered(1, 100, "abcd"))));
  std::string latest = table.background_latest_lines("bg1");
  EXPECT_TRUE(latest.starts_with("(60 lines before these; read run:bg1 for more)\nabcd61\n")) << latest;
  EXPECT_TRUE(latest.ends_with("abcd100\n"));
  auto summary = table.background_first_view("bg1", std::nullopt);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->first_lines, numbered(1, 40, "abcd"));
  EXPECT_EQ(summary->first_non_blank, (std::vector<std::string>{"abcd1", "abcd2", "abcd3"}));
  EXPECT_EQ(summary->more_non_blank, 97u);
  EXPECT_EQ(summary->last_lines, (std::vector<std::string>{"abcd98", "abcd99", "abcd100"}));
  EXPECT_EQ(summary->lines_before, 97u);
  ASSERT_TRUE(table.add_if_room(record_of("huge", std::string(5000, 'h') + "\n")));
  EXPECT_EQ(table.background_latest_lines("bg2"), "(1 lines before these; read run:bg2 for more)\n");
}

TEST(BackgroundCommandSet, TicksEndQuietOrPastTimeWithInjectedTime) {
  BackgroundCommandSet table;
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(table.add_if_room(record_of("s", "", t0), t0));
  EXPECT_EQ(tick_end(table, "bg1", t0, 1800s, t0 + 599s), std::nullopt);
  EXPECT_EQ(tick_end(table, "bg1", t0, 1800s, t0 + 600s), EndReason::Quiet);
  table.background_read("bg1", std::nullopt, 1, t0 + 500s);  // reading counts as activity
  EXPECT_EQ(tick_end(table, "bg1", t0, 1800s, t0 + 1000s), std::nullopt);
  table.background_append_output("bg1", "tick\n", t0 + 1790s);
  EXPECT_EQ(tick_end(table, "bg1", t0, 1800s, t0 + 1800s), EndReason::PastTime);
  EXPECT_EQ(tick_end(table, "bg7", t0, 1800s, t0), EndReason::Quiet);
}

TEST(BackgroundCommandSet, EndReportAndEvent) {
  BackgroundCommandSet table;
  ASSERT_TRUE(table.add_if_room(record_of("srv", "a\nb\nc\nd\npartial")));
  EXPECT_EQ(table.background_take_end_report("bg1"), std::nullopt);
  table.background_record_end("bg1", EndReason::StoppedByRozadu, 0, 2.5);
  auto report = table.background_take_end_report("bg1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->last_lines, (std::vector<std::string>{"c", "d", "partial"}));
  EXPECT_EQ(report->lines_before, 2u);
  BackgroundEndedEvent event = background_ended_event(*report);
  EXPECT_EQ(event.words, "stopped by tovrin code");
  EXPECT_EQ(event.exited, 0u);
}

// The last lines are pieces of the output's text: an unfinished line whose lone
// carriage returns became line breaks gives a piece for each, counted before.
TEST(BackgroundCommandSet, LastLinesSplitTheUnfinishedLine) {
  BackgroundCommandSet table;
  ASSERT_TRUE(table.add_if_room(record_of("progress", "a\nb\nc\n10%\r20%\r30%")));
  auto [last, before] = table.background_last_text_lines("bg1", 3);
  EXPECT_EQ(last, (std::vector<std::string>{"10%", "20%", "30%"}));
  EXPECT_EQ(before, 3u);
  ASSERT_TRUE(table.add_if_room(record_of("quiet", "")));
  auto [empty, none] = table.background_last_text_lines("bg2", 3);
  EXPECT_EQ(empty, (std::vector<std::string>{""}));
  EXPECT_EQ(none, 0u);
}

// The run tool's background mode against real commands.
class BackgroundCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made);
    rt = std::move(*made);
    fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "project");
    fs::create_directories(root / "tmp");
    commands.settings = {.runs_in_sandbox = false, .project = root / "project", .temporary = root / "tmp"};
    commands.environment = {{"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override {
    table->background_stop_all();
    rt->shutdown();
  }

  ToolReply call(nlohmann::json args) {
    BackgroundCallContext context{table, &commands, [this](const BackgroundEvent& e) { events.push_back(e); },
                                  [this](const BackgroundRecord& r) { records.push_back(r); }};
    auto wrapped = [](nlohmann::json a, BackgroundCallContext c) -> Task<Result<ToolReply>> {
      co_return co_await run_background_call(std::move(a), std::move(c));
    };
    return *rt->block_on(wrapped(std::move(args), std::move(context)));
  }

  static Task<Result<bool>> wait_ended(std::shared_ptr<BackgroundCommandSet> t, std::string id) {
    co_await background_wait_ended(t, id);
    co_return true;
  }

  testing::TempDir dir;
  CommandContext commands;
  std::shared_ptr<BackgroundCommandSet> table = std::make_shared<BackgroundCommandSet>();
  std::unique_ptr<Runtime> rt;
  std::vector<BackgroundEvent> events;
  std::vector<BackgroundRecord> records;
};

TEST_F(BackgroundCallTest, ACommandThatEndsAtOnce) {
  ToolReply ok = call({{"command", "true"}, {"background", true}});
  EXPECT_TRUE(ok.text.starts_with("it ended at once, so nothing runs in the background: exit 0, after ")) << ok.text;
  EXPECT_TRUE(ok.text.ends_with(" s. A command that starts something and returns, as one ending with & does, leaves "
                                "nothing running: what it started ended with it. Run the server itself.\n(no output "
                                "yet)\n"));
  EXPECT_EQ(ok.summary, "true ended at once: exit 0");
  EXPECT_TRUE(ok.ok);
  ToolReply failed = call({{"command", "echo oops; false"}, {"background", true}});
  EXPECT_TRUE(failed.text.ends_with(" s.\noops\n")) << failed.text;
  EXPECT_FALSE(failed.ok);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].sandboxed, false);
  EXPECT_EQ(events.size(), 4u);  // started and ended, twice
}

TEST_F(BackgroundCallTest, StartReadStopAndTheLimitOfThree) {
  ToolReply first = call({{"command", "echo hello; exec sleep 600"}, {"background", true}, {"timeout", "5"}});
  EXPECT_EQ(first.text,
            "started in the background as bg1; it keeps running while you work. Its first lines:\nhello\nRead run:bg1 "
            "for its newest output, and end it with run and stop \"bg1\". It ends by itself after 10 minutes quiet "
            "and unread, after 30 minutes in all, and when the task ends.");
  EXPECT_EQ(first.summary, "started echo hello; exec sleep 600 in the background as bg1");
  ASSERT_TRUE(call({{"command", "sleep 600"}, {"background", true}}).ok);
  ToolReply third = call({{"command", "sleep 600"}, {"background", true}, {"timeout", 5000}});
  EXPECT_NE(third.text.find("(no output yet)\nRead run:bg3"), std::string::npos);
  EXPECT_NE(third.text.find("after 60 minutes in all"), std::string::npos);
  ToolReply fourth = call({{"command", "sleep 600"}, {"background", true}});
  EXPECT_EQ(fourth.text,
            "not run: 3 commands already run in the background (bg1, bg2, bg3); end one first, as run {\"stop\": "
            "\"bg1\"}");
  EXPECT_FALSE(fourth.ok);
  ToolReply stopped = call({{"stop", "BG2"}, {"background", true}, {"command", "sleep 1"}});
  EXPECT_TRUE(stopped.text.starts_with("bg2 `sleep 600` has ended: stopped by the rozadu, after ")) << stopped.text;
  EXPECT_TRUE(stopped.text.ends_with(" s. Its last lines:\n(no output)\n"));
  EXPECT_EQ(stopped.summary, "stopped bg2, sleep 600");
  EXPECT_EQ(call({{"stop", 2}}).text, "bg2 has already ended");
  EXPECT_EQ(call({{"stop", "nothing"}}).text, "there's no background command nothing");
  EXPECT_TRUE(call({{"command", "sleep 600"}, {"background", true}}).text.starts_with(
      "started in the background as bg4;"));
  EXPECT_EQ(records.back().id, "bg4");
}

TEST_F(BackgroundCallTest, WhatAnEndedShellLeftInItsGroupIsStopped) {
  std::string marker = "tovrin-left-" + std::to_string(::getpid());
  ToolReply reply = call({{"command", "(exec -a " + marker + " sleep 600) & echo started"}, {"background", true}});
  EXPECT_TRUE(reply.text.starts_with("it ended at once, so nothing runs in the background: exit 0")) << reply.text;
  EXPECT_EQ(::system(("ps -eo stat=,args= | grep -v grep | grep -v '^Z' | grep -q " + marker).c_str()) == 0, false);
}

TEST_F(BackgroundCallTest, StopLeavesNothingOfTheGroup) {
  std::string marker = "tovrin-bg-" + std::to_string(::getpid());
  std::string running = "ps -eo stat=,args= | grep -v grep | grep -v '^Z' | grep -q " + marker;
  ASSERT_TRUE(call({{"command", "(trap '' TERM; exec -a " + marker + " sleep 600) & echo up; exec -a " + marker +
                                    " sleep 600"},
                    {"background", true}})
                  .ok);
  EXPECT_EQ(::system(running.c_str()), 0);
  ToolReply stopped = call({{"stop", "bg1"}});
  EXPECT_TRUE(stopped.text.ends_with(" s. Its last lines:\nup\n")) << stopped.text;
  EXPECT_NE(::system(running.c_str()), 0);
}

TEST_F(BackgroundCallTest, TotalLimitEndsTheCommand) {
  // A silent command, and one whose output comes faster than the limit checks' pace (its
  // first lines never settle, so its start answer already tells its end). The second
  // waits between lines in the shell itself, with no program started for it, so a
  // loaded machine doesn't slow its lines past the settling pause.
  struct Case {
    std::string command;
    std::string start_says;
  } cases[] = {{"echo tick; exec sleep 600", "after 1 s in all"},
               {"exec 3< <(exec sleep 600); while :; do echo tick; read -t 0.1 -u 3 x; done",
                "nothing runs in the background: past its time (1 s)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    table = std::make_shared<BackgroundCommandSet>();
    ToolReply reply = call({{"command", c.command}, {"background", true}, {"timeout", 0}});
    EXPECT_NE(reply.text.find(c.start_says), std::string::npos) << reply.text;
    ASSERT_TRUE(rt->block_on(wait_ended(table, "bg1")));
    auto report = table->background_take_end_report("bg1");
    ASSERT_TRUE(report);
    EXPECT_EQ(end_reason_words(report->reason, report->code, report->limit), "past its time (1 s)");
    ASSERT_FALSE(report->last_lines.empty());
    EXPECT_EQ(report->last_lines.back(), "tick");
  }
}

TEST_F(BackgroundCallTest, ACommandThatWritesAllTheTimeStillEndsAtItsLimit) {
  // Output is always ready here, so the limit checks must not wait for a pass the
  // tick itself wins.
  (void)call({{"command", "exec yes tick"}, {"background", true}, {"timeout", 0}});
  ASSERT_TRUE(rt->block_on(wait_ended(table, "bg1")));
  auto report = table->background_take_end_report("bg1");
  ASSERT_TRUE(report);
  EXPECT_EQ(end_reason_words(report->reason, report->code, report->limit), "past its time (1 s)");
}

TEST_F(BackgroundCallTest, OutputAfterTheEndIsKeptUntilOneDeadline) {
  // What is on its way when the drain starts is kept; a writer that never stops
  // (one outside the stopped group, say) doesn't hold the end back past the deadline.
  struct Case {
    const char* command;
    bool ends_by_itself;
  } cases[] = {{"echo 1; echo 2", true}, {"while :; do echo x; sleep 0.05; done", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    table = std::make_shared<BackgroundCommandSet>();
    auto started = start_command(rt->executor(), commands, c.command);
    ASSERT_TRUE(started);
    const pid_t group = started->process.pid();
    std::shared_ptr<OutputChannel> channel = spawn_output_readers(rt->executor(), started->process);
    auto id = table->add_if_room({"count", group, Clock::now(), 60s, "", false, {}});
    ASSERT_TRUE(id);
    auto drain = [](std::shared_ptr<BackgroundCommandSet> t, std::string i, std::shared_ptr<OutputChannel> ch)
        -> Task<Result<bool>> {
      co_await background_drain(*t, i, *ch, 2s);
      co_return true;
    };
    ASSERT_TRUE(rt->block_on(drain(table, *id, channel)));
    if (c.ends_by_itself) {
      EXPECT_EQ(table->background_output_of(*id), "1\n2");
    } else {
      EXPECT_TRUE(table->background_output_of(*id).starts_with("x\n")) << table->background_output_of(*id);
      ::kill(-group, SIGKILL);
    }
    auto reaped = [](Process& p) -> Task<Result<ExitStatus>> { co_return co_await p.wait(); };
    (void)rt->block_on(reaped(started->process));
  }
}

TEST_F(BackgroundCallTest, AStopEndsACommandWithoutAKnownGroup) {
  auto started = start_command(rt->executor(), commands, "exec sleep 600");
  ASSERT_TRUE(started);
  RunningCommand running{std::move(started->process), std::nullopt, std::nullopt, nullptr, BoundedOutput(),
                         Clock::now()};
  running.channel = spawn_output_readers(rt->executor(), running.process);
  Watch<StopRequest> stop;
  auto id = table->add_if_room({"sleep", std::nullopt, running.started, 60s, "", false, stop});
  ASSERT_TRUE(id);
  background_keeper(rt->executor(), table, *id, std::move(running), stop, 60s);
  ASSERT_TRUE(table->background_lookup(*id, EndReason::StoppedByRozadu, 0));
  ASSERT_TRUE(rt->block_on(wait_ended(table, *id)));
  auto report = table->background_take_end_report(*id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->reason, EndReason::StoppedByRozadu);
}

TEST_F(BackgroundCallTest, SandboxedStartSaysSo) {
  if (auto* missing = std::get_if<SandboxMissing>(&sandbox_kind())) GTEST_SKIP() << missing->reason;
  commands.settings.runs_in_sandbox = true;
  ToolReply reply = call({{"command", "echo inside; exec sleep 600"}, {"background", true}});
  EXPECT_TRUE(reply.text.starts_with("started in the background as bg1, in the sandbox; it keeps running while you "
                                     "work. Its first lines:\ninside\n"))
      << reply.text;
  EXPECT_TRUE(reply.text.ends_with(" Here each command has a network of its own, so other commands can't reach a "
                                   "server this one starts."));
  ToolReply stopped = call({{"stop", "bg1"}});
  EXPECT_TRUE(stopped.text.ends_with(" s. Its last lines:\ninside\n")) << stopped.text;
}

TEST_F(BackgroundCallTest, FinishEndsEveryCommandAsTheTaskEnded) {
  ASSERT_TRUE(call({{"command", "sleep 600"}, {"background", true}}).ok);
  ASSERT_TRUE(call({{"command", "exec sleep 600"}, {"background", true}}).ok);
  auto finish = [](std::shared_ptr<BackgroundCommandSet> t) -> Task<Result<bool>> {
    co_await background_command_finish(t, EndReason::TaskEnded);
    co_return true;
  };
  ASSERT_TRUE(rt->block_on(finish(table)));
  EXPECT_TRUE(table->running().empty());
  EXPECT_EQ(table->background_take_end_report("bg1")->reason, EndReason::TaskEnded);
}

// A command moved with more output than the table keeps: its latest lines count,
// before them, only the lines still kept, and its last lines are the kept ones'.
TEST_F(BackgroundCallTest, AMovedCommandsLatestLinesCountOnlyTheLinesKept) {
  RunRequest request{0s, &commands, "exec sleep 600", StopSignal{}, std::nullopt, {}};
  auto run = [](RunRequest r) -> Task<Result<RunEnd>> { co_return co_await run_command_sandboxed(std::move(r)); };
  Result<RunEnd> end = rt->block_on(run(std::move(request)));
  ASSERT_TRUE(end && std::holds_alternative<RunningCommand>(*end));
  RunningCommand running = std::move(std::get<RunningCommand>(*end));
  const std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < 3000; ++i) running.output.append(line);  // 2,621 lines stay kept, 379 are dropped
  running.output.append("last\n");
  auto moved = background_start(rt->executor(), table, false, "job", std::move(running), 1800s);
  ASSERT_TRUE(std::holds_alternative<MovedToBackground>(moved));
  const MovedToBackground& m = std::get<MovedToBackground>(moved);
  EXPECT_TRUE(m.latest_lines.starts_with("(2582 lines before these; read run:bg1 for more)\n")) << m.latest_lines.substr(0, 80);
  EXPECT_TRUE(m.latest_lines.ends_with(line + "last\n"));
  EXPECT_EQ(m.last_lines, (std::vector<std::string>{std::string(99, 'x'), std::string(99, 'x'), "last"}));
  EXPECT_EQ(m.lines_before, 2619u);
}

// Leaving a task (another task picked up, the session or the editor's session over)
// stops each command as the task ended with the stop's whole grace: one that takes
// a second to wind up on SIGTERM still says goodbye, and its end is recorded when
// the clean-up returns.
TEST_F(BackgroundCallTest, LeavingTheTaskGivesEachCommandItsGrace) {
  ASSERT_TRUE(call({{"command", "trap 'sleep 1; echo leaving; exit 0' TERM; echo up; while :; do sleep 0.1; done"},
                    {"background", true}})
                  .ok);
  TurnState task("t", dir.path(), "m", TaskOptions{}, [](Event) {});
  task.background = table;
  auto leave = [](TurnState* s) -> Task<Result<bool>> {
    co_await task_cleanup(*s);
    co_return true;
  };
  ASSERT_TRUE(rt->block_on(leave(&task)));
  EXPECT_TRUE(background_tasks_snapshot(*table).empty());
  auto report = table->background_take_end_report("bg1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->reason, EndReason::TaskEnded);
  // (bash may say that the sleep it waited on was terminated, before its trap runs.)
  const std::string lines = table->background_latest_lines("bg1");
  EXPECT_TRUE(lines.starts_with("up\n") && lines.ends_with("\nleaving\n")) << lines;
}

TEST_F(BackgroundCallTest, AMovedCommandIsWatchedToItsEnd) {
  RunRequest request{0s, &commands, "echo before; sleep 1; echo after; exit 3", StopSignal{},
                     std::nullopt, {}};
  auto run = [](RunRequest r) -> Task<Result<RunEnd>> { co_return co_await run_command_sandboxed(std::move(r)); };
  Result<RunEnd> end = rt->block_on(run(std::move(request)));
  ASSERT_TRUE(end && std::holds_alternative<RunningCommand>(*end));
  auto moved = background_start(rt->executor(), table, false, "job", std::move(std::get<RunningCommand>(*end)), 1800s);
  ASSERT_TRUE(std::holds_alternative<MovedToBackground>(moved));
  EXPECT_EQ(std::get<MovedToBackground>(moved).id, "bg1");
  auto wait = [](std::shared_ptr<BackgroundCommandSet> t) -> Task<Result<bool>> {
    co_await background_wait_ended(t, "bg1");
    co_return true;
  };
  ASSERT_TRUE(rt->block_on(wait(table)));
  auto report = table->background_take_end_report("bg1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->reason, EndReason::Exited);
  EXPECT_EQ(report->code, 3);
  EXPECT_EQ(table->background_latest_lines("bg1"), "before\nafter\n");
}

}  // namespace
}  // namespace tovrin::agent
