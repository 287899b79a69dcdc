// Line mode's end: once standard input ends, the loop ends only when nothing
// it asked the worker for is still to come or still to run.
#include "cli/session/line_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tovrin::tui::rozadu {
namespace {

// A line typed before the session has its skills listed is looked for by the
// worker. Its answer (the skills read again, then the line to run) comes after
// the loop has seen the input end, between the loop's wait for events and its
// check of whether it may end: the loop must still run the line.
TEST(LineLoopEnd, ALineTheWorkerFoundAfterTheInputEndedStillRuns) {
  auto [command_in, command_out] = queue_new<SessionCommand>();
  auto [event_in, event_out] = queue_new<WorkerEvent>();
  SessionHandle handle;
  handle.commands = std::move(command_in);
  handle.events = std::move(event_out);
  handle.counters = std::make_shared<WorkerCounters>();
  QueueSender<WorkerEvent> events = std::move(event_in);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string typed = "//release v1.2\n";
  ASSERT_EQ(::write(pipe_fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
  ::close(pipe_fds[1]);

  // The worker: a look is answered from the loop's clock, so the answer lands
  // at the one moment the loop used to miss it; the skill's run is kept.
  std::mutex lock;
  std::optional<SessionCommand> ran;
  std::atomic<int> clock_calls_since_look{-1};
  std::atomic<bool> answered{false};
  QueueReceiver<SessionCommand> commands = std::move(command_out);
  std::thread worker([&] {
    for (;;) {
      std::optional<SessionCommand> got;
      const Received r = commands.receive_for(got, std::chrono::seconds(60));
      if (r != Received::Item) return;
      if (got->tag == CommandTag::FindCommand) {
        EXPECT_EQ(got->text, "//release v1.2");
        clock_calls_since_look.store(0);
        continue;
      }
      std::lock_guard guard(lock);
      ran = std::move(*got);
      handle.counters->commands_done.fetch_add(1, std::memory_order_release);
      events.reset();  // the worker is gone: the loop ends
      return;
    }
  });

  LaunchOptions launch;
  launch.ready_label = "project";
  launch.place_key = "your server lab";
  launch.model_name = "stub";
  std::string out;
  LineLoopIo io;
  io.input_fd = pipe_fds[0];
  io.out = [&out](std::string_view text) -> Status {
    out += text;
    return {};
  };
  io.now_ms = [&]() -> std::uint64_t {
    // The second reading of the clock after the look was taken comes after
    // the pass that saw the input end.
    if (clock_calls_since_look.load() >= 0 && clock_calls_since_look.fetch_add(1) == 1 && !answered.exchange(true)) {
      SessionExtensions ext;
      ext.skills.push_back(ExtensionSkill{"release", "Cut a release.", "this project's", "this project's", std::nullopt});
      events.send(worker_events::PluginsLoaded{ext, 2});
      events.send(worker_events::ExtensionCommand{"//release v1.2"});
      handle.counters->commands_done.fetch_add(1, std::memory_order_release);
    }
    return 1'800'000'000'000;
  };
  const Status st = screen_line_loop(handle, launch, io);
  handle.commands.reset();
  worker.join();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(answered.load()) << out;
  std::lock_guard guard(lock);
  ASSERT_TRUE(ran.has_value()) << out;
  EXPECT_EQ(ran->tag, CommandTag::RunSkill) << out;
  EXPECT_EQ(ran->detail, "release");
  EXPECT_NE(ran->text.find("v1.2"), std::string::npos) << ran->text;
}

}  // namespace
}  // namespace tovrin::tui::rozadu
