// The CPU a task of N steps costs `tovrin code --run`, against the model stand-in
// (testing/scripted_server.py) answering each step at once with a read of another
// small file of a project of N files: the task's CPU (user and system, all threads)
// less that of a task of one step in a project of the same files (the task's start
// takes a snapshot of the project, whose cost follows the files, not the steps), per
// step (the median of nine runs at up to 200 steps, of three above), at 50, 200, 600 and 1,500 steps, against the floor
// of serialising the step's request once (the bodies the stand-in received, parsed and written
// again as compact JSON) in the same run. Linear growth shows as a steady CPU per
// step; the request itself grows with the conversation, so the floor grows too.
// The goal: at the largest size at most 1.2 times the CPU a step at the first, and
// at most 3 times one serialisation.
//
// The model is named as a Qwen3 coder, whose window (262,144 tokens) holds 1,500
// of these steps below the point of compaction: with a small window the task
// would summarise its older steps part way and measure that instead.
//
// bench_task_steps [TOVRIN_BINARY [STEPS...]]: another build's program may be
// measured, at other sizes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "bench/spawn_child.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;

using tovrin::bench::spawn_child;

constexpr const char* kModel = "qwen3-coder-stand-in";

struct Task {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::size_t requests = 0;
  std::size_t last_bytes = 0;
  double serialising_seconds = 0;  // one compact serialisation of every request, summed
};

// The seconds one compact serialisation of a request takes (the best of three).
double serialising_seconds(const std::string& body) {
  const Json parsed = Json::parse(body);
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    const std::size_t bytes = tovrin::json::dump_compact(parsed).size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (bytes == 0) std::exit(1);
  }
  return best;
}

