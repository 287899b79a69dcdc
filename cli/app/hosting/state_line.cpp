// The one-line state of hosting.
#include "cli/app/hosting/state_line.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::hosting {
namespace {

std::string audience(const HostStatusView& s) {
  if (s.forest) return "other people";
  if (s.groves.empty()) return "no one yet";
  std::string names;
  for (const auto& g : s.groves) names += (names.empty() ? "" : ", ") + outside_line(g);
  return "your private group " + names;
}

}  // namespace

std::string_view state_kind_word(StateKind kind) {
  switch (kind) {
    case StateKind::working: return "working";
    case StateKind::done: return "done";
    case StateKind::resting: return "resting";
    case StateKind::dormant: return "dormant";
    case StateKind::stopped: return "stopped";
  }
  return "dormant";
}

StateLine host_state_line_not_hosting() {
  return {"not hosting; tovrin host lends it while you're away", 0, std::nullopt, StateKind::dormant};
}

StateLine host_state_line(const std::optional<HostStatusView>& status) {
  if (!status) return host_state_line_not_hosting();
  const HostStatusView& s = *status;
  const std::string model = s.model ? outside_line(short_model_name(*s.model)) : "its model";
  const std::string why = s.why ? outside_line(*s.why) : "";
  const std::string since = format_clock_time(s.started_ms);
  switch (s.phase) {
    case HostPhase::Serving:
      return {fmt::format("serving {} to {}", model, audience(s)), s.jobs, since, StateKind::working};
    case HostPhase::Paused: return {"paused: " + why, s.jobs, since, StateKind::resting};
    case HostPhase::Released:
      return {fmt::format("asleep: {}; the model is released", why), s.jobs, since, StateKind::dormant};
    case HostPhase::Stopped: return {"stopped: " + why, s.jobs, std::nullopt, StateKind::stopped};
    case HostPhase::Starting: break;
  }
  return {why.empty() ? "getting ready to serve " + model : why, s.jobs, std::nullopt, StateKind::working};
}

std::optional<HostStatusView> host_status_running(const std::filesystem::path& home, std::uint64_t now_ms) {
  auto status = host_status_read(home, now_ms);
  if (!status || !status_process_alive(*status)) return std::nullopt;
  return status;
}

}  // namespace tovrin::app::hosting
