// What other commands read of the hosting process's host-status.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/hosting/host_launch.hpp"

namespace tovrin::app::hosting {

/// A status older than this counts only when its phase is stopped.
inline constexpr std::uint64_t kStatusFreshMs = 90'000;

/// The fields of the hosting process's status that other commands read.
struct HostStatusView {
  HostPhase phase = HostPhase::Starting;
  std::optional<std::string> model;
  std::optional<std::string> why;
  bool forest = false;                      // the public network is served
  std::vector<std::string> groves;
  std::uint64_t jobs = 0;                   // served since this hosting process started
  std::optional<std::uint64_t> started_ms;  // when this hosting process started
  std::uint64_t updated_ms = 0;
  std::uint32_t pid = 0;
  std::optional<std::string> engine;
  std::optional<std::uint32_t> context;
  std::optional<std::string> family;
  std::optional<std::string> file;
  std::optional<bool> vision;
  std::optional<std::string> socket;        // sharing.socket
  std::optional<std::uint32_t> window;      // sharing.window: the engine's whole window
};

/// The status decoded strictly (one object, no repeated key, the required keys
/// present, numbers within their widths); the decoding error otherwise. Pure.
Result<HostStatusView> host_status_from_json(std::string_view text);
/// host-status.json of `home`, or none when missing, unreadable, undecodable, or
/// older than 90 s at `now_ms` while not stopped. Blocking.
std::optional<HostStatusView> host_status_read(const std::filesystem::path& home, std::uint64_t now_ms);
/// Whether the process a status names is alive (never when stopped). Blocking.
bool status_process_alive(const HostStatusView& status);

}  // namespace tovrin::app::hosting
