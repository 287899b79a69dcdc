// The session's worker and screen under load: 10,000 commands sent while one
// turn works (none lost, in order), 10,000 streamed pieces a second through the
// event queue (never more than a second's worth waiting), and the wake-ups of
// an idle session (the screen's passes and the worker's ticks; goal ≤ 22 a second).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "base/tether.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/session/line_loop.hpp"
#include "cli/session/worker/worker.hpp"

namespace rz = tovrin::tui::rozadu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class BenchModel : public tovrin::agent::ModelClient {
 public:
  std::string_view name() const override { return "stub"; }
  tovrin::Task<tovrin::agent::StepResult> call(tovrin::agent::StepRequest request, const tovrin::agent::ModelHandle&) override {
    std::size_t n;
    {
      std::lock_guard guard(lock);
      n = requests.size();
      requests.push_back(std::move(request));
    }
    (void)co_await gate.wait_until([n](int open) { return open > int(n); });
    tovrin::agent::StepAnswer answer;
    answer.text = "ok";
    co_return answer;
  }
  tovrin::Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  tovrin::Task<tovrin::agent::PictureSight> model_sees_pictures() override { co_return tovrin::agent::PictureSight::unknown; }
  std::size_t count() {
    std::lock_guard guard(lock);
    return requests.size();
  }
  std::mutex lock;
  std::vector<tovrin::agent::StepRequest> requests;
  tovrin::Watch<int> gate{0};
};

struct BenchWorker {
  std::unique_ptr<tovrin::Runtime> runtime = tovrin::Runtime::create().value();
  std::string folder;
  std::shared_ptr<BenchModel> model = std::make_shared<BenchModel>();
  rz::SessionHandle handle;

  BenchWorker() {
    char name[] = "/tmp/tovrin-bench-session-XXXXXX";
    folder = ::mkdtemp(name);
    rz::WorkerStart start;
    start.settings.client = model;
    start.settings.task_options.budget_micro_credits = 1'000'000'000'000;
    start.settings.task_options.max_steps = 1000;
    start.settings.task_options.records_folder = std::filesystem::path(folder) / "records";
    const std::filesystem::path where = folder;
    start.open_task = [where](tovrin::agent::TaskOptions options, tovrin::agent::EventSink sink) {
      return tovrin::agent::turn_open_project(where, "stub", std::move(options), std::move(sink));
    };
    handle = std::move(*runtime->block_on(rz::session_worker_start(std::move(start))));
  }
  ~BenchWorker() {
    model->gate.set(1 << 30);
    handle.commands.reset();
    (void)runtime->block_on([](rz::OneShot closed) -> tovrin::Task<tovrin::Result<bool>> {
      co_return co_await closed.wait_for(30s);
    }(handle.worker_closed));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void drain() {
    std::optional<rz::WorkerEvent> e;
    while (handle.events.try_receive(e) == rz::Received::Item) e.reset();
  }
  template <class Done>
  bool wait(Done done, std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::optional<rz::WorkerEvent> e;
      (void)handle.events.receive_for(e, 10ms);
    }
    return true;
  }
};

bool commands_in_one_turn() {
  BenchWorker w;
  rz::session_command_send(w.handle.commands, rz::SessionCommand::with_text(rz::CommandTag::Message, "first"));
  if (!w.wait([&] { return w.model->count() == 1; })) return std::puts("session: the first turn never asked its model") < 0;
  const int kCommands = std::getenv("BENCH_COMMANDS") ? std::atoi(std::getenv("BENCH_COMMANDS")) : 10000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCommands; ++i)
    rz::session_command_send(w.handle.commands, rz::SessionCommand::with_text(rz::CommandTag::QueueMessage, "m" + std::to_string(i)));
  if (!w.wait([&] { return w.handle.counters->commands.load() >= static_cast<std::uint64_t>(kCommands) + 1; }))
    return std::printf("session: only %llu commands taken\n", static_cast<unsigned long long>(w.handle.counters->commands.load())) < 0;
  const double taken_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  w.model->gate.set(1);
  // The next message is the commands joined; read back from the task's record
  // (a message this long may not fit the stand-in model's window, which ends
  // that turn before it asks the model).
  bool closed = false;
  const auto until = Clock::now() + 120s;
  while (!closed && Clock::now() < until) {
    std::optional<rz::WorkerEvent> e;
    if (w.handle.events.receive_for(e, 10ms) == rz::Received::Item)
      closed = std::holds_alternative<rz::worker_events::TurnClosed>(*e);
  }
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(w.folder) / "records"))
    if (auto lines = tovrin::agent::read_file_lines(entry.path()))
      for (const auto& r : *lines)
        if (r.value("record", "") == "message" && r.contains("text")) last = r["text"].get<std::string>();
  std::string expected;
  for (int i = 0; i < kCommands; ++i) expected += (i ? "\n\n" : "") + ("m" + std::to_string(i));
  const bool whole = last.starts_with(expected);
  std::printf("session: %d commands during one turn taken in %.1f ms (%.2f us each); the next message holds them all in "
              "order: %s\n",
              kCommands, taken_ms, taken_ms * 1000 / kCommands, whole ? "yes" : "NO");
  return whole;
}

