// A long session, as a person has one: `tovrin code` full screen in tmux against
// the scripted model for two hours (an argument gives other seconds), with
// messages typed one after another, answers streamed in pieces, a command card
// answered every fifth message, and the window resized every minute. Prints the
// program's memory and CPU as it goes; the goals: every answer drawn, no growth of
// memory past 10 % of what it held ten minutes in (half way in a run under twenty
// minutes), CPU a minute in the last ten minutes within a quarter of the first ten's
// (a quarter of the run each in a run under forty minutes), and the terminal given
// back as it was. Exits 1 when one is missed.
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/scripted_server.hpp"

namespace {

using namespace tovrin::testing;
using Clock = std::chrono::steady_clock;
using tovrin::json::Json;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The process's user and system CPU so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name is in parentheses and may hold blanks: count fields after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::atol(field.c_str());
    if (n == 15) {
      stime = std::atol(field.c_str());
      return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

bool card_cycle(int i) { return i % 5 == 4; }

// Ctrl+C or a time limit's signal ends the soak early, as its end would: the
// session is quit and tmux's server goes with the terminal.
volatile std::sig_atomic_t g_soak_stop = 0;
void soak_stop(int) { g_soak_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 7200;
  std::signal(SIGINT, soak_stop);
  std::signal(SIGTERM, soak_stop);
  // The stand-in answers each request from the request itself (see its "soak"),
  // so that summaries of the talk and the cards never put answers out of step.
  const int cycles = std::max(50, seconds * 4);
  ScriptedServer model(Json{{"model", {{"models", {"stub-model"}}, {"soak", true}}}});
  CodeTerminal term;
  term.use_sandbox_stand_in();
  term.open_shell(120, 40);
  term.run_code("--server " + model.base_url() + "/v1" + " --model stub-model --mode ask");
  if (!term.wait_screen("type a task", std::chrono::seconds(60))) {
    std::printf("soak: the session didn't start:\n%s\n", term.screen().c_str());
    return 1;
  }
  const auto pid = term.program_pid();
  if (!pid) {
    std::printf("soak: the session's process wasn't found\n");
    return 1;
  }
  const auto start = Clock::now();
  // Ten minutes in, as the goal says; a run shorter than twenty minutes takes its half.
  const auto baseline_at = start + std::chrono::seconds(seconds >= 1200 ? 600 : std::max(1, seconds / 2));
  const auto end = start + std::chrono::seconds(seconds);
  const int sample_secs = std::max(5, seconds / 24);
  // CPU a minute over the first and the last window of the run.
  const auto window = std::chrono::seconds(seconds >= 2400 ? 600 : std::max(1, seconds / 4));
  const auto last_window_at = end - window;
  const double cpu_start = cpu_seconds(*pid);
  double cpu_first = -1, cpu_last_from = -1, last_cpu = cpu_start;
  auto last_cpu_at = start;
  auto next_sample = start;
  auto next_resize = start + std::chrono::seconds(60);
  long baseline = -1, last = -1, highest = 0;
  int asked = 0, drawn = 0, resizes = 0;
  std::string first_missed;
  bool wide = true;
  for (int i = 0; Clock::now() < end && i < cycles && !g_soak_stop; ++i) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      last = rss_kib(*pid);
      highest = std::max(highest, last);
      const double cpu = cpu_seconds(*pid);
      const double minutes = std::chrono::duration<double>(now - last_cpu_at).count() / 60.0;
      std::printf("soak: %5.0f s: %d answers drawn, %ld KiB, %.1f CPU-seconds a minute\n",
                  std::chrono::duration<double>(now - start).count(), drawn, last,
                  minutes > 0 ? (cpu - last_cpu) / minutes : 0.0);
      last_cpu = cpu;
      last_cpu_at = now;
      std::fflush(stdout);
      next_sample += std::chrono::seconds(sample_secs);
    }
    if (baseline < 0 && now >= baseline_at) baseline = rss_kib(*pid);
    if (cpu_first < 0 && now >= start + window) cpu_first = cpu_seconds(*pid) - cpu_start;
    if (cpu_last_from < 0 && now >= last_window_at) cpu_last_from = cpu_seconds(*pid);
    if (now >= next_resize) {
      wide = !wide;
      term.tmux({"resize-window", "-t", "t", "-x", wide ? "120" : "96", "-y", wide ? "40" : "30"});
      ++resizes;
      next_resize += std::chrono::seconds(60);
    }
    ++asked;
    term.type("message " + std::to_string(i));
    std::string expect = "end of answer " + std::to_string(i) + ".";
    if (card_cycle(i)) {
      expect = "ran " + std::to_string(i) + ".";
      if (!term.wait_screen("waiting for you", std::chrono::seconds(30))) {
        if (first_missed.empty()) first_missed = term.screen();
        continue;
      }
      // The card takes its keys once it has been up long enough to be read.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      term.keys("y");
    }
    if (term.wait_screen(expect, std::chrono::seconds(30))) ++drawn;
    else if (first_missed.empty()) first_missed = term.screen();
  }
  const long final_rss = rss_kib(*pid);
  const double cpu_end = cpu_seconds(*pid);
  const double window_minutes = std::chrono::duration<double>(window).count() / 60.0;
  const bool whole_run = cpu_first >= 0 && cpu_last_from >= 0 && !g_soak_stop;
  const double first_rate = whole_run ? cpu_first / window_minutes : 0;
  const double last_rate = whole_run ? (cpu_end - cpu_last_from) / window_minutes : 0;
  term.type("/quit");
  const auto status = term.exit_status();
  const bool restored = status && *status == 0 && term.cooked();
  if (baseline < 0) baseline = final_rss;
  const double growth = baseline > 0 ? 100.0 * double(final_rss - baseline) / double(baseline) : 100.0;
  std::printf("soak: %d messages over %.0f s, %d answers drawn, %d resizes%s%s\n", asked,
              std::chrono::duration<double>(Clock::now() - start).count(), drawn, resizes,
              first_missed.empty() ? "" : "; the screen when the first was missed:\n", first_missed.c_str());
  std::printf("soak: memory %ld KiB ten minutes in (or half way), %ld KiB at the end (highest %ld): %+.1f %% "
              "(goal: at most +10 %%)\n",
              baseline, final_rss, highest, growth);
  if (whole_run)
    std::printf("soak: CPU %.1f seconds a minute over the first %.0f minutes, %.1f over the last (goal: at most "
                "+25 %%)\n",
                first_rate, window_minutes, last_rate);
  else
    std::printf("soak: CPU over the first and last windows not measured (the run ended early)\n");
  const bool cpu_flat = whole_run && last_rate <= first_rate * 1.25 + 0.05;
  std::printf("soak: the terminal %s\n", restored ? "given back as it was" : "NOT given back as it was");
  const bool met = drawn == asked && growth <= 10.0 && cpu_flat && restored;
  std::printf("soak: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
