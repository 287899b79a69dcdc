// The doctor's checks that read only this computer: the terminal, the account
// and its files, the settings, the language servers and hosting.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/lsp/servers.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/local_models/gpu.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "cli/app/settings/private_files.hpp"
#include "cli/app/settings/settings.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> doctor_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool doctor_path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

TerminalFacts terminal_facts() {
  TerminalFacts f;
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (auto v = doctor_env(name)) {
      locale = ascii_lower(*v);
      break;
    }
  f.utf8 = locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
  f.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  f.term = doctor_env("TERM");
  f.colorterm = doctor_env("COLORTERM");
  f.no_color = doctor_env("NO_COLOR").has_value();
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) {
    f.size_known = true;
    f.columns = ws.ws_col;
    f.rows = ws.ws_row;
  }
  return f;
}

Findings terminal_findings(const TerminalFacts& f) {
  constexpr std::string_view area = "terminal";
  if (!f.stdout_terminal) return {tui::finding_note(area, "not a terminal: tovrin prints plain lines here")};
  Findings out;
  const std::string colorterm = f.colorterm ? ascii_lower(*f.colorterm) : std::string();
  if (f.no_color) out.push_back(tui::finding_note(area, "NO_COLOR is set: tovrin prints plain lines, without colour"));
  else if (f.term && *f.term == "dumb") out.push_back(tui::finding_note(area, "TERM=dumb: tovrin prints plain lines"));
  else if (colorterm == "24bit" || colorterm == "truecolor")
    out.push_back(tui::finding_fine(area, "shows the brand's exact colours (24-bit)"));
  else
    out.push_back(tui::finding_fine(
        area, "shows 256 colours: tovrin uses the nearest to the brand's, and leaves your background alone"));
  if (!f.utf8)
    out.push_back(tui::finding_problem(area,
                                       "its language settings aren't UTF-8, and the drawings, the map and the lines "
                                       "need it",
                                       "set LANG=en_US.UTF-8 in your shell's settings"));
  if (f.size_known && (f.rows < 24 || f.columns < 80))
    out.push_back(tui::finding_note(
        area, fmt::format("this window is {} \u00d7 {}: the views fit 80 \u00d7 24, and get larger with it", f.columns,
                          f.rows)));
  return out;
}

std::optional<DoctorFinding> permission_finding(const fs::path& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const unsigned bits = st.st_mode & 0777;
  if ((bits & 077) == 0) return std::nullopt;
  const std::string shown = path_for_display(path);
  return tui::finding_problem("account", fmt::format("{} can be read by others (mode {:o})", shown, bits),
                              fmt::format("chmod {:o} {}", mode, shown));
}

Findings account_findings(const fs::path& home) {
  constexpr std::string_view area = "account";
  Findings out;
  auto config = load_account_config(home);
  if (!config) {
    out.push_back(tui::finding_note(area,
                                    "no tovrin account here: tovrin code works without one, on a provider's key, a "
                                    "server or a model file; an account joins the tovrin network",
                                    "tovrin init --country IN --adult, or tovrin account recover FILE"));
  } else {
    const std::string shortened = first_chars(config->account, 8);
    if (account_key_place(home) == KeyPlace::Nowhere)
      out.push_back(tui::finding_problem(area, fmt::format("{}: its key isn't on this computer", shortened),
                                         "tovrin account recover FILE"));
    else if (config->device)
      out.push_back(tui::finding_fine(
          area, fmt::format("a device of {}, with a key of its own, {}", shortened, "in a file only you can read")));
    else
      out.push_back(tui::finding_fine(area, fmt::format("{}, its key in a file only you can read", shortened)));
    if (config->groves_only)
      out.push_back(tui::finding_note(area,
                                      "set up for private groups only: no account on tovrin's server, so no credits "
                                      "and no public network",
                                      "tovrin init --country IN --adult opens one, with the same key"));
    else if (!config->device && !config->settings.recovery_made_ms)
      out.push_back(tui::finding_note(area, "no recovery file yet: without one, a lost key means lost credits",
                                      "tovrin account recovery"));
  }
  // The permission lines come whether or not config.json reads.
  if (auto f = permission_finding(home, 0700)) out.push_back(std::move(*f));
  if (account_key_place(home) == KeyPlace::File)
    if (auto f = permission_finding(home / "account.key", 0600)) out.push_back(std::move(*f));
  return out;
}

