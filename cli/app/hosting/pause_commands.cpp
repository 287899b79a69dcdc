// pause, resume and host --stop.
#include "cli/app/hosting/pause_commands.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

// One JSON answer: compact, keys in byte order, one line.
void pause_out_json(const json::Json& object) { write_stdout(json::dump_compact(object) + "\n"); }

Task<bool> hosting_runs_now(const fs::path& home) {
  auto status = co_await run_blocking([&] { return hosting_process_now(home, unix_now_ms()); });
  co_return status.has_value();
}

}  // namespace

Task<Status> pause_command(fs::path home, std::optional<std::string> length_text, bool json) {
  std::optional<std::chrono::nanoseconds> length;
  if (length_text) {
    auto seconds = pause_seconds(*length_text);
    if (!seconds) co_return fail(fmt::format("--for takes a time like 2h, 90m or 1h30m, not {}", outside_line(*length_text)));
    // Past what the clock can carry, a pause lasts until resumed in all but name.
    const std::uint64_t most = std::uint64_t(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    length = std::chrono::seconds(std::min(*seconds, most));
  }
  auto until = co_await run_blocking([&] { return host_pause(home, length); });
  if (!until) co_return std::unexpected(std::move(until).error());
  const bool hosting = co_await hosting_runs_now(home);
  if (json) {
    pause_out_json({{"hosting", hosting}, {"paused", true}, {"until_ms", *until ? json::Json(**until) : json::Json()}});
    co_return Status{};
  }
  std::string lines = *until ? fmt::format("(-_-)  paused until {}, or until tovrin resume\n", format_clock_time(**until))
                             : std::string("(-_-)  paused until you resume: tovrin resume\n");
  lines += "       the model stays loaded, so it comes back quickly\n";
  if (!hosting) lines += "       this computer isn't hosting now; the pause holds when it starts\n";
  write_stdout(lines);
  co_return Status{};
}

Task<Status> resume_command(fs::path home, bool json) {
  Status written = co_await run_blocking([&] { return host_control_act(home, ResumeAct{}); });
  if (!written) co_return written;
  const bool hosting = co_await hosting_runs_now(home);
  if (json) pause_out_json({{"hosting", hosting}, {"paused", false}});
  else if (hosting) write_stdout("(o_o)  your pause is lifted: it serves again while you're away\n");
  else write_stdout("(o_o)  your pause is lifted; this computer isn't hosting now: tovrin host starts it\n");
  co_return Status{};
}

Task<Status> host_stop_command(fs::path home, bool json) {
  auto running = co_await run_blocking([&] { return hosting_process_now(home, unix_now_ms()); });
  if (!running) {
    if (json) pause_out_json({{"hosting", false}});
    else write_stdout("(-_-)  this computer isn't hosting\n");
    co_return Status{};
  }
  const std::uint32_t pid = running->pid;
  Result<HostStopOutcome> asked = co_await host_process_ask_stop(pid);
  if (!asked) co_return std::unexpected(std::move(asked).error());
  if (json) pause_out_json({{"hosting", *asked != HostStopOutcome::Stopped}, {"pid", pid}});
  else write_stdout("(-_-)  " + host_stop_done_words(*asked, pid) + "\n");
  co_return Status{};
}

}  // namespace tovrin::app::hosting
