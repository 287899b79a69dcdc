// The walk for run files and the gathering of a folder's own files, each
// against a plain tool doing the least of the same work, in one run:
// runfiles_scan over a generated tree of 100,000 entries against `find` listing
// it (goal: within 3 times), and load_folder_trust of a skill of 1,000 files
// against `sha256sum` of the same files (goal: within 1.5 times). Each figure
// is the median of several runs after a warm-up that fills the page cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/agent/permissions/run_scan.hpp"
#include "cli/agent/trust/gather.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTrustBenchRuns = 7;

double trust_bench_median(const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < kTrustBenchRuns; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void trust_bench_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void report(const char* what, double ours, double base, const char* base_name, double goal) {
  const double ratio = ours / base;
  std::printf("%-18s %8.4f s   %-10s %8.4f s   ratio %.2f (goal %.1f) %s\n", what, ours, base_name, base, ratio, goal,
              ratio <= goal ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  // A folder given keeps the trees for the next run; the default one goes at the end.
  const bool kept_trees = argc > 1;
  const fs::path root = kept_trees ? fs::path(argv[1]) : fs::temp_directory_path() / "tovrin-bench-trust";
  if (!kept_trees) fs::remove_all(root);

  // 100,000 entries: 1,000 folders of 99 files, a few run files among them.
  const fs::path tree = root / "tree";
  const bool have_tree = kept_trees && fs::exists(tree);
  for (int d = 0; d < 1000 && !have_tree; ++d) {
    const fs::path folder = tree / ("pkg" + std::to_string(d / 50)) / ("mod" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 99; ++f) {
      const std::string name = f == 0 && d % 100 == 0 ? "Makefile" : "file" + std::to_string(f) + ".c";
      std::ofstream(folder / name) << "int x;\n";
    }
  }
  std::size_t kept = 0;
  const double scan = trust_bench_median([&] { kept = tovrin::agent::permissions::runfiles_scan(tree, std::nullopt).files.size(); });
  const std::string find_line = "find '" + tree.string() + "' > /dev/null";
  const double find = trust_bench_median([&] { (void)std::system(find_line.c_str()); });
  std::printf("runfiles_scan kept %zu run files\n", kept);
  report("runfiles_scan", scan, find, "find", 3.0);

  // A project whose one skill holds 1,000 files.
  const fs::path project = root / "project";
  fs::create_directories(project / ".git");
  const fs::path skill = project / ".agents" / "skills" / "big";
  trust_bench_write(skill / "SKILL.md", "---\nname: big\ndescription: a big skill\n---\n");
  for (int i = 1; i < 1000; ++i) trust_bench_write(skill / ("part" + std::to_string(i) + ".md"), std::string(2048, 'a' + i % 26));
  std::size_t entries = 0;
  const fs::path home = root / "home";
  const double gather = trust_bench_median([&] { entries = tovrin::agent::load_folder_trust(project, home).entries.size(); });
  const std::string sum_line = "find '" + skill.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  const double sums = trust_bench_median([&] { (void)std::system(sum_line.c_str()); });
  std::printf("load_folder_trust gathered %zu entries\n", entries);
  report("load_folder_trust", gather, sums, "sha256sum", 1.5);
  if (!kept_trees) fs::remove_all(root);
  return 0;
}
