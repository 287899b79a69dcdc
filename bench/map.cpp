// The repository map on a project of 20,000 source files in the eight
// languages (testing/repo_writer.py): the map for a job text with no cache,
// from the cache file (a new process: an empty store), from the store, and
// three callers at once; against the baseline of the walker's listing with a
// stat of each file. Then the arriving arguments: 1 MB of a write call fed in
// 1-byte pieces, against one parse of the whole text.
//
//   bench_map [FOLDER]   FOLDER: an existing project to map instead
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/arriving/arriving.hpp"
#include "cli/agent/map/for_text.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(fn));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double cpu_seconds() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrin::agent;
  const fs::path work = fs::temp_directory_path() / ("tovrin-bench-map-" + std::to_string(::getpid()));
  fs::path project = argc > 1 ? fs::path(argv[1]) : work / "project";
  const fs::path home = work / "home";
  fs::create_directories(home);
  if (argc <= 1) {
    const std::string line = std::string("/usr/bin/python3 ") + TOVRIN_TESTING_DIR + "/repo_writer.py " +
                             project.string() + " --samples --sources 20000";
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "repo_writer.py failed\n");
      return 1;
    }
  }
  project = fs::canonical(project);
  const std::string job = "fix the crash in @src/main.rs when open_conn fails and name_100 returns Item17";
  const std::vector<std::string> context;

  const double baseline = median_of(5, [&] {
    std::size_t n = 0;
    for (const std::string& rel : project_walker_build(project, SIZE_MAX)) {
      struct stat st {};
      n += ::stat((project / rel).c_str(), &st) == 0 ? 1 : 0;
    }
    if (n == 0) std::abort();
  });
  const std::size_t files = project_walker_build(project, SIZE_MAX).size();

  repo_map_store_clear();
  fs::remove_all(home / "code");
  const double cpu_before = cpu_seconds();
  std::optional<std::string> map;
  const double no_cache = seconds_of([&] { map = repo_map_for_text(project, home, context, job, 400, 1600); });
  const double busy = (cpu_seconds() - cpu_before) / no_cache;

  const double from_file = median_of(5, [&] {
    repo_map_store_clear();
    repo_map_for_text(project, home, context, job, 400, 1600);
  });
  repo_map_for_text(project, home, context, job, 400, 1600);
  const double in_store = median_of(5, [&] { repo_map_for_text(project, home, context, job, 400, 1600); });
  const double three = median_of(3, [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
      callers.emplace_back([&] { repo_map_for_text(project, home, context, job, 400, 1600); });
    for (std::thread& t : callers) t.join();
  });

  std::printf("repo_map_for_text over %zu files (%s)\n", files, map ? "a map" : "no map");
  std::printf("  baseline, the walker's listing and a stat each: %.3f s\n", baseline);
  std::printf("  no cache:            %.3f s, %.1f threads busy on average (goal: all 8)\n", no_cache, busy);
  std::printf("  cache file, new process (empty store): %.3f s (goal: under 1 s)\n", from_file);
  std::printf("  map in the store:    %.3f s = %.2f x baseline (goal: at most 3 x)\n", in_store, in_store / baseline);
  std::printf("  3 callers at once:   %.3f s (the store's lock: one after another)\n", three);

  // Arriving arguments: 1 MB of content in 1-byte pieces.
  std::string text = R"({"path":"big.txt","content":")";
  for (int i = 0; i < 1048576 / 32; ++i) text += "line of thirty characters, ok\\n";
  text += "\"}";
  const double fed = median_of(5, [&] {
    ArrivingArgs args;
    for (char c : text) arriving_args_feed(args, std::string_view(&c, 1));
    if (!args.last_long) std::abort();
  });
  const double parsed = median_of(5, [&] {
    if (!tovrin::json::parse_or_none(text)) std::abort();
  });
  std::printf("arriving_args_feed, %zu bytes in 1-byte pieces: %.4f s = %.2f x one parse (%.4f s; goal: at most 3 x)\n",
              text.size(), fed, fed / parsed, parsed);
  fs::remove_all(work);
  return 0;
}
