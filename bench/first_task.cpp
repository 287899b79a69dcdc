// The first task in a big tree: `tovrin code --run` in a fresh home on a copy of
// /usr/include that is a git repository without commits, from the task's start to
// its first request at the model stand-in (testing/scripted_server.py), against
// `git add -A` of the same tree into a fresh repository, the two in turns. The task
// takes its first snapshot of the tree before it asks the model anything, so that
// wait is what the snapshot costs a person. Then the same tree committed in its own
// git, where the first snapshot is made from the objects the project already has.
// Goals: at most 1.2 times git's add (the median of the rounds' ratios), and at most
// 2 s in the committed tree. What the snapshot store took on disk prints beside
// what git's own repository took.
//
// bench_first_task [TOVRIN_BINARY [ROUNDS]]: another build's program may be measured.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench/spawn_child.hpp"

namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;
using tovrin::bench::spawn_child;

constexpr const char* kModel = "qwen3-coder-stand-in";

std::vector<std::string> git_env(const fs::path& home) {
  return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "GIT_CONFIG_NOSYSTEM=1"};
}

// Runs `args` to its end; its wall time in seconds, or the benchmark ends.
double run_timed(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
                 const fs::path& out) {
  const auto start = Clock::now();
  const pid_t pid = spawn_child(args, env, cwd, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_first_task: %s failed; see %s.err\n", args.front().c_str(), out.c_str());
    std::exit(1);
  }
  return seconds;
}

// The copy of /usr/include, made once under the temporary folder (a repository
// without commits, or with every file committed), kept for later runs.
fs::path tree_copy(const fs::path& base, const std::string& name, bool committed) {
  const fs::path root = base / name;
  if (fs::exists(root / ".git" / "tovrin-bench-complete")) return root;
  fs::remove_all(root);
  fs::create_directories(base);
  const fs::path home = base / "git-home";
  fs::create_directories(home);
  std::string command = "cp -a /usr/include " + root.string() + " && cd " + root.string() + " && git init -q";
  if (committed)
    command += " && git add -A && git -c user.name=bench -c user.email=bench@localhost commit -q -m tree";
  run_timed({"/bin/sh", "-c", command}, git_env(home), base, base / (name + ".out"));
  std::ofstream(root / ".git" / "tovrin-bench-complete") << "";
  return root;
}

// The tree's regular files (outside .git) and their bytes; each read once, which
// also brings the tree into the page cache for the runs that follow.
std::pair<std::size_t, std::uintmax_t> tree_files(const fs::path& root) {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::vector<char> buffer(1 << 16);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    ++files;
    bytes += it->file_size();
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
  return {files, bytes};
}

std::uintmax_t folder_bytes(const fs::path& root) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += std::uintmax_t(st.st_blocks) * 512;
  }
  return bytes;
}

// git's first `git add -A` of the tree into a fresh repository: its seconds and the
// repository's size on disk.
std::pair<double, std::uintmax_t> git_add(const fs::path& tree, const fs::path& run) {
  fs::create_directories(run / "home");
  const auto env = git_env(run / "home");
  const fs::path repo = run / "repository.git";
  run_timed({"/usr/bin/git", "init", "-q", "--bare", repo.string()}, env, run, run / "init.out");
  const double seconds = run_timed({"/usr/bin/git", "--git-dir=" + repo.string(), "--work-tree=" + tree.string(),
                                    "add", "-A"},
                                   env, tree, run / "add.out");
  return {seconds, folder_bytes(repo)};
}

struct Task {
  double first_request = 0;  // from the start to the first request at the stand-in
  double whole = 0;
  std::uintmax_t snapshots = 0;  // bytes under the home's code/snapshots
};

