// host-status.json: the hosting process's word to every other process on this
// computer. Its record, the strict reader, the currency rule and the writer.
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
/// A status equal to the last one in what counts is written again only after this.
inline constexpr std::uint64_t kStatusRewriteMs = 30'000;

/// The object under "sharing": this computer's own access and memory facts.
struct SharedFacts {
  std::optional<std::string> socket;        // the host socket's path
  std::optional<std::uint32_t> window;      // the engine's whole window
  std::optional<std::uint32_t> part;        // one of two equal parts of it
  std::uint64_t models_may_use = 0;
  bool memory_set = false;
  std::uint64_t left = 0;
  bool operator==(const SharedFacts&) const = default;
};

/// The hosting process's status as written and read.
struct HostStatusView {
  HostPhase phase = HostPhase::Starting;
  std::optional<std::string> model;
  std::optional<std::string> why;
  bool forest = false;                      // the public network is served
  std::vector<std::string> groves;
  std::uint64_t jobs = 0;                   // served since this hosting process started
  std::uint64_t started_ms = 0;             // when this hosting process started
  std::uint64_t updated_ms = 0;
  std::uint32_t pid = 0;
  std::optional<std::string> hours;
  std::optional<std::string> engine;        // "http://127.0.0.1:PORT"
  std::optional<std::uint32_t> context;
  std::optional<std::string> family;
  std::optional<std::string> file;
  std::optional<bool> vision;
  std::optional<SharedFacts> sharing;
  bool operator==(const HostStatusView&) const = default;
};

/// "starting", "serving", "paused", "released", "stopped".
std::string_view host_phase_word(HostPhase phase);

/// The status decoded strictly: one object (white space around it only), no
/// repeated key, `phase` one of the five words, `forest`, `groves`, `jobs`,
/// `started_ms` and `updated_ms` present (and inside `sharing`,
/// `models_may_use`, `memory_set` and `left`), numbers within their widths;
/// unknown keys ignored, `pid` 0 when absent. Pure.
Result<HostStatusView> host_status_from_json(std::string_view text);
/// The compact JSON text, keys in the record's order, absent values left out
/// but for `model` and `why` (null); a path's bad bytes as U+FFFD. Pure.
std::string host_status_to_json(const HostStatusView& status);
/// host-status.json of `home`, or none when missing, unreadable, undecodable, or
/// older than 90 s at `now_ms` while not stopped. Blocking.
std::optional<HostStatusView> host_status_read(const std::filesystem::path& home, std::uint64_t now_ms);
/// Whether the process a status names is alive (never when stopped). Blocking.
bool status_process_alive(const HostStatusView& status);
/// host-status.json in `home`.
std::filesystem::path host_status_path(const std::filesystem::path& home);

/// The hosting process's one writer of host-status.json. One task uses it.
class HostStatusWriter {
 public:
  explicit HostStatusWriter(std::filesystem::path home) : path_(host_status_path(home)) {}
  /// Writes the status at `now_ms` unless it equals the last one written in
  /// phase, model, why, jobs and hours and that one is under 30 s old. The file
  /// is replaced whole through host-status.json.tmp and a rename; only a status
  /// that reached the file is kept as the last one. Reports nothing. Blocking.
  void host_status_write(HostStatusView status, std::uint64_t now_ms);
  /// Whether `host_status_write` would write this status now. Pure.
  bool due(const HostStatusView& status, std::uint64_t now_ms) const;
  const std::optional<HostStatusView>& last() const { return last_; }

 private:
  std::filesystem::path path_;
  std::optional<HostStatusView> last_;
};
/// The writer of host-status.json in `home`, with no status written yet.
HostStatusWriter host_status_writer_new(const std::filesystem::path& home);

}  // namespace tovrin::app::hosting
