// The search tool against ripgrep, whole processes in one run: a large tree
// (a copy of /usr/include, or the folder given) and a generated tree of many small files, each
// with a literal, a regular expression that matches, one that matches nothing and one
// with a literal inside; and the walk alone against `rg --files`.
//
// Our side is this program started again as a process of its own that runs the
// search tool once (`search_tool_run`, with the task the tool-call runner gives it)
// and exits: its wall time from the spawn to the wait covers its start, the walk's
// threads and its end, as `rg -c` is timed. The two run in turns, a warm-up each
// first (the page cache), and each figure is the median of the runs; the ratio is
// ours over ripgrep's. Each file's count of matching lines is then compared with
// ripgrep's (`rg -c`), from another run of ours that prints them. The searches'
// CPU time (user and system, all threads) is printed beside the wall time.
//
// The tool as a person reaches it, through `tovrin code --run` against the model
// stand-in, is timed on request (`--through-code`: this build's program; `--tovrin
// PATH`: another): a task whose model calls the search once, less a task in the same
// project whose model answers at once, in turns; printed for the large tree's
// literal, with rg's time. The task's start reads the whole project (seconds on the
// large tree), so that difference is mostly noise on a loaded machine, and no goal.
//
// Exits 1 when a search takes more than 0.8 times ripgrep's time or counts any file
// differently. bench_search [--through-code | --tovrin PATH] [--other PATH | --other-bench PATH] [--runs N]
// [LARGE_TREE]; the
// large tree is a copy of /usr/include unless one is given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/search/parallel_walk.hpp"
#include "cli/agent/search/search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int runs = 7;
// Another build's search to time in turns with ours (`--other PATH`): a program run as
// `PATH ROOT TEXT` that searches once, as the five-line driver in the notes does, or
// another build of this benchmark (`--other-bench PATH`: run as `PATH --one ROOT TEXT`).
std::optional<std::string> other;
bool other_is_bench = false;

// The goal: each search within 0.8 times ripgrep's time, with the same counts file by file.
constexpr double kGoalRatio = 0.8;

// The search task as the tool-call runner makes it; the global excludes file is one
// that doesn't exist, so the person's git settings can't change what is searched
// (rg reads its own).
tovrin::search::SearchTask task_for(const fs::path& root, tovrin::tools::ToolContext& ctx) {
  ctx.project = root;
  tovrin::search::SearchTask task;
  task.tools = &ctx;
  task.global_excludes = root / ".no-global-excludes";
  return task;
}

// The child's modes: one search's summary, each file's count, or the walk's file count.
int child_main(const std::string& mode, const fs::path& root, const std::string& text) {
  tovrin::tools::ToolContext ctx;
  const tovrin::search::SearchTask task = task_for(root, ctx);
  if (mode == "--one") {
    const auto reply = tovrin::search::search_tool_run(task, nlohmann::json{{"text", text}});
    std::printf("%s\n", reply.summary.c_str());
    return reply.ok ? 0 : 1;
  }
  if (mode == "--counts") {
    auto counted = tovrin::search::search_line_counts(task, text);
    auto* counts = std::get_if<0>(&counted);
    if (!counts) return 1;
    for (const auto& [path, n] : *counts) std::printf("%s\t%llu\n", path.c_str(), static_cast<unsigned long long>(n));
    return 0;
  }
  std::size_t files = 0;
  std::vector<std::size_t> per_worker(64, 0);
  tovrin::search::ParallelWalkOptions options;
  options.global_excludes = task.global_excludes;
  options.threads = std::min<std::size_t>(per_worker.size(), std::max(2u, std::thread::hardware_concurrency()));
  tovrin::search::parallel_walk(root, options,
                                [&](std::size_t worker, const tovrin::search::WalkedFile&) { ++per_worker[worker]; });
  for (std::size_t n : per_worker) files += n;
  std::printf("%zu\n", files);
  return 0;
}

struct Timed {
  double wall = 0;
  double cpu = 0;
  std::string out;
};

// Runs `args` to its end with its standard output into `out_file`: its wall and CPU time.
Timed run_process(const std::vector<std::string>& args, const fs::path& out_file, const fs::path& cwd = {},
                  char** env = environ, bool keep_errors = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string errors = keep_errors ? out_file.string() + ".err" : std::string("/dev/null");
  posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Timed t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + v.tv_usec / 1e6; };
  t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::ifstream in(out_file);
  t.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // rg says 1 when nothing matched; anything else is a failure to search.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "bench_search: %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  Timed ours_last, theirs_last;
  double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
};

