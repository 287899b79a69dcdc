// The host view's rebuild, which its refresher runs every 2 seconds while a
// screen shows it: host-status.json, host-control.json and a host-log.jsonl of
// 1 MiB (the most the journal keeps) read and turned into the view, then its
// words, and the host screen drawn at 200 x 50 with 300 moments. Each should
// stay under 5 ms (Release), well inside the home loop's 50 ms frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_screen.hpp"
#include "cli/app/hosting/host_view.hpp"
#include "cli/tui/draw/buffer.hpp"

namespace {

using namespace tovrin::app::hosting;
namespace fs = std::filesystem;

// A home whose journal holds 1 MiB of the last day's events: mostly jobs, with
// a pause, a release and a network change every so often.
struct JournalHome {
  fs::path home;
  std::uint64_t now = unix_now_ms();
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

// The screen as the home loop draws it on each pass: 300 moments of the last
// day (more than fit, so the choice of the newest that fit runs in full), every
// section of a record, on 200 x 50.
void BM_DrawHostScreen(benchmark::State& state) {
  HostView view = host_view_not_hosting("kestrel", Species::pine);
  view.hosting = true;
  view.line.text = "serving qwen3 to other people";
  view.line.kind = StateKind::working;
  view.line.since = "20:00";
  view.line.jobs = 1500;
  view.hours = "23:00 to 08:00";
  view.power = PowerFacts{250, 0.3, "EUR"};
  view.memory = MemoryFacts{12'000'000'000, 4'000'000'000, true, 8192, 2};
  view.last_day_jobs = 1500;
  view.last_day_busy_ms = 5'400'000;
  tovrin::app::central::HostRecordView record;
  record.at_ms = unix_now_ms();
  record.state = "probation";
  record.checked = 12;
  record.first_checked_ms = record.at_ms - 3 * 86'400'000ULL;
  record.day = {40, 123'456, 7'890, 2'500'000, 250'000};
  record.cap = {10'000'000, 2'500'000, record.at_ms + 3'600'000};
  for (int i = 0; i < 5; ++i) record.ripening.push_back({1'500'000, record.at_ms + std::uint64_t(i) * 86'400'000});
  view.record = record;
  for (std::uint64_t i = 0; i < 300; ++i) {
    HostEventLine line;
    line.at_ms = record.at_ms - 80'000'000 + i * 250'000;
    if (i % 3 == 0) line.event = host_event::Paused{"you're using this computer", 1500};
    else if (i % 3 == 1) line.event = host_event::Released{"another app is using the GPU and needs its memory", 4.5};
    else line.event = host_event::Admitted{"qwen3", "probation", 3, 3, 41.2};
    view.moments.push_back(line);
  }
  const HostScreenView screen = host_screen_view_of(view);
  const tovrin::tui::Theme theme;
  tovrin::tui::Buffer buf({0, 0, 200, 50});
  std::uint64_t frame = 0;
  for (auto _ : state) {
    draw_host_screen(buf, screen, theme, ++frame);
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("200 x 50, 300 moments");
}
BENCHMARK(BM_DrawHostScreen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