DoctorFinding settings_finding(const fs::path& home) {
  const std::string shown = path_for_display(settings_file_path(home));
  if (config_file_exists(home))
    return tui::finding_fine("settings", fmt::format("kept in {}, with this computer's tovrin setup", shown));
  if (doctor_path_exists(home / "code" / "settings.json"))
    return tui::finding_fine("settings", fmt::format("tovrin code's own, kept in {}: no tovrin account needed", shown));
  return tui::finding_fine("settings", fmt::format("tovrin's defaults: tovrin config set keeps yours in {}", shown));
}

Findings language_server_findings(const fs::path& home) {
  constexpr std::string_view area = "this computer";
  if (load_settings(home).no_language_servers)
    return {tui::finding_note(area, "tovrin code's language servers are off: each edit is checked by parsing it",
                              "tovrin config set language-servers on")};
  Findings out;
  const std::vector<std::string> found = agent::lsp::language_servers_available();
  if (!found.empty())
    out.push_back(tui::finding_fine(
        area, fmt::format("tovrin code reads the errors of {} after each edit, in the sandbox", fmt::join(found, ", "))));
  else
    out.push_back(tui::finding_note(area,
                                    "no language server here: tovrin code checks each edit by parsing it; "
                                    "rust-analyzer, pyright, typescript-language-server, gopls or clangd, once "
                                    "installed, adds its errors"));
  if (auto broken = agent::lsp::broken_rustup_proxy_server())
    out.push_back(tui::finding_note(
        area, fmt::format("{}'s rustup proxy is here without its component, so it isn't used", broken->name),
        fmt::format("rustup component add {} rust-src", broken->name)));
  return out;
}

