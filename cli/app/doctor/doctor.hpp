// `tovrin doctor` and the session's /doctor: the checks of this computer's
// setup, area by area, and the report they make.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/wsl.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/tui/doctor/doctor_report.hpp"

namespace tovrin::app::doctor {

using tui::DoctorFinding;
using tui::FindingLevel;
using Findings = std::vector<DoctorFinding>;

/// The report: every area's findings, the areas checked one after the other in
/// their order (the provider keys side by side). Never fails: what goes wrong
/// is a finding, and each network check has its own limit.
Task<Findings> doctor_command(std::filesystem::path home);
/// `tovrin doctor`: the report printed whole once the checks end (one JSON line
/// with `json`), then exit status 1 when a finding is a problem.
Task<Status> doctor_command_run(std::filesystem::path home, bool json);

// The waits of the network checks.
inline constexpr std::chrono::seconds kServerLimit{5};
inline constexpr std::chrono::seconds kProviderLimit{8};
inline constexpr std::chrono::seconds kGroupsLimit{8};
inline constexpr std::chrono::seconds kProxyLimit{2};
inline constexpr std::chrono::seconds kWslIdleLimit{10};
/// The proxy's own port.
inline constexpr std::uint16_t kProxyPort = 9663;

// This computer and its disk.
struct MachineFacts {
  std::string backend;  // "cpu", "cuda" or "rocm"
  std::string device;   // the GPUs' names or the processor's; "" when unknown
  std::string spare;
  std::uint64_t model_memory = 0;  // bytes
  std::int64_t caller_value = 0;
};
/// The processor's model name from /proc/cpuinfo's text. Pure.
std::optional<std::string> cpu_model_name(std::string_view cpuinfo);
/// MemTotal of /proc/meminfo's text in bytes; 0 when no line counts. Pure.
std::uint64_t meminfo_total(std::string_view meminfo);
/// "auto" and the build words; the error names the word. Pure.
Result<local_models::EngineVariantChoice> engine_variant_parse(std::string_view word);
/// A program's trimmed standard output when it ran and succeeded. Blocking.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args);
/// Blocking.
MachineFacts machine_facts(std::int64_t caller_value);
/// Blocking.
Findings this_computer_findings();
/// Inside WSL only. Pure.
Findings wsl_findings(const WslFacts& wsl, bool idle_readable);
/// The WSL lines: none outside WSL; under WSL2 `idle_probe` (whether Windows'
/// idle time gave a reading) runs on the blocking pool, and a probe that fails
/// counts as no reading; under WSL 1 it isn't asked.
Task<Findings> doctor_wsl(std::optional<WslFacts> wsl, std::function<bool()> idle_probe);
/// Blocking.
Findings disk_findings(const std::filesystem::path& home);
/// The disk line for `free` bytes, inside WSL2 or not. Pure.
DoctorFinding disk_finding_for(std::uint64_t free, bool wsl2);

// The terminal.
struct TerminalFacts {
  std::optional<std::string> term, colorterm;
  bool size_known = false;
  std::uint16_t columns = 0, rows = 0;
  bool stdout_terminal = false;
  bool no_color = false;
  bool utf8 = false;
};
/// From the environment and standard output. Blocking (asks the terminal).
TerminalFacts terminal_facts();
Findings terminal_findings(const TerminalFacts& facts);

// Shift+Enter in the terminal doctor runs in.
struct TerminalIdentity {
  std::optional<std::string> term_program, lc_terminal, term;
  std::optional<std::filesystem::path> home;
  std::optional<std::string> xdg_config_home, kitty_config_directory;
  bool kitty = false, windows_terminal = false, tmux = false;
};
/// What a binding makes the terminal send for Shift+Enter.
struct ShiftEnterSends {
  enum class Kind : std::uint8_t { enter, new_line, other };
  Kind kind = Kind::other;
  std::string description;  // new_line and other
  bool operator==(const ShiftEnterSends&) const = default;
};
/// From the environment (HOME, else the user database). Never fails.
TerminalIdentity terminal_identity();
/// "shift+enter" and its spellings, after the last ":". Pure.
bool is_shift_enter_key_name(std::string_view text);
/// What the characters a binding sends mean to tovrin code. Pure.
ShiftEnterSends describe_sent_bytes(std::string_view text);
/// A settings file's backslash escapes turned into their characters. Pure.
std::string unescape_terminal_text(std::string_view text);
/// The terminal's finding, then tmux's when inside it; notes or fine, never a
/// problem. Reads the terminal's settings file. Blocking.
Findings shift_enter_advice(const TerminalIdentity& identity);

// The account, settings and language servers.
Findings account_findings(const std::filesystem::path& home);
/// A problem when group or others may read `path` (`mode` is what it should be). Blocking.
std::optional<DoctorFinding> permission_finding(const std::filesystem::path& path, unsigned mode);
DoctorFinding settings_finding(const std::filesystem::path& home);
Findings language_server_findings(const std::filesystem::path& home);

// Hosting.
/// The value after `name`, or after `name=`; the first match wins. Pure.
std::optional<std::string> launch_option_value(const std::vector<std::string>& args, std::string_view name);
/// Blocking.
Findings hosting_findings(const std::filesystem::path& home);

// Words the checks share.
/// "45 s", "30 minutes", "2 hours" of the difference's size. Pure.
std::string clock_difference_words(std::int64_t ms);
/// One group's reach in the area given. Pure.
DoctorFinding group_reach_finding(std::string_view area, const groups::GroveViewGroup& group);

// The areas that wait on the network.
Task<Findings> doctor_providers(std::filesystem::path home);
Task<Findings> doctor_server(std::filesystem::path home);
Task<Findings> doctor_groups(std::filesystem::path home);
/// The proxy's port on 127.0.0.1.
Task<Findings> doctor_proxy(std::uint16_t port);

}  // namespace tovrin::app::doctor
