// `tovrin group usage`: reads the give-and-take record (never writes it) and
// says for each friend what their computers and the person's did for each
// other lately, and whether the friend goes sooner.
#include "cli/app/groups/usage_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/app/groups/give_take.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {

namespace {

void usage_write(const std::string& text) {
  write_stdout(text);
}

}  // namespace

Task<Status> group_usage_run(std::filesystem::path home, std::optional<std::string> group, bool plain, bool json) {
  const std::uint64_t now = hosting::unix_now_ms();
  auto report = co_await run_blocking([&] { return give_take_report(home, group, now); });
  if (!report) co_return std::unexpected(std::move(report).error());
  if (json) {
    usage_write(json::dump_pretty(give_take_report_json(*report)) + "\n");
    co_return Status{};
  }
  if (colours_allowed(plain, ::isatty(1) != 0) && ::isatty(0) != 0)
    co_return co_await run_blocking([&] { return give_take_page_show(*report); });
  usage_write(give_take_report_text(*report));
  co_return Status{};
}

}  // namespace tovrin::app::groups
