// File tools against baselines measured in the same run: placing a hunk that no
// rule finds in a 50,000-line file (against one substring search of the file),
// loose matching over 20,000 lines (against an exact search), repairing 1 MiB of
// arguments (against parsing valid JSON of that size) and walking 100,000 files
// with nested ignore files (against a plain recursive directory listing).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/matchers.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/tools/walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin::tools;

std::string source_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ");\n";
  return s;
}

void BM_HunkFailingEveryRule(benchmark::State& state) {
  static const std::string file = source_lines(50000);
  Hunk h;
  for (int i = 0; i < 30; ++i) {
    std::string line = "    let missing_" + std::to_string(i) + " = nowhere(" + std::to_string(i) + ");";
    h.old_lines.push_back(line);
    h.lines.push_back({HunkLine::Kind::Removed, line});
  }
  for (auto _ : state) benchmark::DoNotOptimize(apply_hunks(file, {h}));
}
BENCHMARK(BM_HunkFailingEveryRule)->Unit(benchmark::kMillisecond);

void BM_BaselineSubstringSearch50k(benchmark::State& state) {
  static const std::string file = source_lines(50000);
  for (auto _ : state) benchmark::DoNotOptimize(file.find("let missing_0 = nowhere(0);"));
}
BENCHMARK(BM_BaselineSubstringSearch50k)->Unit(benchmark::kMillisecond);

void BM_LooseMatching20k(benchmark::State& state) {
  static const std::string file = source_lines(20000);
  const std::string old = "let value_5 = compute(99);\nlet value_6 = compute(6);\nlet value_7 = compute(7);";
  for (auto _ : state)
    for (int s = 0; s < 8; ++s) benchmark::DoNotOptimize(find_loose_matches(s, file, old));
}
BENCHMARK(BM_LooseMatching20k)->Unit(benchmark::kMillisecond);

void BM_BaselineExactSearch20k(benchmark::State& state) {
  static const std::string file = source_lines(20000);
  for (auto _ : state) benchmark::DoNotOptimize(file.find("let value_5 = compute(99);"));
}
BENCHMARK(BM_BaselineExactSearch20k)->Unit(benchmark::kMillisecond);

std::string mib_arguments(bool valid) {
  std::string s = valid ? "{\"content\": \"" : "{'content': '";
  while (s.size() < (1u << 20)) s += valid ? "some text with a \\\"quote\\\" and words " : "some text with a \"quote\" and words ";
  s += valid ? "\", \"path\": \"a.txt\"}" : "', path: 'a.txt',";
  return s;
}

void BM_RepairMiBOfArguments(benchmark::State& state) {
  static const std::string broken = mib_arguments(false);
  for (auto _ : state) benchmark::DoNotOptimize(repair_json_arguments(broken));
}
BENCHMARK(BM_RepairMiBOfArguments)->Unit(benchmark::kMillisecond);

void BM_BaselineParseMiB(benchmark::State& state) {
  static const std::string valid = mib_arguments(true);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(valid));
}
BENCHMARK(BM_BaselineParseMiB)->Unit(benchmark::kMillisecond);

// 100,000 files: 100 folders of 10 sub-folders of 100 files, an ignore file in each.
const fs::path& big_tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / "tovrin-bench-walk";
    if (fs::exists(r / "done")) return r;
    fs::remove_all(r);
    for (int a = 0; a < 100; ++a) {
      fs::path da = r / ("d" + std::to_string(a));
      fs::create_directories(da);
      std::ofstream(da / ".gitignore") << "*.tmp\n!keep.tmp\nbuild/\n";
      for (int b = 0; b < 10; ++b) {
        fs::path db = da / ("s" + std::to_string(b));
        fs::create_directories(db);
        std::ofstream(db / ".ignore") << "*.log\n/x1*\n";
        for (int c = 0; c < 100; ++c) std::ofstream(db / ("f" + std::to_string(c) + (c % 10 == 0 ? ".log" : ".rs")));
      }
    }
    std::ofstream(r / "done");
    return r;
  }();
  return root;
}

void BM_WalkWithIgnoreFiles(benchmark::State& state) {
  const fs::path& root = big_tree();
  WalkOptions o;
  o.global_excludes = root / "no-global-excludes";
  for (auto _ : state) {
    std::size_t n = 0;
    walk(root, o, [&](const WalkEntry&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkWithIgnoreFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BaselineRecursiveListing(benchmark::State& state) {
  const fs::path& root = big_tree();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BaselineRecursiveListing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
