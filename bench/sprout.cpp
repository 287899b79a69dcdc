// tovrin's CPU per helper step against its CPU per step of the task itself, for
// `tovrin code --run` against the model stand-in (testing/scripted_server.py)
// answering at once: a task of 60 read steps, and a task whose first step hands
// three jobs to three helpers of 20 steps each (19 read steps and the report),
// each less a task of one step in the same project. The goal: a helper's step
// costs at most 1.2 times a step of the task.
//
// bench_sprout [TOVRIN_BINARY]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench/spawn_child.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr int kFiles = 80;
constexpr int kHelperSteps = 20;
constexpr int kTaskSteps = 60;

using tovrin::bench::spawn_child;

Json read_step(int file, const std::string& text = "") {
  return {{"text", text},
          {"tool_calls", Json::array({{{"id", "r" + std::to_string(file)},
                                       {"name", "read"},
                                       {"arguments", Json{{"path", "src/file" + std::to_string(file) + ".c"}}.dump()}}})},
          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 20}}}};
}

// One task against `agent` (and `helpers` for the helpers' requests) in a fresh
// project and home: its CPU seconds (user and system, all threads).
double run_task(const std::string& tovrin, const fs::path& root, const Json& agent, const Json& helpers,
                std::size_t requests) {
  fs::remove_all(root);
  const fs::path project = root / "project", home = root / "home";
  fs::create_directories(project / "src");
  fs::create_directories(home / ".tovrin" / "agents");
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(project / "src" / ("file" + std::to_string(i) + ".c")) << "int value_" << i << "(void) { return " << i << "; }\n";
  std::ofstream(home / ".tovrin" / "agents" / "deep.md")
      << "---\nname: deep\ndescription: reads every file it is given\ntools: Read, Grep\nmaxTurns: " << kHelperSteps
      << "\n---\nRead each file once.\n";
  Json model{{"models", {"stub"}}, {"answers", agent}};
  if (!helpers.empty()) model["helper_answers"] = helpers;
  const Json props{{"default_generation_settings", {{"n_ctx", 4'000'000}}}, {"modalities", {{"vision", false}}}};
  const Json script{{"model", model},
                    {"routes", Json::array({{{"method", "GET"},
                                             {"path", "/props"},
                                             {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                                       {"body", props.dump()}}})}}})}};
  std::ofstream(root / "script.json") << script.dump();
  const std::vector<std::string> env = {"HOME=" + home.string(), "TOVRIN_HOME=" + (home / ".tovrin").string(),
                                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OLLAMA_HOST=127.0.0.1:9",
                                        "TOVRIN_NO_UPDATE_CHECK=1"};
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
  const pid_t pid = spawn_child({tovrin, "code", "--mode", "ask", "--server", "http://127.0.0.1:" + port + "/v1", "--model",
                           "stub", "--plain", "--helpers", "on", "--max-steps", "200", "--run", "read the files"},
                          env, project, root / "task.out");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_sprout: a task failed; see %s\n", (root / "task.out.err").c_str());
    std::exit(1);
  }
  // Every step asked the model once: the helpers did their 20 steps each.
  std::size_t asked = 0;
  std::ifstream record(root / "requests.jsonl");
  for (std::string line; std::getline(record, line);)
    if (Json::parse(line)["path"] == "/v1/chat/completions") ++asked;
  if (asked != requests) {
    std::fprintf(stderr, "bench_sprout: %zu model requests, not %zu; see %s\n", asked, requests,
                 (root / "task.out").c_str());
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tovrin = argc > 1 ? argv[1] : TOVRIN_BINARY;
  const fs::path root = fs::temp_directory_path() / ("tovrin-bench-sprout-" + std::to_string(::getpid()));
  const Json done = Json::array({Json{{"text", "Done."}, {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 5}}}}});
  Json steps = Json::array();
  for (int i = 0; i < kTaskSteps; ++i) steps.push_back(read_step(i));
  steps.push_back(done[0]);
  Json sprout = Json::array({Json{{"tool_calls", Json::array({{{"id", "s1"},
                                                               {"name", "sprout"},
                                                               {"arguments", R"({"jobs":["one","two","three"],"kind":"deep"})"}}})},
                                  {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 20}}}},
                             done[0]});
  // Each helper request reads another file; the report step's answer is its text.
  Json helpers = Json::array();
  for (int i = 0; i < 3 * kHelperSteps; ++i) helpers.push_back(read_step(i % kFiles, "looked"));
  double best_task = 1e9, best_helper = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double one = run_task(tovrin, root, done, Json::array(), 1);
    const double task = run_task(tovrin, root, steps, Json::array(), kTaskSteps + 1);
    const double with_helpers = run_task(tovrin, root, sprout, helpers, 2 + 3 * kHelperSteps);
    best_task = std::min(best_task, (task - one) / kTaskSteps);
    best_helper = std::min(best_helper, (with_helpers - one) / (3 * kHelperSteps));
  }
  fs::remove_all(root);
  const double ratio = best_helper / best_task;
  std::printf("  a task's step %.3f ms CPU; a helper's step %.3f ms CPU (3 helpers of %d steps): %.2f x (goal <= 1.2)\n",
              best_task * 1e3, best_helper * 1e3, kHelperSteps, ratio);
  return ratio <= 1.2 ? 0 : 1;
}
