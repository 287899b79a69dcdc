// The search tool against ripgrep on the same tree and patterns, as ratios measured in
// one run (best of three each, after a warm-up that fills the page cache), and the
// gitignore-aware walk alone against `rg --files`. Without `rg` the ratios are left out.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/walk.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double best_of_three(const std::function<void()>& fn) {
  fn();  // warm-up
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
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

unsigned long long our_count(const std::string& summary) {
  auto colon = summary.rfind(": ");
  return colon == std::string::npos ? 0 : std::strtoull(summary.c_str() + colon + 2, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/include");
  std::error_code ec;
  root = fs::canonical(root, ec);
  if (ec) {
    std::fprintf(stderr, "bench_search: %s can't be read\n", argv[1]);
    return 1;
  }
  bool rg = have_rg();
  tovrin::tools::ToolContext ctx;
  ctx.project = root;
  tovrin::search::SearchTask task;
  task.tools = &ctx;
  task.global_excludes = root / ".no-global-excludes";

  std::printf("search over %s (%s)\n", root.c_str(), rg ? "against rg" : "rg is missing: no comparison");
  const char* patterns[] = {"namespace", "mutex", "\\w+_t\\s*\\*\\s*\\w+\\(", "ZZZ_never_present_QQQ", "^#define [A-Z_]+ 0x"};
  for (const char* pattern : patterns) {
    nlohmann::json args{{"text", pattern}};
    std::string summary;
    double ours = best_of_three([&] { summary = tovrin::search::search_tool_run(task, args).summary; });
    std::printf("  %-28s ours %.3f s (%llu lines)", pattern, ours, our_count(summary));
    if (rg) {
      std::string line = "rg --hidden -S --no-messages --max-filesize 2M -c -e " + shell_quote(pattern) + " " +
                         shell_quote(root.string());
      std::string out;
      double theirs = best_of_three([&] { out = capture(line); });
      std::printf("  rg %.3f s (%llu lines)  ratio %.2f", theirs, rg_count(out), ours / theirs);
    }
    std::printf("\n");
  }

  std::size_t files = 0;
  double walk = best_of_three([&] {
    files = 0;
    tovrin::tools::WalkOptions options;
    options.global_excludes = task.global_excludes;
    tovrin::tools::walk(root, options, [&](const tovrin::tools::WalkEntry& e) { files += !e.is_dir; });
  });
  std::printf("  walk alone                   ours %.3f s (%zu entries)", walk, files);
  if (rg) {
    std::string out;
    double theirs = best_of_three([&] { out = capture("rg --files --hidden " + shell_quote(root.string())); });
    std::printf("  rg --files %.3f s (%zu files)  ratio %.2f", theirs,
                static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), walk / theirs);
  }
  std::printf("\n");
  return 0;
}
