// Hosting as a background service of the person's login: a systemd user unit
// under ~/.config/systemd/user, its exact text, and the systemctl calls that
// switch it on and off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/host_launch.hpp"

namespace tovrin::service {

/// What one unit starts and how.
struct ServiceSpec {
  std::string label;                   // the unit is `<label>.service`
  std::filesystem::path program;       // the program the unit starts
  std::vector<std::string> args;       // "host", "--log", then the launch's arguments
  std::filesystem::path working_folder;
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path log;           // host.log in the home folder
};

/// "com.tovrin.grow", or with TOVRIN_HOME set (even empty) "com.tovrin.grow."
/// and 8 hexadecimal digits of the SHA-256 of the home folder's path, so two
/// home folders on one account get two services.
std::string service_unit_name(const std::filesystem::path& home);

/// `<config>/systemd/user/<name>.service`, where <config> is XDG_CONFIG_HOME
/// when it is set to an absolute path, else `.config` in HOME; "HOME isn't
/// set" when neither gives a folder.
Result<std::filesystem::path> service_unit_path(const std::filesystem::path& home);

/// The value as a unit writes it: bare when it is made only of ASCII letters,
/// digits and "/._-=:,+@"; otherwise between double quotes with backslashes
/// doubled, double quotes escaped and "%" doubled.
std::string systemd_quote(std::string_view value);

/// The unit's environment lines: "Environment=" and `systemd_quote` of
/// "NAME=VALUE" with a line end, one per pair in order; none give "".
std::string environment_lines(const std::vector<std::pair<std::string, std::string>>& pairs);

/// What the unit of this launch holds: this program's stable path ("finding this tovrin"
/// when it can't be had), "host", "--log" and the launch's arguments (without
/// the words that only steer one run: --install, --uninstall, --stop,
/// --status, --log), the launch's folder, TOVRIN_HOME, TOVRIN_QUELLAN and
/// TOVRIN_RECEIPTS_PLUGIN when set, and host.log.
Result<ServiceSpec> service_spec(const std::filesystem::path& home, const app::Launch& launch);

/// The unit's text. ExecStart's words also have "$" doubled, so systemd
/// passes them on as they are, and the log path after "append:" has "%"
/// doubled. A value holding a control character can't be written in a unit:
/// that is refused.
Result<std::string> service_unit_text(const ServiceSpec& spec);

/// Writes the unit (replacing one there, by rename, keeping its mode), then
/// `systemctl --user daemon-reload` and `systemctl --user enable --now`; gives
/// the unit's path. A failing systemctl leaves the unit written.
Task<Result<std::filesystem::path>> service_install(std::filesystem::path home, app::Launch launch);

/// With a unit file there: `systemctl --user disable --now` (its failure
/// ignored), the file removed, `systemctl --user daemon-reload` (ignored);
/// gives true. Without one: false, and nothing runs.
Task<Result<bool>> service_uninstall(std::filesystem::path home);

/// Whether the unit file is there. Blocking.
bool host_service_installed(const std::filesystem::path& home);

/// The program the installed unit starts, read back from its ExecStart (or a
/// property list's first ProgramArguments string). Blocking.
std::optional<std::string> service_installed_program(const std::filesystem::path& home);

/// Runs `systemctl` with `args` under its time limit: "running systemctl" when
/// it can't start, "systemctl {args}: {what it said}" when it fails.
Task<Status> run_systemctl(std::vector<std::string> args);

}  // namespace tovrin::service
