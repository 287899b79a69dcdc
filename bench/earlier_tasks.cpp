// /resume's list of earlier tasks: 2,000 record files of 500 KB in the
// records folder, listed as the session worker lists them, against reading
// the same bytes as cat does (the page cache warm for both). Goal: the list
// within 3 times the read. Exits 1 when the goal is missed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/names/names.hpp"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileBytes = 500 * 1024;

// A task's record as a session keeps it: its "task" line, then the person's
// message, and steps of tool results and replies until it is 500 KB.
std::string bench_record(const std::string& folder, std::size_t n) {
  using tovrin::json::Json;
  std::string out = Json{{"at_ms", 1'797'000'000'000ull + n}, {"folder", folder}, {"model", "stub-model"},
                         {"record", "task"}}.dump() + "\n";
  out += Json{{"at_ms", 1'797'000'000'001ull + n}, {"message", {{"content", fmt::format("fix the uploader, try {}", n)}, {"role", "user"}}},
              {"record", "msg"}, {"yours", true}}.dump() + "\n";
  const std::string output(6000, 'o');
  const std::string said(1500, 'r');
  for (std::size_t step = 0; out.size() < kFileBytes; ++step) {
    out += Json{{"at_ms", 1'797'000'000'002ull + step}, {"message", {{"content", output}, {"role", "tool"}}},
                {"record", "msg"}}.dump() + "\n";
    out += Json{{"at_ms", 1'797'000'000'003ull + step}, {"cost", {{"micro_credits", 120}}}, {"record", "reply"},
                {"text", said}}.dump() + "\n";
  }
  return out;
}

// Every file read whole, as cat reads it; the bytes read.
std::size_t bench_read_all(const std::vector<fs::path>& files) {
  static std::vector<char> buffer(1 << 17);
  std::size_t total = 0;
  for (const fs::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return total;
}

template <class F>
double bench_best_ms(int rounds, F&& f) {
  double best = 1e12;
  for (int i = 0; i < rounds; ++i) {
    const auto start = BenchClock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  char name[] = "/tmp/tovrin-bench-resume-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 2;
  const fs::path root(name);
  const fs::path project = root / "proj", records = root / "records";
  fs::create_directories(project);
  fs::create_directories(records);
  const std::string folder = fs::canonical(project).string();
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    files.push_back(records / fmt::format("{}-{:08x}.jsonl", 1'797'000'000'000ull + i, i));
    std::ofstream(files.back(), std::ios::binary) << bench_record(folder, i);
  }
  std::size_t bytes = bench_read_all(files);  // warms the page cache
  const double read_ms = bench_best_ms(3, [&] { bytes = bench_read_all(files); });
  std::size_t listed = 0;
  const double list_ms = bench_best_ms(3, [&] {
    listed = tovrin::agent::folder_entries_sorted(records, project, nullptr).size();
  });
  fs::remove_all(root);
  const double ratio = list_ms / read_ms;
  std::printf("resume: %zu record files, %.0f MB: read in %.0f ms, listed in %.0f ms, %.2f times the read (goal at most 3)\n",
              kFiles, static_cast<double>(bytes) / (1024 * 1024), read_ms, list_ms, ratio);
  if (listed != kFiles) {
    std::printf("resume: wrong result, %zu tasks listed\n", listed);
    return 1;
  }
  return ratio <= 3 ? 0 : 1;
}
