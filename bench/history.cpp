// What reading kept history costs beyond reading its lines: `tovrin history`
// over 1,000 sealed task files of about 500 KB, and a kept task reopened from
// records of 1k, 10k and 50k lines, sealed and plain. Each is set against
// `read_file_lines` of the same files in the same run (best of a few rounds,
// alternated, so the page cache serves both alike).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sodium.h>
#include <unistd.h>

#include "base/json.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/history/history_store.hpp"
#include "cli/app/secrets/seal.hpp"
#include "cli/app/secrets/sealing_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using json::Json;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds` for each of two works, run alternately.
std::pair<double, double> best_pair(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
  double best_a = 1e9, best_b = 1e9;
  for (int i = 0; i < rounds; ++i) {
    best_a = std::min(best_a, seconds_of(a));
    best_b = std::min(best_b, seconds_of(b));
  }
  return {best_a, best_b};
}

// A task's record lines: the opening records, then steps of a message, a reply
// and a tool result each, until `lines` lines.
std::vector<std::string> task_lines(const fs::path& project, std::size_t lines, std::size_t filler) {
  std::vector<std::string> out;
  const auto add = [&](const char* kind, Json fields) {
    fields["record"] = kind;
    fields["at_ms"] = 1700000000000ull + out.size();
    out.push_back(fields.dump());
  };
  add("task", {{"folder", project.string()}, {"model", "bench"}, {"mode", "ask"}, {"name", "a long task"}});
  add("message", {{"text", "Refactor the parser so that it handles nested blocks"}});
  add("msg", {{"message", {{"role", "user"}, {"content", "Refactor the parser"}}}, {"yours", true}});
  const std::string text(filler, 'x');
  for (std::uint32_t step = 1; out.size() < lines; ++step) {
    const std::string id = "c" + std::to_string(step);
    add("step", {{"step", step}});
    add("reply", {{"step", step}, {"text", text}, {"cost", {{"micro_credits", 10}}}});
    add("tool_call", {{"id", id}, {"tool", "read"}});
    add("msg", {{"message", {{"role", "assistant"}, {"content", text}}}});
    add("msg", {{"message", {{"role", "tool"}, {"tool_call_id", id}, {"name", "read"}, {"content", text}, {"tovrin_step", step}}}});
  }
  out.resize(lines);
  return out;
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines, bool sealed) {
  std::ofstream out(file, std::ios::binary);
  for (const std::string& line : lines) out << (sealed ? app::seal_line_if_keyed(line) : line) << '\n';
}

int history_bench(const fs::path& root) {
  const fs::path home = root / "home";
  const fs::path sessions = home / "code" / "sessions";
  fs::create_directories(sessions);
  const std::vector<std::string> lines = task_lines(root, 450, 1200);  // about 500 KB sealed
  write_lines(sessions / "1700000000000-00000000.jsonl", lines, true);
  const std::uintmax_t size = fs::file_size(sessions / "1700000000000-00000000.jsonl");
  for (int i = 1; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "17000000%05d-%08x.jsonl", i, i);
    fs::copy_file(sessions / "1700000000000-00000000.jsonl", sessions / name);
  }
  const auto sealing = app::record_line_sealing();
  std::size_t listed = 0, read = 0;
  auto [history, lines_only] = best_pair(
      3, [&] { listed = app::history_list(home).size(); },
      [&] {
        read = 0;
        for (const auto& e : fs::directory_iterator(sessions))
          if (auto r = agent::read_file_lines(e.path(), sealing.get())) read += r->size();
      });
  const double ratio = history / lines_only;
  std::printf("history over 1,000 sealed files of %ju KB: %.3f s; read_file_lines alone %.3f s; ratio %.2f "
              "(at most 1.25) %s\n",
              size / 1000, history, lines_only, ratio, ratio <= 1.25 ? "ok" : "OVER");
  if (listed != 1000 || read != 1000 * lines.size()) {
    std::printf("  wrong counts: %zu listed, %zu lines\n", listed, read);
    return 1;
  }
  return ratio <= 1.25 ? 0 : 1;
}

int reopen_bench(const fs::path& root) {
  const fs::path project = root / "proj";
  fs::create_directories(project);
  const auto sealing = app::record_line_sealing();
  int failed = 0;
  for (const bool sealed : {false, true}) {
    double per_line_1k = 0;
    for (const std::size_t n : {1000u, 10000u, 50000u}) {
      const fs::path file = root / ("reopen-" + std::to_string(n) + (sealed ? "-s" : "-p") + ".jsonl");
      write_lines(file, task_lines(project, n, 200), sealed);
      agent::TaskOptions options;
      options.record_sealing = sealing;
      std::size_t messages = 0;
      auto [reopen, lines_only] = best_pair(
          3,
          [&] {
            auto state = agent::turn_reopen(file, options, [](agent::Event) {});
            messages = state ? state->messages.size() : 0;
          },
          [&] { (void)agent::read_file_lines(file, sealing.get()); });
      const double per_line = reopen / double(n);
      if (n == 1000) per_line_1k = per_line;
      std::printf("turn_reopen %s %6zu lines: %.4f s (%.2f us a line, %.2f x the 1k rate); read_file_lines %.4f s; "
                  "ratio %.2f\n",
                  sealed ? "sealed" : "plain ", n, reopen, per_line * 1e6, per_line / per_line_1k, lines_only,
                  reopen / lines_only);
      if (messages == 0) failed = 1;
      if (n == 50000 && reopen / lines_only > 2.0) {
        std::printf("  OVER: at 50k lines reopening takes more than twice the reading\n");
        failed = 1;
      }
    }
  }
  return failed;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (sodium_init() < 0) return 1;
  app::SealingKey key;
  randombytes_buf(key.data(), key.size());
  app::sealing_key_init(key);
  const fs::path root = fs::temp_directory_path() / ("tovrin-bench-history-" + std::to_string(::getpid()));
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  int failed = reopen_bench(root);
  failed |= history_bench(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed;
}