std::optional<std::string> launch_option_value(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (args[i].size() > name.size() && args[i].starts_with(name) && args[i][name.size()] == '=')
      return args[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

Findings hosting_findings(const fs::path& home) {
  using V = local_models::EngineVariantChoice;
  constexpr std::string_view area = "hosting";
  Findings out;
  // 1. Hosting now.
  const std::uint64_t now = hosting::unix_now_ms();
  // One read: the line words the very status judged running, so a status that
  // changes meanwhile can't give "hosting now: not hosting".
  if (auto running = hosting::host_status_running(home, now))
    out.push_back(tui::finding_fine(area, fmt::format("hosting now: {}", hosting::host_state_line(running).text)));
  else
    out.push_back(tui::finding_fine(area, "not hosting now"));
  // 2. The background service.
  if (service::host_service_installed(home)) {
    auto program = service::service_installed_program(home);
    if (program && !doctor_path_exists(*program))
      out.push_back(tui::finding_problem(
          area, fmt::format("the background service runs {}, which isn't there any more", path_for_display(*program)),
          "tovrin host --install, to run this tovrin instead"));
    else
      out.push_back(tui::finding_fine(area, "a background service: it starts at every login"));
  } else {
    out.push_back(tui::finding_fine(area, "not a background service: tovrin host --install starts hosting at every login"));
  }
  // 3. The engine variant asked for.
  auto launch = hosting::read_host_launch(home, false);
  const std::vector<std::string> launch_args = launch ? launch->args : std::vector<std::string>{};
  std::optional<std::string> asked_word;
  if (const char* v = std::getenv("TOVRIN_ENGINE_VARIANT"); v && is_valid_utf8(v)) asked_word = std::string(v);
  else asked_word = launch_option_value(launch_args, "--engine-variant");
  V asked = V::automatic;
  if (asked_word)
    if (auto parsed = engine_variant_parse(*asked_word)) asked = *parsed;
  const local_models::GpuKind gpu = local_models::gpu_detect();
  const local_models::EngineChoice choice = local_models::gpu_engine_requirements(gpu, asked);
  const V picked = choice.variant;
  // 4. The engine program.
  const bool in_layout = install_layout().has_value();
  std::optional<fs::path> engine;
  // Any path hosting would run, its bytes as they are (hosting reads the variable so too).
  if (const char* q = std::getenv("TOVRIN_QUELLAN"); q && *q && doctor_path_exists(q)) engine = fs::path(q);
  if (!engine && launch)
    if (auto q = launch_option_value(launch_args, "--quellan")) {
      fs::path p = fs::path(*q).is_absolute() ? fs::path(*q) : launch->cwd / *q;
      if (doctor_path_exists(p)) engine = p;
    }
  if (!engine) {
    if (picked != V::cpu) {
      engine = hosting::installed_engine_program(picked);
      if (!engine && !in_layout) {
        engine = hosting::installed_engine_program(V::cpu);
        if (!engine) engine = hosting::find_on_path("quellan");
      }
    } else {
      engine = hosting::installed_engine_program(V::cpu);
      if (!engine) engine = hosting::find_on_path("quellan");
    }
  }
  if (engine) out.push_back(tui::finding_fine(area, fmt::format("the engine: {}", path_for_display(*engine))));
  else if (!in_layout)
    out.push_back(tui::finding_note(area, "no engine found: hosting needs Quellan's quellan",
                                    "put it on your PATH, or set TOVRIN_QUELLAN"));
  else
    out.push_back(tui::finding_fine(
        area, fmt::format("the engine: tovrin host fetches {} the first time it hosts",
                          install::engine_display_name(picked))));
  // 5. The engine choice.
  const std::string line = local_models::host_memory_reason_line(choice);
  if (asked != V::cpu && choice.reason) out.push_back(tui::finding_note(area, line));
  else out.push_back(tui::finding_fine(area, line));
  // 6. The receipts plugin.
  if (auto folder = tovrin_exe_folder()) {
    const fs::path plugin = *folder / "libtovrin_receipts.so";
    if (!doctor_path_exists(plugin) && !std::getenv("TOVRIN_RECEIPTS_PLUGIN"))
      out.push_back(tui::finding_note(area,
                                      "the receipts plugin isn't next to tovrin: hosting for the public network needs "
                                      "it to sign each job",
                                      "reinstall tovrin, or set TOVRIN_RECEIPTS_PLUGIN"));
  }
  return out;
}

std::string clock_difference_words(std::int64_t ms) {
  const std::uint64_t a = ms < 0 ? std::uint64_t(0) - std::uint64_t(ms) : std::uint64_t(ms);
  if (a <= 119'999) return fmt::format("{} s", a / 1000);
  if (a <= 7'199'999) return fmt::format("{} minutes", a / 60'000);
  return fmt::format("{} hours", a / 3'600'000);
}

DoctorFinding group_reach_finding(std::string_view area, const groups::GroveViewGroup& group) {
  using K = groups::Reach::Kind;
  std::size_t others = 0;
  std::vector<std::string> serving, unlisted;
  for (const auto& m : group.members) {
    if (m.this_computer) continue;
    ++others;
    if (m.reach.kind == K::serving) serving.push_back(m.label);
    else if (m.reach.kind == K::not_listed) unlisted.push_back(m.label);
  }
  if (others == 0)
    return tui::finding_note(area, fmt::format("{}: no other computer yet", group.name),
                             fmt::format("tovrin group invite {}", group.name));
  if (serving.empty() && !unlisted.empty())
    return tui::finding_note(area,
                             fmt::format("{}: {}", group.name, groups::grove_unlisted_for_friends_text(unlisted)));
  if (serving.empty())
    return tui::finding_note(
        area, fmt::format("{}: no other computer answering; the one with the model may be asleep", group.name));
  if (others == 1)
    return tui::finding_fine(area, fmt::format("{}: the other computer, {}, is serving", group.name, serving[0]));
  return tui::finding_fine(area, fmt::format("{}: {} of the {} other computers serving: {}", group.name,
                                             serving.size(), others, fmt::join(serving, ", ")));
}

}  // namespace tovrin::app::doctor