// Runs the two in turns after a warm-up each: the medians of `runs` runs.
template <class Ours, class Theirs>
Pair in_turns(Ours&& ours, Theirs&& theirs) {
  ours();
  theirs();
  std::vector<double> a, b, ac, bc;
  Pair p;
  for (int i = 0; i < runs; ++i) {
    p.ours_last = ours();
    p.theirs_last = theirs();
    a.push_back(p.ours_last.wall);
    ac.push_back(p.ours_last.cpu);
    b.push_back(p.theirs_last.wall);
    bc.push_back(p.theirs_last.cpu);
  }
  p.ours = median(a);
  p.theirs = median(b);
  p.ours_cpu = median(ac);
  p.theirs_cpu = median(bc);
  return p;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `rg -c`'s lines as (path below `root`, count).
std::map<std::string, unsigned long long> rg_file_counts(const std::string& out, const fs::path& root) {
  std::map<std::string, unsigned long long> counts;
  const std::string prefix = root.string() + "/";
  for (const std::string& line : lines_of(out)) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string path = line.substr(0, colon);
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    counts[path] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return counts;
}

// Our child's "path<TAB>count" lines.
std::map<std::string, unsigned long long> our_file_counts(const std::string& out) {
  std::map<std::string, unsigned long long> counts;
  for (const std::string& line : lines_of(out)) {
    const auto tab = line.rfind('\t');
    if (tab != std::string::npos) counts[line.substr(0, tab)] = std::strtoull(line.c_str() + tab + 1, nullptr, 10);
  }
  return counts;
}

unsigned long long total_of(const std::map<std::string, unsigned long long>& counts) {
  unsigned long long total = 0;
  for (const auto& [path, n] : counts) total += n;
  return total;
}

// How many files the two searches count differently (a file only one of them
// found included), and the first such path.
std::pair<std::size_t, std::string> file_differences(const std::map<std::string, unsigned long long>& ours,
                                                     const std::map<std::string, unsigned long long>& theirs) {
  std::size_t differ = 0;
  std::string first;
  auto note = [&](const std::string& path) {
    if (differ++ == 0) first = path;
  };
  for (const auto& [path, n] : ours)
    if (auto it = theirs.find(path); it == theirs.end() || it->second != n) note(path);
  for (const auto& [path, n] : theirs)
    if (!ours.contains(path)) note(path);
  return {differ, first};
}

// The total a summary line "searched for …: N lines" gives.
unsigned long long summary_total(const std::string& summary) {
  auto colon = summary.rfind(": ");
  return colon == std::string::npos ? 0 : std::strtoull(summary.c_str() + colon + 2, nullptr, 10);
}

// A copy of /usr/include, made once: the task through `tovrin code --run` writes
// nothing into its project, but the tree searched should be one the benchmark owns.
fs::path usr_include_copy() {
  fs::path root = fs::temp_directory_path() / "tovrin-bench-usr-include";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  if (std::system(("cp -a /usr/include " + root.string()).c_str()) != 0) {
    std::fprintf(stderr, "bench_search: /usr/include couldn't be copied to %s\n", root.c_str());
    std::exit(1);
  }
  std::ofstream(root / ".complete") << "";
  return root;
}

// 90,000 small files in 3,000 folders three levels deep, a few lines each.
fs::path small_files_tree() {
  fs::path root = fs::temp_directory_path() / "tovrin-bench-small-files-v3";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  for (int a = 0; a < 30; ++a)
    for (int b = 0; b < 100; ++b) {
      fs::path dir = root / ("p" + std::to_string(a)) / ("m" + std::to_string(b));
      fs::create_directories(dir);
      for (int c = 0; c < 30; ++c) {
        std::ofstream f(dir / ("f" + std::to_string(c) + ".c"));
        f << "#include <stdio.h>\n/* file " << a << "." << b << "." << c << " */\n";
        f << "static int value_" << c << "(size_t *count) { return (int)*count + " << b << "; }\n";
        if ((a + b + c) % 97 == 0) f << "static pthread_mutex_t lock_" << c << ";\n";
        if ((a + b + c) % 89 == 0) f << "static size_t *slot_of(int key);\n";
        if ((a * b + c) % 83 == 0) f << "#define LIMIT_" << char('A' + c % 26) << " 0x" << b << "\n";
        f << "int main(void) { size_t n = " << c << "; return value_" << c << "(&n); }\n";
      }
    }
  std::ofstream(root / ".complete") << "";
  return root;
}

struct Pattern {
  const char* what;
  const char* text;
};
constexpr Pattern kPatterns[] = {
    {"literal", "mutex"},
    {"regex, matches", "\\w+_t\\s*\\*\\s*\\w+\\("},
    {"regex, no match", "ZZZ_never_[a-z]+_QQQ"},
    {"regex, literal inside", "^#define [A-Z_]+ 0x"},
};

std::vector<std::string> rg_line(const fs::path& root, const std::string& text) {
  return {"rg", "--hidden", "-S", "--no-messages", "--max-filesize", "2M", "-c", "-e", text, root.string()};
}

// Gives whether every search met the goal.
bool compare(const std::string& self, const fs::path& root, const fs::path& scratch) {
  std::printf("search over %s (whole processes, medians of %d in turns)\n", root.c_str(), runs);
  bool met = true;
  for (const Pattern& p : kPatterns) {
    const Pair pair = in_turns([&] { return run_process({self, "--one", root.string(), p.text}, scratch / "ours"); },
                               [&] { return run_process(rg_line(root, p.text), scratch / "theirs"); });
    const auto theirs_counts = rg_file_counts(pair.theirs_last.out, root);
    const auto ours_counts = our_file_counts(run_process({self, "--counts", root.string(), p.text}, scratch / "counts").out);
    const auto [differ, first] = file_differences(ours_counts, theirs_counts);
    const unsigned long long ours_total = summary_total(pair.ours_last.out);
    const double ratio = pair.ours / pair.theirs;
    std::printf("  %-22s %-26s ours %.3f s (CPU %.3f, %llu lines)  rg %.3f s (CPU %.3f, %llu lines)  ratio %.2f",
                p.what, p.text, pair.ours, pair.ours_cpu, ours_total, pair.theirs, pair.theirs_cpu,
                total_of(theirs_counts), ratio);
    const bool same = differ == 0 && ours_total == total_of(ours_counts);
    if (same) std::printf(", the same in all %zu files", ours_counts.size());
    else std::printf(", %zu files DIFFER (first %s)", differ, first.c_str());
    const bool this_met = same && ratio <= kGoalRatio;
    if (!this_met) std::printf(" (goal <= %.1f with the same files: MISSED)", kGoalRatio);
    std::printf("\n");
    met = met && this_met;
    if (other) {
      const Pair versus = in_turns([&] { return run_process({self, "--one", root.string(), p.text}, scratch / "ours"); },
                                   [&] {
                                     if (other_is_bench)
                                       return run_process({*other, "--one", root.string(), p.text}, scratch / "other");
                                     return run_process({*other, root.string(), p.text}, scratch / "other");
                                   });
      std::printf("  %-22s %-26s ours %.3f s, the other build %.3f s (%s) in turns: %.2f x the other's\n", "", "",
                  versus.ours, versus.theirs, lines_of(versus.theirs_last.out).front().c_str(),
                  versus.ours / versus.theirs);
    }
  }
  const Pair walk = in_turns([&] { return run_process({self, "--walk", root.string()}, scratch / "ours"); },
                             [&] { return run_process({"rg", "--files", "--hidden", root.string()}, scratch / "theirs"); });
  std::printf("  %-22s %-26s ours %.3f s (CPU %.3f, %s files)  rg --files %.3f s (CPU %.3f, %zu files)  ratio %.2f\n",
              "walk alone", "", walk.ours, walk.ours_cpu, lines_of(walk.ours_last.out).front().c_str(), walk.theirs,
              walk.theirs_cpu, lines_of(walk.theirs_last.out).size(), walk.ours / walk.theirs);
  return met;
}

// One `tovrin code --run` task in `project` against the scripted model stand-in:
// with `search` its model calls the search tool for that text once, then answers.
Timed code_task(const std::string& tovrin, const fs::path& project, const fs::path& scratch,
                const std::optional<std::string>& search) {
  using nlohmann::json;
  const fs::path home = scratch / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  json answers = json::array();
  if (search)
    answers.push_back({{"tool_calls", json::array({{{"id", "c1"},
                                                     {"name", "search"},
                                                     {"arguments", json{{"text", *search}}.dump()}}})},
                       {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 20}}}});
  answers.push_back({{"text", "Done."}, {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 5}}}});
  std::ofstream(scratch / "script.json") << json{{"model", {{"models", {"qwen3-coder-stand-in"}}, {"answers", answers}}}}.dump();
  std::vector<std::string> env_text = {"HOME=" + home.string(), "TOVRIN_HOME=" + (home / ".tovrin").string(),
                                       "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OLLAMA_HOST=127.0.0.1:9",
                                       "TOVRIN_NO_UPDATE_CHECK=1"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The stand-in prints its port on its first line.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, port_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string server_script = std::string(TOVRIN_TESTING_DIR) + "/scripted_server.py";
  const std::string script = (scratch / "script.json").string(), requests = (scratch / "requests.jsonl").string();
  char* server_argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(server_script.c_str()), const_cast<char*>(script.c_str()),
                         const_cast<char*>(requests.c_str()), nullptr};
  pid_t server = -1;
  if (posix_spawn(&server, server_argv[0], &fa, nullptr, server_argv, env.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(port_pipe[1]);
  std::string port;
  char c;
  while (::read(port_pipe[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(port_pipe[0]);
  Timed t = run_process({tovrin, "code", "--mode", "go", "--server", "http://127.0.0.1:" + port + "/v1", "--model",
                         "qwen3-coder-stand-in", "--plain", "--run", "find the mutexes"},
                        scratch / "task.out", project, env.data(), true);
  std::ifstream errors(scratch / "task.out.err");
  t.out.append(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return t;
}

// The search's share of a task: tasks with and without the call in turns, each
// task seconds long (its start reads the whole project), so three rounds.
void compare_through_code(const std::string& tovrin, const fs::path& root, const fs::path& scratch) {
  constexpr int kRounds = 3;
  const Pattern& p = kPatterns[0];
  std::vector<double> with, without, theirs;
  unsigned long long said = 0, rg_total = 0;
  for (int i = 0; i <= kRounds; ++i) {
    Timed a = code_task(tovrin, root, scratch, std::string(p.text));
    Timed b = code_task(tovrin, root, scratch, std::nullopt);
    Timed r = run_process(rg_line(root, p.text), scratch / "theirs");
    const auto at = a.out.find("searched for");
    said = at == std::string::npos ? 0 : summary_total(a.out.substr(at, a.out.find('\n', at) - at));
    rg_total = total_of(rg_file_counts(r.out, root));
    if (i == 0) continue;  // the warm-up
    with.push_back(a.wall);
    without.push_back(b.wall);
    theirs.push_back(r.wall);
  }
  const double a = median(with), b = median(without), r = median(theirs);
  std::printf("  through tovrin code --run (medians of %d in turns), %s %s: a task with the search %.3f s, without "
              "it %.3f s, the search %.3f s (%llu lines); rg %.3f s (%llu lines); ratio %.2f\n",
              kRounds, p.what, p.text, a, b, a - b, said, r, rg_total, (a - b) / r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::strcmp(argv[1], "--one") == 0 || std::strcmp(argv[1], "--counts") == 0))
    return child_main(argv[1], argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) return child_main(argv[1], argv[2], "");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a log
  std::optional<std::string> tovrin;
  std::optional<fs::path> given;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tovrin" && i + 1 < argc) tovrin = argv[++i];
    else if (a == "--through-code") tovrin = TOVRIN_BINARY;
    else if (a == "--other" && i + 1 < argc) other = argv[++i];
    else if (a == "--other-bench" && i + 1 < argc) other = argv[++i], other_is_bench = true;
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else given = a;
  }
  std::error_code ec;
  fs::path large = given ? fs::canonical(*given, ec) : usr_include_copy();
  if (ec) {
    std::fprintf(stderr, "bench_search: %s can't be read\n", given->c_str());
    return 1;
  }
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    std::printf("search: rg is missing: no comparison\n");
    return 0;
  }
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  const fs::path scratch = fs::temp_directory_path() / ("tovrin-bench-search-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const bool large_met = compare(self, large, scratch);
  if (tovrin) compare_through_code(*tovrin, large, scratch);
  const bool small_met = compare(self, small_files_tree(), scratch);
  fs::remove_all(scratch);
  std::printf("search: goal (every search <= %.1f x rg, whole processes, the same counts file by file): %s\n", kGoalRatio,
              large_met && small_met ? "met" : "MISSED");
  return large_met && small_met ? 0 : 1;
}
