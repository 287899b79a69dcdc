// A long session, as a person has one: `tovrin code` full screen in tmux against
// the scripted model for two hours (an argument gives other seconds), with
// messages typed one after another, answers streamed in pieces, a command card
// answered every fifth message, and the window resized every minute. Prints the
// program's memory as it goes; the goals: every answer drawn, no growth of memory
// past 10 % of what it held ten minutes in (half way in a run under twenty minutes),
// and the terminal given back as it was. Exits 1 when one is missed.
#include <signal.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
      std::printf("soak: %5.0f s: %d answers drawn, %ld KiB\n", std::chrono::duration<double>(now - start).count(),
                  drawn, last);
      std::fflush(stdout);
      next_sample += std::chrono::seconds(sample_secs);
    }
    if (baseline < 0 && now >= baseline_at) baseline = rss_kib(*pid);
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
  std::printf("soak: the terminal %s\n", restored ? "given back as it was" : "NOT given back as it was");
  const bool met = drawn == asked && growth <= 10.0 && restored;
  std::printf("soak: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
