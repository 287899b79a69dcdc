// The search tool against ripgrep, in one run: a large tree (/usr/include, or the
// folder given) and a generated tree of many small files, each with a literal, a
// regular expression that matches and one that matches nothing; and the walk alone
// against `rg --files`. Each figure is the median of several runs after a warm-up
// that fills the page cache; the ratio is ours over ripgrep's. The match counts are
// printed side by side, so a ratio never hides different results, and each file's
// count is compared with ripgrep's (`rg -c`). Exits 1 when a search takes more than
// 0.8 times ripgrep's time or counts any file differently.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/agent/search/parallel_walk.hpp"
#include "cli/agent/search/search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

double median_of(const std::function<void()>& fn) {
  fn();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool have_rg() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell line and gives its standard output.
std::string capture(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The sum of `rg -c`'s per-file counts.
unsigned long long rg_count(const std::string& out) {
  unsigned long long total = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (auto colon = line.rfind(':'); colon != std::string::npos) total += std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    start = end + 1;
  }
  return total;
}

// `rg -c`'s lines as (path below `root`, count).
std::map<std::string, unsigned long long> rg_file_counts(const std::string& out, const fs::path& root) {
  std::map<std::string, unsigned long long> counts;
  const std::string prefix = root.string() + "/";
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string path = line.substr(0, colon);
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    counts[path] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return counts;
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

unsigned long long our_count(const std::string& summary) {
  auto colon = summary.rfind(": ");
  return colon == std::string::npos ? 0 : std::strtoull(summary.c_str() + colon + 2, nullptr, 10);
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

// The goal: each search within 0.8 times ripgrep's time, with the same counts file by file.
constexpr double kGoalRatio = 0.8;

// Gives whether every search met the goal (always true without rg).
bool compare(const fs::path& root, bool rg) {
  tovrin::tools::ToolContext ctx;
  ctx.project = root;
  tovrin::search::SearchTask task;
  task.tools = &ctx;
  task.global_excludes = root / ".no-global-excludes";
  std::printf("search over %s\n", root.c_str());
  struct Pattern {
    const char* what;
    const char* text;
  } patterns[] = {
      {"literal", "mutex"},
      {"regex, matches", "\\w+_t\\s*\\*\\s*\\w+\\("},
      {"regex, no match", "ZZZ_never_[a-z]+_QQQ"},
      {"regex, literal inside", "^#define [A-Z_]+ 0x"},
  };
  bool met = true;
  for (const Pattern& p : patterns) {
    nlohmann::json args{{"text", p.text}};
    std::string summary;
    double ours = median_of([&] { summary = tovrin::search::search_tool_run(task, args).summary; });
    std::printf("  %-22s %-26s ours %.3f s (%llu lines)", p.what, p.text, ours, our_count(summary));
    if (rg) {
      std::string line = "rg --hidden -S --no-messages --max-filesize 2M -c -e " + shell_quote(p.text) + " " +
                         shell_quote(root.string());
      std::string out;
      double theirs = median_of([&] { out = capture(line); });
      std::printf("  rg %.3f s (%llu lines)  ratio %.2f", theirs, rg_count(out), ours / theirs);
      std::map<std::string, unsigned long long> our_files;
      auto counted = tovrin::search::search_line_counts(task, p.text);
      if (auto* counts = std::get_if<0>(&counted))
        for (const auto& [path, n] : *counts) our_files[path] = n;
      const auto [differ, first] = file_differences(our_files, rg_file_counts(out, root));
      if (differ == 0) std::printf(", the same in all %zu files", our_files.size());
      else std::printf(", %zu files DIFFER (first %s)", differ, first.c_str());
      const bool this_met = differ == 0 && ours / theirs <= kGoalRatio;
      if (!this_met) std::printf(" (goal <= %.1f with the same files: MISSED)", kGoalRatio);
      met = met && this_met;
    }
    std::printf("\n");
  }

  std::atomic<std::size_t> files = 0;
  double walk = median_of([&] {
    files = 0;
    tovrin::search::ParallelWalkOptions options;
    options.global_excludes = task.global_excludes;
    options.threads = std::max(2u, std::thread::hardware_concurrency());
    tovrin::search::parallel_walk(root, options, [&](std::size_t, const tovrin::search::WalkedFile&) { ++files; });
  });
  std::printf("  %-22s %-26s ours %.3f s (%zu files)", "walk alone", "", walk, files.load());
  if (rg) {
    std::string out;
    double theirs = median_of([&] { out = capture("rg --files --hidden " + shell_quote(root.string())); });
    std::printf("  rg --files %.3f s (%zu files)  ratio %.2f", theirs,
                static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), walk / theirs);
  }
  std::printf("\n");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path large = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/include");
  std::error_code ec;
  large = fs::canonical(large, ec);
  if (ec) {
    std::fprintf(stderr, "bench_search: %s can't be read\n", argc > 1 ? argv[1] : "/usr/include");
    return 1;
  }
  bool rg = have_rg();
  if (!rg) std::printf("search: rg is missing: no comparison\n");
  const bool large_met = compare(large, rg);
  const bool small_met = compare(small_files_tree(), rg);
  if (rg)
    std::printf("search: goal (every search <= %.1f x rg, the same counts file by file): %s\n", kGoalRatio,
                large_met && small_met ? "met" : "MISSED");
  return large_met && small_met ? 0 : 1;
}
