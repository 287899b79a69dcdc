// host --install and host --uninstall.
#include "cli/app/upkeep/host_service_front.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/hosting/host_control.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/account_config.hpp"

namespace tovrin::app::upkeep {
namespace fs = std::filesystem;
namespace {

// Notes beside a JSON answer go to standard error.
void front_note(const std::string& line, bool json) {
  const std::string text = line + "\n";
  if (json) write_stderr(text);
  else write_stdout(text);
}

Task<Status> uninstall_service(fs::path home, bool json) {
  auto removed = co_await service::service_uninstall(home);
  if (!removed) co_return std::unexpected(std::move(removed).error());
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"installed", false}, {"was", *removed}}) + "\n");
  } else if (*removed) {
    write_stdout("(-_-)  hosting is no longer a service: it won't start at login (tovrin host still starts it by hand)\n");
  } else {
    write_stdout("(-_-)  hosting isn't installed as a service here\n");
  }
  co_return Status{};
}

// The running hosting is asked to stop before the service takes over.
Task<Status> stop_running_hosting(const fs::path& home, bool json) {
  // As host --stop: a process id the system gave to another program since is never signalled.
  auto running = co_await run_blocking([&] { return hosting::hosting_process_now(home, hosting::unix_now_ms()); });
  if (!running) co_return Status{};
  Result<HostStopOutcome> asked = co_await host_process_ask_stop(running->pid);
  if (!asked) co_return std::unexpected(std::move(asked).error());
  front_note("(-_-)  " + host_stop_done_words(*asked, running->pid), json);
  co_return Status{};
}

Task<Status> install_service(GrowArgs args, fs::path home, bool json, std::vector<std::string> argv) {
  const bool gguf_given = args.gguf.has_value();
  const bool pick_wanted = co_await run_blocking([&] { return hosting::host_pick_wanted(args, home); });
  std::optional<HostPick> pick;
  if (pick_wanted) {
    // The same pick as a plain `tovrin host`; the unit runs the file it chose.
    Status chosen = co_await hosting::host_front_pick(args, home, json);
    if (!chosen) co_return chosen;
    pick = HostPick{fs::path(*args.gguf), args.vision ? std::optional<fs::path>(*args.vision) : std::nullopt};
  }
  auto launch = co_await run_blocking([&] { return host_launch_settings(pick, home, gguf_given, argv); });
  if (!launch) co_return std::unexpected(std::move(launch).error());
  Status stopped = co_await stop_running_hosting(home, json);
  if (!stopped) co_return stopped;
  auto unit = co_await service::service_install(home, *launch);
  if (!unit) co_return std::unexpected(std::move(unit).error());
  if (json) {
    json::Json doc{{"file", to_valid_utf8(unit->string())}, {"installed", true},
                   {"label", service::service_unit_name(home)}};
    write_stdout(json::dump_compact(doc) + "\n");
  } else {
    write_stdout(fmt::format(
        "(o_o)  hosting is a service now: it starts at every login and comes back after a failure, and still pauses "
        "while you use this computer\n"
        "       {}\n"
        "       tovrin host watches it · tovrin host --stop stops it until the next login · tovrin host --uninstall "
        "takes it out\n",
        unit->string()));
  }
  co_return Status{};
}

}  // namespace

Result<Launch> host_launch_settings(const std::optional<HostPick>& pick, const fs::path& home, bool gguf_given,
                                    const std::vector<std::string>& argv) {
  if (pick) return hosting::host_launch_save(home, argv, pick->model, pick->vision);
  return hosting::read_host_launch(home, gguf_given, argv);
}

Task<Status> host_service_command(GrowArgs args, fs::path home, bool json, std::vector<std::string> argv) {
  if (args.uninstall) {
    Status done = co_await uninstall_service(std::move(home), json);
    co_return done;
  }
  Status done = co_await install_service(std::move(args), std::move(home), json, std::move(argv));
  co_return done;
}

}  // namespace tovrin::app::upkeep
