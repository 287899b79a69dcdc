// The doctor's report: every area's checks started at once, each area's lines
// gathered in a list of its own and put in the report in the areas' order, so
// the report comes within the longest single wait rather than their sum.
#include "cli/app/doctor/doctor.hpp"

#include "base/text.hpp"
#include "cli/app/hosting/idle.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

// The lines of this computer, the terminal, hosting and the disk: no
// network, so they run on the blocking pool beside the network checks.
struct LocalLines {
  Findings computer, terminal, hosting, disk;
};

LocalLines doctor_local_lines(const fs::path& home) {
  LocalLines l;
  l.computer = this_computer_findings();
  l.terminal = terminal_findings(terminal_facts());
  for (DoctorFinding& f : shift_enter_advice(terminal_identity())) l.terminal.push_back(std::move(f));
  l.hosting = hosting_findings(home);
  l.disk = disk_findings(home);
  return l;
}

Task<void> doctor_fill(Task<Findings> task, Findings& out) { out = co_await std::move(task); }

Task<void> doctor_local(fs::path home, LocalLines& out) {
  out = co_await run_blocking([&] { return doctor_local_lines(home); });
}

Task<void> doctor_wsl(Findings& out) {
  const std::optional<WslInfo> wsl = wsl_info();
  if (!wsl) co_return;
  bool readable = false;
  if (wsl->version == 2)
    readable = co_await run_blocking([] { return hosting::wsl_idle_probe(kWslIdleLimit).has_value(); });
  out = wsl_findings(*wsl, readable);
}

Task<void> doctor_language_servers(fs::path home, Findings& out) {
  out = co_await run_blocking([&] { return language_server_findings(home); });
}

void doctor_append(Findings& report, Findings&& part) {
  for (DoctorFinding& f : part) report.push_back(std::move(f));
}

}  // namespace

Task<Findings> doctor_command(fs::path home) {
  LocalLines local;
  // The account's files are looked at before anything else runs: other checks may
  // make the home folder's own files, which closes the folder to others.
  Findings account = co_await run_blocking([&] {
    Findings lines = account_findings(home);
    lines.push_back(settings_finding(home));
    return lines;
  });
  Findings wsl, servers, providers, central, groups, proxy;
  std::vector<Task<void>> parts;
  parts.push_back(doctor_local(home, local));
  parts.push_back(doctor_wsl(wsl));
  parts.push_back(doctor_language_servers(home, servers));
  parts.push_back(doctor_fill(doctor_providers(home), providers));
  parts.push_back(doctor_fill(doctor_server(home), central));
  parts.push_back(doctor_fill(doctor_groups(home), groups));
  parts.push_back(doctor_fill(doctor_proxy(kProxyPort), proxy));
  co_await join_all(std::move(parts));

  // The account and settings lines are one list: settings is its last line.
  Findings settings;
  if (!account.empty() && account.back().area == "settings") {
    settings.push_back(std::move(account.back()));
    account.pop_back();
  }
  Findings report;
  doctor_append(report, std::move(local.computer));
  doctor_append(report, std::move(wsl));
  doctor_append(report, std::move(servers));
  doctor_append(report, std::move(local.terminal));
  doctor_append(report, std::move(account));
  doctor_append(report, std::move(settings));
  doctor_append(report, std::move(providers));
  doctor_append(report, std::move(central));
  doctor_append(report, std::move(local.hosting));
  doctor_append(report, std::move(groups));
  doctor_append(report, std::move(proxy));
  doctor_append(report, std::move(local.disk));
  // Words from servers, files and providers reach a terminal: no control character of theirs does.
  for (DoctorFinding& f : report) {
    f.words = outside_text(f.words);
    if (f.fix) f.fix = outside_text(*f.fix);
  }
  co_return report;
}

}  // namespace tovrin::app::doctor