// One task in a fresh home in `run`: the stand-in answers its one step at once.
Task first_task(const std::string& tovrin, const fs::path& tree, const fs::path& run) {
  const fs::path home = run / "home";
  fs::create_directories(home);
  const Json answers = Json::array({{{"text", "Done."}, {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 5}}}}});
  const Json props{{"default_generation_settings", {{"n_ctx", 262144}}}, {"modalities", {{"vision", false}}}};
  const Json script{{"model", {{"models", {kModel}}, {"answers", answers}}},
                    {"routes", Json::array({{{"method", "GET"},
                                             {"path", "/props"},
                                             {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                                       {"body", props.dump()}}})}}})}};
  std::ofstream(run / "script.json") << script.dump();
  const std::vector<std::string> env = {"HOME=" + home.string(), "TOVRIN_HOME=" + (home / ".tovrin").string(),
                                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OLLAMA_HOST=127.0.0.1:9",
                                        "TOVRIN_NO_UPDATE_CHECK=1", "GIT_CONFIG_NOSYSTEM=1"};
  const fs::path requests = run / "requests.jsonl";
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) std::exit(1);
  const pid_t server = spawn_child({"/usr/bin/python3", std::string(TOVRIN_TESTING_DIR) + "/scripted_server.py",
                                    (run / "script.json").string(), requests.string()},
                                   env, run, run / "server.out", port_pipe[1]);
  ::close(port_pipe[1]);
  std::string port;
  char c;
  while (::read(port_pipe[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(port_pipe[0]);

  Task task;
  const auto start = Clock::now();
  const pid_t pid = spawn_child({tovrin, "code", "--mode", "go", "--server", "http://127.0.0.1:" + port + "/v1",
                                 "--model", kModel, "--plain", "--max-steps", "3", "--run", "say done"},
                                env, tree, run / "task.out");
  // The stand-in writes each request's line as it takes it: the first chat request
  // is the task's first step.
  int status = 0;
  bool ended = false;
  while (task.first_request == 0) {
    std::ifstream in(requests);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\"/v1/chat/completions\"") != std::string::npos) {
      task.first_request = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) ::waitpid(pid, &status, 0);
  task.whole = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || task.first_request == 0) {
    std::fprintf(stderr, "bench_first_task: the task failed; see %s\n", (run / "task.out.err").c_str());
    std::exit(1);
  }
  task.snapshots = folder_bytes(home / ".tovrin" / "code" / "snapshots");
  return task;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string tovrin = argc > 1 ? argv[1] : TOVRIN_BINARY;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path base = fs::temp_directory_path() / "tovrin-bench-first-task";
  const fs::path plain = tree_copy(base, "usr-include", false);
  const fs::path committed = tree_copy(base, "usr-include-committed", true);
  const auto [files, bytes] = tree_files(plain);
  (void)tree_files(committed);
  const fs::path runs = base / ("runs-" + std::to_string(::getpid()));
  int run = 0;
  const auto next_run = [&] { return runs / ("run-" + std::to_string(++run)); };
  std::vector<double> ratios, theirs, ours, in_committed;
  std::uintmax_t git_bytes = 0, store_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Turn about which goes first, so neither always meets the other's writeback.
    Task task;
    std::pair<double, std::uintmax_t> add;
    if (round % 2 == 0) {
      add = git_add(plain, next_run());
      task = first_task(tovrin, plain, next_run());
    } else {
      task = first_task(tovrin, plain, next_run());
      add = git_add(plain, next_run());
    }
    const Task again = first_task(tovrin, committed, next_run());
    theirs.push_back(add.first);
    ours.push_back(task.first_request);
    ratios.push_back(task.first_request / add.first);
    in_committed.push_back(again.first_request);
    git_bytes = add.second;
    store_bytes = task.snapshots;
    std::printf("  round %d: first request after %.3f s (the task %.3f s), git add -A %.3f s: %.2f x; committed tree "
                "%.3f s\n",
                round + 1, task.first_request, task.whole, add.first, task.first_request / add.first,
                again.first_request);
  }
  fs::remove_all(runs);
  const double ratio = median(ratios), in_git = median(in_committed);
  constexpr double kRatioGoal = 1.2, kCommittedGoal = 2.0;
  const bool met = ratio <= kRatioGoal && in_git <= kCommittedGoal;
  std::printf("first task: a copy of /usr/include (%zu files, %.0f MB, a git repository without commits), fresh home: "
              "the first request after %.3f s, git add -A into a fresh repository %.3f s: %.2f x (goal <= %.1f); "
              "%.0f MB under code/snapshots, git's repository %.0f MB; the tree committed in its git: %.3f s (goal <= "
              "%.0f s): %s\n",
              files, bytes / 1e6, median(ours), median(theirs), ratio, kRatioGoal, store_bytes / 1e6, git_bytes / 1e6,
              in_git, kCommittedGoal, met ? "met" : "missed");
  return met ? 0 : 1;
}
