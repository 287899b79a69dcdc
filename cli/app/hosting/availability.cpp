// The availability watch and the serve, pause or release decision.
#include "cli/app/hosting/availability.hpp"

#include <system_error>

#include "cli/app/hosting/governor.hpp"
#include "cli/app/hosting/power.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr auto kGpuEvery = std::chrono::seconds(2);
constexpr auto kPowerEvery = std::chrono::seconds(10);
constexpr auto kIdleSourceEvery = std::chrono::seconds(300);
constexpr auto kHereWithin = std::chrono::seconds(10);

// Whole seconds passed, as the schedule counts them.
bool whole_seconds_passed(AvailabilityClock::time_point since, AvailabilityClock::time_point now,
                          std::chrono::seconds wanted) {
  return now >= since && std::chrono::duration_cast<std::chrono::seconds>(now - since) >= wanted;
}

bool watch_power_now() { return on_mains_power(power_supply_folder()); }

}  // namespace

AvailabilityRules availability_rules_for(std::uint64_t rejoin_after_s, bool always_on) {
  AvailabilityRules rules;
  constexpr std::uint64_t most = std::uint64_t(IdleDuration::max().count() / 1'000'000'000);
  rules.rejoin_after = rejoin_after_s >= most ? kIdleForever : IdleDuration(std::chrono::seconds(rejoin_after_s));
  rules.here_within = std::min<IdleDuration>(kHereWithin, rules.rejoin_after);
  rules.watch_presence = !always_on;
  return rules;
}

std::optional<std::string> idle_source_note(IdleSource source) {
  switch (source) {
    case IdleSource::DesktopHint:
      return "this desktop says when you're away only after its own idle delay, so sharing comes back a little later "
             "than on GNOME";
    case IdleSource::UnknownDesktop:
      return "tovrin can't tell when you're away on this desktop, so it counts you as here: it shares only when "
             "always on (tovrin host --always-on)";
    case IdleSource::WslUnseen:
      return "inside WSL, tovrin can't see Windows' keyboard and mouse, so it can't tell when you're using this PC: "
             "tovrin host --when 23:00-08:00 keeps hosting to those hours, and tovrin pause stops it while you work";
    default: return std::nullopt;
  }
}

AvailabilityWatch availability_watch_new(const fs::path& engine_program, bool watch_presence, AvailabilityNote note,
                                         AvailabilityClock::time_point now) {
  AvailabilityWatch watch;
  std::error_code ec;
  watch.engine_program = fs::canonical(engine_program, ec);
  if (ec) watch.engine_program = engine_program;
  watch.note = std::move(note);
  if (watch_presence) {
    watch.idle_source = idle_source_detect();
    if (auto text = idle_source_note(*watch.idle_source); text && watch.note) watch.note(*text);
  }
  watch.idle_source_checked_at = watch.gpu_checked_at = watch.power_checked_at = now;
  watch.on_power = watch_power_now();
  return watch;
}

AvailabilityReading availability_watch_check(AvailabilityWatch& watch, AvailabilityRules& rules,
                                             std::optional<pid_t> engine, AvailabilityClock::time_point now) {
  if (whole_seconds_passed(watch.gpu_checked_at, now, kGpuEvery)) {
    const double share = gpu_share_of_others(engine, watch.engine_program);
    watch.gpu_checked_at = now;
    rules.busy_count = share >= rules.gpu_threshold ? rules.busy_count + 1 : 0;
  }
  if (whole_seconds_passed(watch.power_checked_at, now, kPowerEvery)) {
    watch.on_power = watch_power_now();
    watch.power_checked_at = now;
  }
  AvailabilityReading reading;
  reading.on_power = watch.on_power;
  if (!watch.idle_source) {
    reading.idle = kIdleForever;
  } else {
    if (whole_seconds_passed(watch.idle_source_checked_at, now, kIdleSourceEvery)) {
      const IdleSource found = idle_source_detect();
      if (found != *watch.idle_source)
        if (auto text = idle_source_note(found); text && watch.note) watch.note(*text);
      watch.idle_source = found;
      watch.idle_source_checked_at = now;
    }
    if (*watch.idle_source == IdleSource::Wsl)
      if (auto warning = windows_idle_warning(); warning && watch.note) watch.note(*warning);
    reading.idle = idle_time_for(*watch.idle_source);
  }
  reading.short_of_memory = memory_short();
  return reading;
}

std::pair<ServeMode, std::uint8_t> host_availability_decide(AvailabilityRules& rules,
                                                            const AvailabilityReading& reading,
                                                            AvailabilityClock::time_point now) {
  if (reading.short_of_memory || rules.busy_count != 0) rules.pressure_seen_at = now;
  const bool pressed = reading.short_of_memory || rules.busy_count >= rules.gpu_limit;
  const bool here = rules.watch_presence && reading.idle < rules.here_within;
  const bool away_long = !rules.watch_presence || reading.idle >= rules.rejoin_after;
  const bool on_battery = rules.ac_only && !reading.on_power;
  const bool calm = !rules.pressure_seen_at || (now >= *rules.pressure_seen_at &&
                                                now - *rules.pressure_seen_at >= rules.rejoin_after);
  std::pair<ServeMode, std::uint8_t> answer;
  if (pressed) {
    answer = {ServeMode::release, reading.short_of_memory ? kReasonMemory : kReasonGpu};
  } else if (here || on_battery || !calm) {
    switch (rules.last_decision) {
      case ServeMode::pause: answer = {ServeMode::pause, on_battery ? kReasonBattery : kReasonHere}; break;
      case ServeMode::release: answer = {ServeMode::release, rules.last_reason}; break;
      case ServeMode::serve:
        if (on_battery) answer = {ServeMode::pause, kReasonBattery};
        else if (here) answer = {ServeMode::pause, kReasonHere};
        else answer = {ServeMode::serve, kReasonHere};
        break;
    }
  } else if (rules.last_decision == ServeMode::serve || away_long) {
    answer = {ServeMode::serve, kReasonHere};
  } else {
    answer = rules.last_decision == ServeMode::pause ? std::pair(ServeMode::pause, kReasonHere)
                                                     : std::pair(ServeMode::release, rules.last_reason);
  }
  rules.last_decision = answer.first;
  rules.last_reason = answer.second;
  return answer;
}

std::pair<ServeMode, std::uint8_t> availability_overrides(std::pair<ServeMode, std::uint8_t> decided,
                                                          bool paused_by_you, bool outside_hours) {
  if (decided.first == ServeMode::release) return decided;
  if (outside_hours) return {ServeMode::release, kReasonHours};
  if (paused_by_you) return {ServeMode::pause, kReasonAsked};
  return decided;
}

PauseValues pause_values_for(std::pair<ServeMode, std::uint8_t> decided, ServeMode final_mode) {
  const bool on_battery = decided.first != ServeMode::serve && decided.second == kReasonBattery;
  return {on_battery, final_mode != ServeMode::serve};
}

}  // namespace tovrin::app::hosting
