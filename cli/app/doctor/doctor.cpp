// The doctor's report: its areas checked one after the other, each area's
// lines appended to the report when the area is done, so no area's lines
// interleave with another's; only the provider keys are checked side by side.
#include "cli/app/doctor/doctor.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/idle.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

Findings doctor_terminal_lines() {
  Findings lines = terminal_findings(terminal_facts());
  for (DoctorFinding& f : shift_enter_advice(terminal_identity())) lines.push_back(std::move(f));
  return lines;
}

void doctor_append(Findings& report, Findings&& part) {
  for (DoctorFinding& f : part) report.push_back(std::move(f));
}

}  // namespace

Task<Findings> doctor_wsl(std::optional<WslFacts> wsl, std::function<bool()> idle_probe) {
  if (!wsl) co_return Findings{};
  bool readable = false;
  // A probe that throws is a job that failed: no reading, and the report goes on.
  if (wsl->version == 2)
    readable = co_await run_blocking([&]() noexcept {
      try {
        return idle_probe();
      } catch (...) {
        return false;
      }
    });
  co_return wsl_findings(*wsl, readable);
}

Task<Findings> doctor_command(fs::path home) {
  // The account's files are looked at before anything else runs: other checks may
  // make the home folder's own files, which closes the folder to others. Their
  // lines still go in at their place in the report.
  auto [account, settings] = co_await run_blocking([&] { return std::pair(account_findings(home), settings_finding(home)); });
  Findings report;
  doctor_append(report, co_await run_blocking([] { return this_computer_findings(); }));
  const std::optional<WslFacts> wsl = co_await run_blocking([] { return wsl_facts(); });
  doctor_append(report, co_await doctor_wsl(wsl, [] {
    return hosting::wsl_idle_probe(kWslIdleLimit).has_value();
  }));
  doctor_append(report, co_await run_blocking([&] { return language_server_findings(home); }));
  doctor_append(report, co_await run_blocking([] { return doctor_terminal_lines(); }));
  doctor_append(report, std::move(account));
  report.push_back(std::move(settings));
  doctor_append(report, co_await doctor_providers(home));
  doctor_append(report, co_await doctor_server(home));
  doctor_append(report, co_await run_blocking([&] { return hosting_findings(home); }));
  doctor_append(report, co_await doctor_groups(home));
  doctor_append(report, co_await doctor_proxy(kProxyPort));
  doctor_append(report, co_await run_blocking([&] { return disk_findings(home); }));
  // Words from servers, files and providers reach a terminal: no control character of theirs does.
  for (DoctorFinding& f : report) {
    f.words = outside_text(f.words);
    if (f.fix) f.fix = outside_text(*f.fix);
  }
  co_return report;
}

Task<Status> doctor_command_run(fs::path home, bool json) {
  const Findings findings = co_await doctor_command(std::move(home));
  if (json) write_stdout(json::dump_compact(tui::doctor_report_json(findings)) + "\n");
  else write_stdout(fmt::format("tovrin doctor \u00b7 {}\n", this_computer_name()) + tui::doctor_report_text(findings));
  // A problem ends the process with status 1 and no error line.
  if (tui::doctor_problem_count(findings) > 0) exit_process_now(1);
  co_return Status{};
}

}  // namespace tovrin::app::doctor
