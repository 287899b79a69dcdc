// This computer's hosting in one line, from the hosting process's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/app/hosting/status.hpp"

namespace tovrin::app::hosting {

/// The mood of a state line, in its wire order.
enum class StateKind : std::uint8_t { working = 0, done = 1, resting = 2, dormant = 3, stopped = 4 };

/// "working", "done", "resting", "dormant" or "stopped". Pure.
std::string_view state_kind_word(StateKind kind);

/// One line on this computer's hosting: the sentence, the jobs served, the local
/// "HH:MM" it started (serving, paused and released only) and its mood.
struct StateLine {
  std::string text;
  std::uint64_t jobs = 0;
  std::optional<std::string> since;
  StateKind kind = StateKind::dormant;
  bool operator==(const StateLine&) const = default;
};

/// "not hosting; tovrin host lends it while you're away", dormant, no jobs, no since. Pure.
StateLine host_state_line_not_hosting();
/// The line for a status, or "not hosting; …" without one. Outside text (the
/// model, the reasons, group names) loses its control characters. Pure but for
/// the local time zone.
StateLine host_state_line(const std::optional<HostStatusView>& status);

/// The hosting status of `home` while its process runs: none when there is no
/// status file fresh at `now_ms`, its phase is stopped, or its process id is
/// negative or names no live process (`process_alive`); a process id of 0
/// gives the status as read. Never fails. Blocking.
std::optional<HostStatusView> host_status_running(const std::filesystem::path& home, std::uint64_t now_ms);

}  // namespace tovrin::app::hosting
