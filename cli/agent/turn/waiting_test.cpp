// Waiting notifications: ended background commands announced once each, what
// the model is told, the waiting counter and the idle wait's once-only mark;
// and the finish's end of the background commands.
#include "cli/agent/turn/waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "cli/agent/run/background.hpp"
#include "cli/agent/turn/finish.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class WaitingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskOptions options;
    state = std::make_unique<TurnState>("t", dir.path(), "m", options, [this](Event e) { events.push_back(e); });
    state->record_file.emplace(record_file_create(dir.path(), "t").value());
  }
  bool notify() {
    auto check = [](TurnState* s) -> Task<Result<bool>> { co_return co_await turn_notify_waiting(*s); };
    return runtime->block_on(check(state.get())).value();
  }
  std::string start(const std::string& command, std::optional<pid_t> group = std::nullopt) {
    return state->background
        ->add_if_room({command, group, Clock::now(), 1800s, "out\n", false, Watch<StopRequest>{}})
        .value();
  }
  std::vector<json::Json> records(std::string_view kind) {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(dir.path() / "t.jsonl").value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  tovrin::testing::TempDir dir;
  std::vector<Event> events;
  std::unique_ptr<TurnState> state;
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
};

TEST_F(WaitingTest, EndedCommandsAreAnnouncedOnceEach) {
  const std::string a = start("make watch"), b = start("sleep 9"), c = start("npm run dev");
  EXPECT_FALSE(notify());
  EXPECT_EQ(state->checkpoints.change_count, 1u) << "commands still running move the files mark on";
  EXPECT_EQ(state->change_count, 1u) << "and helpers' earlier reports stand no more";
  state->background->background_record_end(a, EndReason::Exited, 2, 2.4);
  state->background->background_record_end(b, EndReason::StoppedByRozadu, 0, 7.6);
  EXPECT_TRUE(notify());
  EXPECT_EQ(state->checkpoints.change_count, 2u);
  EXPECT_EQ(state->change_count, 2u);
  EXPECT_FALSE(notify());

  ASSERT_EQ(events.size(), 2u);
  const auto& ended = std::get<events::BackgroundEnded>(events[0]);
  EXPECT_EQ(ended.id, a);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(ended.how, "exit 2");
  EXPECT_EQ(ended.tail, (std::vector<std::string>{"out"}));
  EXPECT_FALSE(std::get<events::BackgroundEnded>(events[1]).code);
  // The person reads the agent's stop in their own words; the record keeps the agent's.
  EXPECT_EQ(std::get<events::BackgroundEnded>(events[1]).how, "stopped by tovrin code");
  // The agent stopped the second itself: no line for the model.
  EXPECT_THAT(state->pending_results,
              ElementsAre("(bg1 `make watch` has ended: exit 2, after 2 s; read run:bg1 for its output.)"));
  const auto kept = records("background");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["ended"], "exit 2");
  EXPECT_EQ(kept[0]["seconds"], 2.4);
  EXPECT_EQ(kept[1]["ended"], "stopped by the rozadu");
  (void)c;
}

TEST_F(WaitingTest, TheIdleWaitIsMarkedDoneOnlyWithSomeoneToAskAndAfterTheDelay) {
  state->waiting_since = std::chrono::steady_clock::now() - 120s;
  notify();
  EXPECT_TRUE(state->waiting_since);  // nobody can be asked: nothing fires
  state->options.ask_callback = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
    co_return HostAnswer{};
  });
  state->waiting_since = std::chrono::steady_clock::now() - 59s;
  notify();
  EXPECT_TRUE(state->waiting_since);
  state->waiting_since = std::chrono::steady_clock::now() - 60s;
  notify();
  EXPECT_FALSE(state->waiting_since);
  state->idle_threshold = 5s;
  state->waiting_since = std::chrono::steady_clock::now() - 6s;
  notify();
  EXPECT_FALSE(state->waiting_since);
}

TEST(BackgroundLine, SecondsAreRoundedForTheModel) {
  EXPECT_EQ(background_ended_line("bg2", "npm test", "exit 0", 2.5),
            "(bg2 `npm test` has ended: exit 0, after 3 s; read run:bg2 for its output.)");
}

TEST_F(WaitingTest, WithSomeoneToAskADoneTurnLeavesItsBackgroundCommandsRunning) {
  state->options.ask_callback = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> {
    co_return HostAnswer{};
  });
  const std::string running = start("npm run dev");
  const std::string ended = start("make");
  state->background->background_record_end(ended, EndReason::Exited, 0, 1.0);
  auto runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  auto finish = [](TurnState* s) -> Task<Result<TaskOutcome>> {
    co_return co_await turn_finish(*s, nullptr, TaskOutcome::done, StopSignal{});
  };
  EXPECT_EQ(runtime->block_on(finish(state.get())).value(), TaskOutcome::done);
  const auto still = background_tasks_snapshot(*state->background);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].id, running);
  // The ended one was announced and its line went into the note for the next message.
  EXPECT_EQ(state->note, "(bg2 `make` has ended: exit 0, after 1 s; read run:bg2 for its output.)");
  EXPECT_TRUE(state->waiting_since);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::BackgroundEnded>(events[0]));
  EXPECT_EQ(std::get<events::TaskDone>(events[1]).outcome, "done");
  EXPECT_EQ(records("task_done").size(), 1u);
}

TEST(PersonCommand, SecretPlacesAreThoseOfTheTasksFolder) {
  tovrin::testing::TempDir dir;
  const std::filesystem::path home = std::filesystem::canonical(dir.path());
  const std::filesystem::path project = home / "project";
  std::filesystem::create_directories(project);
  const std::optional<std::string> h = home.string();
  const std::optional<SecretPlace> ssh = person_command_secret_place("cat ~/.ssh/config", project, h);
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->path, "~/.ssh/config");
  EXPECT_EQ(ssh->reason, "it usually holds secrets");
  const std::optional<SecretPlace> notes = person_command_secret_place("cat ../notes.txt", project, h);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->reason, "it's outside the project, in your home folder");
  EXPECT_FALSE(person_command_secret_place("cat src/a.rs", project, h));
}

TEST_F(WaitingTest, TheFinishKillsWhatOutlivesItsStop) {
  // A command whose watcher never answers the stop: after the wait, its group is killed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  auto runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  start("sleep 60", child);
  auto end = [](TurnState* s) -> Task<Result<int>> {
    co_await turn_end_background_commands(*s);
    co_return 0;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime->block_on(end(state.get())));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace tovrin::agent