// One task of `steps` steps in a fresh project of `files` files and a fresh home, in
// `root`, which must not exist yet. The tree is left for the caller to remove at the
// end: on a file system without a journal (ext4 so made), a file made soon after many
// were removed scans past each of them for a free inode, so removing a run's tree
// before the next would charge the next task's temporary files with the benchmark's
// own clean-up (over half a millisecond a step after a 1,500-file project).
Task run_task(const std::string& tovrin, const fs::path& root, int steps, int files) {
  const fs::path project = root / "project", home = root / "home";
  fs::create_directories(project / "src");
  fs::create_directories(home);
  for (int i = 0; i < files; ++i)
    std::ofstream(project / "src" / ("file" + std::to_string(i) + ".c"))
        << "int value_" << i << "(void) { return " << i << "; }\n";
  Json answers = Json::array();
  for (int i = 1; i < steps; ++i)
    answers.push_back({{"tool_calls", Json::array({{{"id", "c" + std::to_string(i)},
                                                     {"name", "read"},
                                                     {"arguments", Json{{"path", "src/file" + std::to_string(i) + ".c"}}.dump()}}})},
                       {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 20}}}});
  answers.push_back({{"text", "Read them all."}, {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 5}}}});
  const Json props{{"default_generation_settings", {{"n_ctx", 4'000'000}}}, {"modalities", {{"vision", false}}}};
  const Json script{{"model", {{"models", {kModel}}, {"answers", answers}}},
                    {"routes", Json::array({{{"method", "GET"},
                                             {"path", "/props"},
                                             {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                                       {"body", props.dump()}}})}}})}};
  std::ofstream(root / "script.json") << script.dump();
  const std::vector<std::string> env = {"HOME=" + home.string(), "TOVRIN_HOME=" + (home / ".tovrin").string(),
                                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OLLAMA_HOST=127.0.0.1:9",
                                        "TOVRIN_NO_UPDATE_CHECK=1"};
  // The stand-in prints its port on its first line.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) std::exit(1);
  const pid_t server = spawn_child({"/usr/bin/python3", std::string(TOVRIN_TESTING_DIR) + "/scripted_server.py",
                              (root / "script.json").string(), (root / "requests.jsonl").string()},
                             env, root, root / "server.out", port_pipe[1]);
  ::close(port_pipe[1]);
  std::string port;
  char c;
  while (::read(port_pipe[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(port_pipe[0]);

  const auto start = Clock::now();
  const pid_t pid = spawn_child({tovrin, "code", "--mode", "go", "--server", "http://127.0.0.1:" + port + "/v1", "--model",
                           kModel, "--plain", "--max-steps", std::to_string(steps + 10), "--run", "read every file"},
                          env, project, root / "task.out");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Task task;
  task.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_task_steps: the task of %d steps failed; see %s\n", steps,
                 (root / "task.out.err").c_str());
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  task.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // The requests are read one at a time: a long task's add up to hundreds of MiB.
  std::ifstream record(root / "requests.jsonl");
  for (std::string line; std::getline(record, line);) {
    Json entry = Json::parse(line);
    if (entry["path"] != "/v1/chat/completions") continue;
    const std::string& body = entry["body"].get_ref<const std::string&>();
    // Every request carries the tools: one without is a summary of the older steps.
    if (!Json::parse(body).contains("tools")) {
      std::fprintf(stderr, "bench_task_steps: the task of %d steps summarised its older steps at request %zu\n",
                   steps, task.requests + 1);
      std::exit(1);
    }
    ++task.requests;
    task.last_bytes = body.size();
    task.serialising_seconds += serialising_seconds(body);
  }
  record.close();
  fs::remove(root / "requests.jsonl");  // hundreds of MiB at 1,500 steps, one file
  if (static_cast<int>(task.requests) != steps) {
    std::fprintf(stderr, "bench_task_steps: %zu requests for %d steps\n", task.requests, steps);
    std::exit(1);
  }
  return task;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tovrin = argc > 1 ? argv[1] : TOVRIN_BINARY;
  const fs::path root = fs::temp_directory_path() / ("tovrin-bench-task-" + std::to_string(::getpid()));
  double first_per_step = 0, last_per_step = 0, last_ratio = 0;
  std::vector<int> sizes = {50, 200, 600, 1500};
  if (argc > 2) sizes.clear();
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(2, std::atoi(argv[i])));
  // Each size is run several times, each a task of N steps and one of one step in turns:
  // the median of its CPU figures a step. A small size's figure is a small difference of
  // two totals (at 50 steps about 0.1 s of steps beside the start's 0.08 s), which the
  // machine moves by a third between runs, so sizes up to 200 steps run nine times (a
  // few seconds in all) and the larger three. The rounds go over every size in turn, so
  // what the machine does meanwhile (removals elsewhere whose inodes a new file's search
  // still passes for minutes) weighs on each size alike rather than on the first.
  const auto rounds_of = [](int steps) { return steps <= 200 ? 9 : 3; };
  int most_rounds = 0;
  for (int steps : sizes) most_rounds = std::max(most_rounds, rounds_of(steps));
  int run = 0;
  const auto next_root = [&] { return root / ("run-" + std::to_string(++run)); };
  struct Size {
    std::vector<std::pair<double, double>> rounds;  // per step, one serialisation a step
    Task one, task;
  };
  std::vector<Size> measured(sizes.size());
  for (int round = 0; round < most_rounds; ++round) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const int steps = sizes[k];
      if (round >= rounds_of(steps)) continue;
      Size& m = measured[k];
      m.one = run_task(tovrin, next_root(), 1, steps);
      m.task = run_task(tovrin, next_root(), steps, steps);
      m.rounds.emplace_back((m.task.cpu_seconds - m.one.cpu_seconds) / (steps - 1),
                            m.task.serialising_seconds / steps);
    }
  }
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const int steps = sizes[k];
    auto& [rounds, one, task] = measured[k];
    std::sort(rounds.begin(), rounds.end());
    const auto [per_step, floor] = rounds[rounds.size() / 2];
    if (first_per_step == 0) first_per_step = per_step;
    last_per_step = per_step;
    last_ratio = per_step / floor;
    std::printf("  %3d steps: %.3f ms a step (median of %d; %.3f to %.3f), %.2f x that at %d steps; one "
                "serialisation of the request %.3f ms a step (%.1f x); last run %.3f s CPU, %.1f s wall, one step in "
                "the same project %.3f s; last request %zu KiB\n",
                steps, per_step * 1e3, static_cast<int>(rounds.size()), rounds.front().first * 1e3, rounds.back().first * 1e3,
                per_step / first_per_step, sizes.front(), floor * 1e3, per_step / floor, task.cpu_seconds,
                task.wall_seconds, one.cpu_seconds, task.last_bytes / 1024);
  }
  fs::remove_all(root);
  constexpr double kGrowthGoal = 1.2, kFloorGoal = 3.0;
  const double growth = last_per_step / first_per_step;
  const bool met = growth <= kGrowthGoal && last_ratio <= kFloorGoal;
  std::printf("task steps: at %d steps %.2f x the CPU a step at %d (goal <= %.1f) and %.1f x one serialisation "
              "(goal <= %.0f): %s\n",
              sizes.back(), growth, sizes.front(), kGrowthGoal, last_ratio, kFloorGoal, met ? "met" : "missed");
  return met ? 0 : 1;
}
