// The status summary, the public network and the account as plain lines.
#include "cli/app/status/commands.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/status/public_numbers.hpp"
#include "cli/app/status/snapshot.hpp"

namespace tovrin::app::status {
namespace {

}  // namespace

Task<Status> status_command(std::filesystem::path home, bool json) {
  StatusSnapshot s = co_await status_snapshot(std::move(home));
  write_stdout(json ? json::dump_compact(status_json(s)) + "\n" : status_summary_lines(s));
  co_return Status{};
}

Task<Status> public_command(std::filesystem::path home, bool json) {
  StatusSnapshot s = co_await status_snapshot(std::move(home));
  if (!json) {
    write_stdout(public_network_screen(s.forest, s.now));
    co_return Status{};
  }
  if (s.forest) {
    write_stdout(json::dump_compact(central::forest_view_to_json(*s.forest)) + "\n");
    co_return Status{};
  }
  // The numbers can't be given: the object says why, and the status says it failed.
  std::string message = "the public network's numbers aren't in yet: tovrin' server didn't answer";
  if (s.note) message += " (" + *s.note + ")";
  write_stdout(json::dump_compact(json::Json{{"error", std::move(message)}}) + "\n");
  exit_process_now(1);
}

Task<Status> account_view_command(std::filesystem::path home, bool json) {
  StatusSnapshot s = co_await status_snapshot(std::move(home));
  if (json) {
    write_stdout(json::dump_compact(account::account_facts_json(s.account_summary)) + "\n");
  } else {
    std::string text;
    for (const auto& r : s.account_summary) text += fmt::format("{:<10} {}\n", r.heading, r.text);
    write_stdout(text);
  }
  co_return Status{};
}

}  // namespace tovrin::app::status
