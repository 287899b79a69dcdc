// Whether this computer can be lent now: the availability watch (the person's
// idle time, outside power, memory and other programs' GPU use, each re-read on
// its own schedule) and the decision that turns a reading into serve, pause or
// release.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cli/app/hosting/idle.hpp"

namespace tovrin::app::hosting {

using AvailabilityClock = std::chrono::steady_clock;

/// The serve, pause or release decision.
enum class ServeMode : std::uint8_t { serve = 0, pause = 1, release = 2 };

/// Why hosting pauses or releases, 0 to 5 (pause_reason_words gives the words).
using PauseReason = std::uint8_t;
/// The reason numbers.
inline constexpr PauseReason kReasonHere = 0;
inline constexpr PauseReason kReasonBattery = 1;
inline constexpr PauseReason kReasonGpu = 2;
inline constexpr PauseReason kReasonMemory = 3;
inline constexpr PauseReason kReasonAsked = 4;
inline constexpr PauseReason kReasonHours = 5;

/// The decision's settings and what it remembers between passes.
struct AvailabilityRules {
  IdleDuration here_within{};   // idle shorter than this: the person is using it
  IdleDuration rejoin_after{};  // away this long, and calm this long, serves again
  double gpu_threshold = 0.3;   // other programs' share that makes a GPU reading busy
  std::uint32_t gpu_limit = 2;  // busy readings in a row that make the GPU taken
  bool watch_presence = true;   // false with --always-on
  bool ac_only = true;          // serve only on outside power
  std::optional<AvailabilityClock::time_point> pressure_seen_at;
  std::uint32_t busy_count = 0;
  ServeMode last_decision = ServeMode::pause;
  std::uint8_t last_reason = kReasonHere;
};

/// The rules of a hosting run: here_within is 10 s, or rejoin_after when that is
/// shorter (so a person away for rejoin_after never counts as here).
AvailabilityRules availability_rules_for(std::uint64_t rejoin_after_s, bool always_on);

/// One reading of the computer.
struct AvailabilityReading {
  IdleDuration idle{};  // kIdleForever: no presence to watch, or none that can be seen
  bool on_power = true;
  bool short_of_memory = false;
};

/// Where the watch's notes go (one line each, without the stamp).
using AvailabilityNote = std::function<void(const std::string& text)>;

/// The watch of one hosting run: each fact re-read on its own schedule.
struct AvailabilityWatch {
  std::filesystem::path engine_program;  // canonical when it can be
  std::optional<IdleSource> idle_source;  // none: presence not watched
  AvailabilityClock::time_point idle_source_checked_at{};
  AvailabilityClock::time_point gpu_checked_at{};
  AvailabilityClock::time_point power_checked_at{};
  bool on_power = true;
  AvailabilityNote note;
};

/// The note of an idle source that has one (DesktopHint, UnknownDesktop,
/// WslUnseen). Pure.
std::optional<std::string> idle_source_note(IdleSource source);

/// Makes the watch: the idle source detected and its note given when presence is
/// watched, the power read once. Blocking.
AvailabilityWatch availability_watch_new(const std::filesystem::path& engine_program, bool watch_presence,
                                         AvailabilityNote note, AvailabilityClock::time_point now);
/// One check at `now`: the GPU measured at most every 2 s (busy_count updated
/// against gpu_threshold), the power at most every 10 s, the idle source again
/// every 5 minutes (its note given when it changed), then the idle time and the
/// memory. Blocking.
AvailabilityReading availability_watch_check(AvailabilityWatch& watch, AvailabilityRules& rules,
                                             std::optional<pid_t> engine, AvailabilityClock::time_point now);

/// The decision for a reading at `now`; remembers pressure, the decision and its
/// reason in `rules`. Pure.
std::pair<ServeMode, std::uint8_t> host_availability_decide(AvailabilityRules& rules,
                                                            const AvailabilityReading& reading,
                                                            AvailabilityClock::time_point now);

/// The pass's final mode and reason, after the person's pause and the hours:
/// release when the decision releases or the hours are over (reason: the
/// decision's when it released, else 5); else pause when paused by the person
/// (reason 4); else the decision. Pure.
std::pair<ServeMode, std::uint8_t> availability_overrides(std::pair<ServeMode, std::uint8_t> decided,
                                                          bool paused_by_you, bool outside_hours);

/// What the pass's decision means for the two kinds of requester: this
/// person's own computers (the sharing table) stop only while this computer
/// runs on battery; everyone else stops whenever it doesn't serve.
struct PauseValues {
  bool group = false;
  bool everyone = false;
  bool operator==(const PauseValues&) const = default;
};
/// From the decision before the person's pause and the hours, and the final
/// mode. Pure.
PauseValues pause_values_for(std::pair<ServeMode, std::uint8_t> decided, ServeMode final_mode);

}  // namespace tovrin::app::hosting
