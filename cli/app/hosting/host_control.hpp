// host-control.json: the person's own pause, written by `tovrin pause` and
// `tovrin resume` and read by the hosting process; and the acts a person takes
// on a hosting process from another terminal (pause, resume, stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "cli/app/hosting/status.hpp"

namespace tovrin::app::hosting {

/// The person's pause: paused, and when it ends by itself (none: until resumed).
struct Control {
  bool paused = false;
  std::optional<std::uint64_t> until_ms;
  bool operator==(const Control&) const = default;
};

/// host-control.json in `home`.
std::filesystem::path host_control_path(const std::filesystem::path& home);
/// The compact JSON text: {"paused":…,"until_ms":…}. Pure.
std::string host_control_json(const Control& control);
/// The file's text read strictly: one object, white space around it only, no
/// repeated key, `paused` a boolean and present, `until_ms` an unsigned 64-bit
/// number or null; other keys ignored. Pure.
Result<Control> host_control_from_json(std::string_view text);
/// The control of `home`: not paused when the file is missing, not a regular
/// file, unreadable or doesn't decode. Never fails. Blocking.
Control host_control_read(const std::filesystem::path& home);
/// Writes the control whole, under an flock on host-control.json.lock, through
/// a uniquely named temporary file that is synced and renamed over it (the home
/// folder made first). Blocking.
Status host_control_write(const std::filesystem::path& home, const Control& control);
/// Whether the pause holds at `now_ms`: paused, and no end or an end still ahead.
bool control_pause_in_force(const Control& control, std::uint64_t now_ms);

/// Writes a pause: until now plus `length` (whole milliseconds), or until
/// resumed without one; gives the end written. Blocking.
Result<std::optional<std::uint64_t>> host_pause(const std::filesystem::path& home,
                                                std::optional<std::chrono::nanoseconds> length);

/// What a person does to a hosting process from another terminal.
struct PauseAct {
  std::optional<std::chrono::nanoseconds> length;
};
struct ResumeAct {};
struct StopAct {};
using HostAct = std::variant<PauseAct, ResumeAct, StopAct>;

/// Pause and resume write the control file; stop sends SIGTERM to the hosting
/// process that host-status.json names ("this computer isn't hosting" when no
/// running process does, or when the process recorded runs another program).
/// Blocking.
Status host_control_act(const std::filesystem::path& home, const HostAct& act);

/// Whether process `pid` runs `program`: the link /proc/<pid>/exe and the path
/// both made canonical (each kept as given when it can't be) and compared; true
/// when the link can't be read. Blocking.
bool process_runs_program(std::uint32_t pid, const std::filesystem::path& program);

/// The hosting process's status when it runs and is this program's: a status
/// that `host_status_running` keeps and whose process (unless its id is 0, a
/// record that names none) runs this program, or a tovrin of the same install
/// (a process id reused by another program is never taken for hosting).
/// Blocking.
std::optional<HostStatusView> hosting_process_now(const std::filesystem::path& home, std::uint64_t now_ms);

}  // namespace tovrin::app::hosting
