// The host job service's own cost: a job's first byte and a 10,000-token stream
// through this computer's socket against the same engine stand-in asked directly
// in the same run, the counter's scheduler with 1,000 requests waiting, and a
// report over a board of 50 jobs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "cli/app/hosting/report.hpp"

extern char** environ;

namespace {

using namespace tovrin;
using namespace tovrin::app::hosting;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// host-service with the stand-in, in a folder of its own, until it goes.
struct Host {
  fs::path dir;
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool ready = false;

  Host() {
    char pattern[] = "/tmp/tovrin-bench-host-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / "t.gguf") << "GGUF";
    const std::string out = (dir / "out").string();
    std::vector<std::string> args = {HOST_SERVICE_BINARY, "--engine", std::string(TOVRIN_TESTING_DIR) + "/engine_stand_in.py",
                                     "--gguf", (dir / "t.gguf").string(), "--ctx-size", "65536", "--socket",
                                     (dir / "s").string(), "--no-sandbox"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600 && !ready; ++i) {
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);)
        if (line.find("\"ready\":true") != std::string::npos) {
          port = json::Json::parse(line)["engine_port"].get<std::uint16_t>();
          ready = true;
        }
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

http::Request stream_request(const Host& host, bool direct, int tokens) {
  http::Request r;
  r.method = "POST";
  r.url = direct ? "http://127.0.0.1:" + std::to_string(host.port) + "/v1/chat/completions"
                 : "http://h/v1/chat/completions";
  if (!direct) r.unix_socket = (host.dir / "s").string();
  r.headers = {{"content-type", "application/json"}};
  // Both ask for usage, so that both get the stand-in's own timings of the stream.
  r.body = R"({"stream":true,"max_tokens":100000,"stream_options":{"include_usage":true},"stand_in_tokens":)" +
           std::to_string(tokens) + R"(,"messages":[{"role":"user","content":"hi"}]})";
  return r;
}

struct Timed {
  double first = -1, whole = -1;  // seconds to the first piece of the body and to its end
  double engine_ms = 0;           // the stand-in's own time writing the stream (its timings), 0 when none came
};

// The stand-in's "predicted_ms" in the end of the body, 0 when it isn't there.
double predicted_ms_in(std::string_view tail) {
  const std::size_t at = tail.rfind("\"predicted_ms\":");
  if (at == std::string_view::npos) return 0;
  std::size_t v = at + 15;
  while (v < tail.size() && tail[v] == ' ') ++v;
  return std::atof(std::string(tail.substr(v, 32)).c_str());
}

Task<Result<Timed>> timed_stream(http::Client& client, http::Request request) {
  const auto start = Clock::now();
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  Timed t;
  std::string tail;
  for (;;) {
    auto piece = co_await opened->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) break;
    if (t.first < 0) t.first = std::chrono::duration<double>(Clock::now() - start).count();
    tail += **piece;
    if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
  }
  t.whole = std::chrono::duration<double>(Clock::now() - start).count();
  t.engine_ms = predicted_ms_in(tail);
  co_return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int through_the_socket(Runtime& rt) {
  Host host;
  if (!host.ready) {
    std::printf("host: host-service didn't start\n");
    return 1;
  }
  http::Client client(rt.executor());
  auto run = [&](bool direct, int tokens) -> Timed {
    auto got = rt.block_on(timed_stream(client, stream_request(host, direct, tokens)));
    return got ? *got : Timed{};
  };
  std::vector<double> first_direct, first_socket, rate_direct, rate_socket, engine_direct, engine_socket;
  for (int i = 0; i < 30; ++i) {
    first_direct.push_back(run(true, 1).first);
    first_socket.push_back(run(false, 1).first);
  }
  auto engine_rate = [](const Timed& t) { return t.engine_ms > 0 ? 10000 / (t.engine_ms / 1000) : 0.0; };
  for (int i = 0; i < 5; ++i) {
    const Timed direct = run(true, 10000), socket = run(false, 10000);
    rate_direct.push_back(10000 / direct.whole);
    rate_socket.push_back(10000 / socket.whole);
    engine_direct.push_back(engine_rate(direct));
    engine_socket.push_back(engine_rate(socket));
  }
  const double added_ms = (median(first_socket) - median(first_direct)) * 1000;
  const double ratio = median(rate_socket) / median(rate_direct);
  std::printf("host: first byte %.2f ms directly, %.2f ms through the socket: %.2f ms added (goal under 2 ms)\n",
              median(first_direct) * 1000, median(first_socket) * 1000, added_ms);
  std::printf("host: 10,000-token stream %.0f tokens/s directly, %.0f through the socket (ratio %.3f, goal at "
              "least 0.95)\n",
              median(rate_direct), median(rate_socket), ratio);
  // What the stand-in itself managed while writing each stream: a miss with the
  // stand-in slower by the same share for the socket's streams is its own speed in
  // that run, not the relay's.
  std::printf("host: the stand-in's own rate writing them: %.0f tokens/s asked directly, %.0f for the socket's (ratio "
              "%.3f; 0: no timings came)\n",
              median(engine_direct), median(engine_socket),
              median(engine_direct) > 0 ? median(engine_socket) / median(engine_direct) : 0.0);
  return added_ms < 2.0 && ratio >= 0.95 ? 0 : 2;
}

int counter_and_report() {
  auto counter = JobCounter::counter_new(ContextArrangement::shared, 65536, 4);
  std::vector<Ticket> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(counter->count_enqueue(false, JobEstimate{0, 0, 1000, 0}, std::nullopt));
  for (int i = 0; i < 1000; ++i)
    waiting.push_back(counter->count_enqueue(i % 2 == 0, JobEstimate{0, 0, 1000, 0}, "friend" + std::to_string(i % 7)));
  const int rounds = 200;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) counter->schedule(2);
  const double schedule_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;

  auto state = std::make_shared<ReportState>(JobCounter::counter_new(ContextArrangement::shared, 65536, 4));
  state->pace_seed(500.0, 40.0);
  std::vector<std::unique_ptr<JobTracker>> jobs;
  for (int i = 0; i < 50; ++i) {
    jobs.push_back(board_add_job(state, std::uint8_t(i % 4), PeerNode{std::uint8_t(i)}, "job" + std::to_string(i), 2000,
                                 1000, Expectation{300, 100}, false));
    if (i < 4) jobs.back()->job_mark_started();
  }
  start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i)
    bytes += report_json(report_build(*state, 2, PeerNode{2}, true, Clock::now(), false)).size();
  const double report_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  std::printf("host: the counter's scheduler with 1,000 requests waiting %.3f ms a pass; a report of 50 jobs "
              "%.3f ms (%zu bytes) (goal under 1 ms each)\n",
              schedule_ms, report_ms, bytes / rounds);
  return schedule_ms < 1.0 && report_ms < 1.0 ? 0 : 2;
}

}  // namespace

int main() {
  auto rt = Runtime::create();
  if (!rt) return 1;
  const int socket = through_the_socket(**rt);
  const int local = counter_and_report();
  (*rt)->shutdown();
  return std::max(socket, local);
}
