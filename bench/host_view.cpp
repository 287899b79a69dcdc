// The host view's rebuild, which its refresher runs every 2 seconds while a
// screen shows it: host-status.json, host-control.json and a host-log.jsonl of
// 1 MiB (the most the journal keeps) read and turned into the view, then its
// words. Each should stay under 5 ms (Release), well inside the home screen's
// 50 ms frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_view.hpp"

namespace {

using namespace tovrin::app::hosting;
namespace fs = std::filesystem;

// A home whose journal holds 1 MiB of the last day's events: mostly jobs, with
// a pause, a release and a network change every so often.
struct JournalHome {
  fs::path home;
  std::uint64_t now = host_now_ms();
  JournalHome() {
    char pattern[] = "/tmp/tovrin-bench-hostview-XXXXXX";
    home = ::mkdtemp(pattern);
    std::ofstream log(home / "host-log.jsonl");
    std::size_t bytes = 0;
    for (std::uint64_t i = 0; bytes < (std::size_t(1) << 20); ++i) {
      HostEventLine line;
      line.at_ms = now - 80'000'000 + i * 1'000;
      if (i % 50 == 0) line.event = host_event::Paused{"you're using this computer", 1500};
      else if (i % 97 == 0) line.event = host_event::Network{7842, i % 2 == 0};
      else line.event = host_event::Job{1200, 300, 4000};
      const std::string text = host_event_line_text(line) + "\n";
      log << text;
      bytes += text.size();
    }
  }
  ~JournalHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_HostViewRebuild(benchmark::State& state) {
  JournalHome h;
  for (auto _ : state) benchmark::DoNotOptimize(host_status_command(h.home, h.now));
  state.SetLabel("1 MiB journal");
}
BENCHMARK(BM_HostViewRebuild)->Unit(benchmark::kMillisecond);

void BM_HostJournalRead(benchmark::State& state) {
  JournalHome h;
  for (auto _ : state) benchmark::DoNotOptimize(host_log_tally(h.home, 0));
  state.SetLabel("1 MiB journal");
}
BENCHMARK(BM_HostJournalRead)->Unit(benchmark::kMillisecond);

void BM_HostViewWords(benchmark::State& state) {
  JournalHome h;
  const HostView view = host_status_command(h.home, h.now);
  for (auto _ : state) benchmark::DoNotOptimize(host_view_text(view));
  state.SetLabel(std::to_string(view.moments.size()) + " moments");
}
BENCHMARK(BM_HostViewWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
