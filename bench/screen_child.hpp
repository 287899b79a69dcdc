// The full-screen loop as the screen benchmarks run it in a child on a
// pseudo-terminal: an idle session of stub-model on "your server lab" in /tmp,
// with the worker's side of its queues left to the benchmark.
#pragma once

#include <atomic>
#include <memory>

#include "cli/session/screen_loop.hpp"

namespace bench_screen_child {

namespace rz = tovrin::tui::rozadu;

struct Session {
  rz::QueueReceiver<rz::SessionCommand> commands;  // what the screen sends the worker, kept open
  rz::QueueSender<rz::WorkerEvent> events;         // what a worker would tell the screen
  rz::SessionHandle handle;
  rz::LaunchOptions launch;
  rz::ScreenLoopIo io;
};

inline Session session() {
  auto [command_in, command_out] = rz::queue_new<rz::SessionCommand>();
  auto [event_in, event_out] = rz::queue_new<rz::WorkerEvent>();
  Session s{std::move(command_out), std::move(event_in), {}, {}, {}};
  s.handle.commands = std::move(command_in);
  s.handle.events = std::move(event_out);
  s.launch.ready_label = "bench";
  s.launch.project_folder = "/tmp";
  s.launch.place_key = "your server lab";
  s.launch.model_name = "stub-model";
  s.io.quit = std::make_shared<std::atomic<bool>>(false);
  return s;
}

}  // namespace bench_screen_child