bool stream_through_the_queue() {
  auto [in, out] = rz::queue_new<rz::WorkerEvent>();
  rz::SessionState state = rz::session_state_new("proj", "your server lab", "stub", rz::StatusFacts{}, false);
  state.turn_state = rz::TurnStage::Running;
  constexpr int kPerSecond = 10'000, kSeconds = 3;
  std::thread producer([sender = std::move(in)] {
    const auto start = Clock::now();
    for (int i = 0; i < kPerSecond * kSeconds; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / kPerSecond));
      sender.send(rz::worker_events::Stream{rz::StreamPiece{rz::StreamPiece::Kind::Reply, "tok ", "", 0}});
    }
  });
  std::uint64_t applied = 0;
  double busy_ms = 0;
  for (;;) {
    std::optional<rz::WorkerEvent> e;
    const rz::Received r = out.receive_for(e, 50ms);
    if (r == rz::Received::Closed) break;
    if (r != rz::Received::Item) continue;
    const auto t0 = Clock::now();
    do {
      rz::session_apply_worker_event(state, std::move(*e), 0, 0);
      ++applied;
      e.reset();
    } while (out.try_receive(e) == rz::Received::Item);
    if (state.reply_text.size() > (1 << 20)) state.reply_text.clear();  // a reply of a megabyte ends
    busy_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  producer.join();
  const std::size_t most = out.most_waiting();
  std::printf("session: %d pieces a second for %d s: %llu applied, at most %zu waiting (goal under %d), %.2f us each\n",
              kPerSecond, kSeconds, static_cast<unsigned long long>(applied), most, kPerSecond,
              busy_ms * 1000 / double(applied ? applied : 1));
  return most < std::size_t(kPerSecond) && applied == std::uint64_t(kPerSecond) * kSeconds;
}

bool idle_wake_ups() {
  BenchWorker w;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  rz::LaunchOptions launch;
  launch.ready_label = "proj";
  launch.place_key = "your server lab";
  launch.model_name = "stub";
  rz::LineLoopIo io;
  io.input_fd = pipe_fds[0];
  io.out = [](std::string_view) -> tovrin::Status { return {}; };
  io.quit = std::make_shared<std::atomic<bool>>(false);
  io.passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread screen([&] { (void)rz::screen_line_loop(w.handle, launch, io); });
  std::this_thread::sleep_for(1s);  // the opening's events pass
  const auto passes0 = io.passes->load(), ticks0 = w.handle.counters->idle_ticks.load();
  constexpr int kSeconds = 4;
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const double passes = double(io.passes->load() - passes0) / kSeconds;
  const double ticks = double(w.handle.counters->idle_ticks.load() - ticks0) / kSeconds;
  io.quit->store(true);
  screen.join();
  ::close(pipe_fds[1]);
  std::printf("session: idle, %.1f screen passes and %.1f worker ticks a second: %.1f wake-ups a second (goal at most 22)\n",
              passes, ticks, passes + ticks);
  return passes + ticks <= 22.5;
}

}  // namespace

int main(int argc, char** argv) {
  // git at the task's start runs through the tether, as the program's does.
  tovrin::tether_check(std::vector<std::string>(argv, argv + argc));
  bool ok = commands_in_one_turn();
  ok = stream_through_the_queue() && ok;
  ok = idle_wake_ups() && ok;
  return ok ? 0 : 1;
}
