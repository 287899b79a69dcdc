// The hosting run's journal, host-log.jsonl in the home folder: one JSON line per
// event, oldest first, kept under about 1 MiB by dropping its older half. Best
// effort: nothing here ever fails hosting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::app::hosting {

namespace host_event {
struct Started {
  bool forest = false;
  std::vector<std::string> groves;
};
struct Network {
  std::optional<std::uint16_t> port;
  bool rebound = false;
};
struct Admitted {
  std::string model;
  std::string state;
  std::uint32_t matched = 0;
  std::uint32_t prompts = 0;
  double decode_tps = 0;
};
struct Job {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t ms = 0;
};
struct Paused {
  std::string why;
  std::optional<std::uint64_t> after_ms;
};
struct Released {
  std::string why;
  std::optional<double> reload_s;
};
struct Restarted {
  std::string why;
  std::uint32_t attempt = 0;
  std::uint32_t of = 3;
};
struct Serving {};
struct Stopped {
  std::optional<std::string> why;
};
}  // namespace host_event

/// One event of the journal.
using HostEvent = std::variant<host_event::Started, host_event::Network, host_event::Admitted, host_event::Job,
                               host_event::Paused, host_event::Released, host_event::Restarted, host_event::Serving,
                               host_event::Stopped>;

/// One line: when, and what.
struct HostEventLine {
  std::uint64_t at_ms = 0;
  HostEvent event;
};

/// The kind's word ("started", "job", …).
std::string_view host_event_kind(const HostEvent& event);
/// The line's text without its line end: {"at_ms":…,"kind":…, fields…}. Pure.
std::string host_event_line_text(const HostEventLine& line);
/// Reads one line back; nothing for a line that isn't one of this format. Pure.
std::optional<HostEventLine> host_event_line_parse(std::string_view text);

/// The journal of one hosting run, shared by the hosting main and the job handlers.
class HostEventLog {
 public:
  explicit HostEventLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  /// Appends one line under the journal's lock, trimming the older half of the lines
  /// when the file passes 1 MiB. Reports nothing. Blocking file work.
  void host_event_append(const HostEvent& event, std::uint64_t at_ms);

 private:
  std::filesystem::path path_;
  std::mutex lock_;
};

/// The journal of `home`; touches no file.
std::shared_ptr<HostEventLog> host_event_log_open(const std::filesystem::path& home);

/// The lines of `home`'s host-log.jsonl at or after `since_ms`, in file order; lines
/// that don't read are skipped, a missing file reads as none. Blocking.
std::vector<HostEventLine> host_log_since(const std::filesystem::path& home, std::uint64_t since_ms);

/// The journal's lines at or after `since_ms` (as `host_log_since` reads them):
/// the jobs counted (and their milliseconds summed), every other line kept in
/// file order. Blocking.
struct HostLogTally {
  std::vector<HostEventLine> moments;
  std::uint64_t jobs = 0;
  std::uint64_t busy_ms = 0;
};
HostLogTally host_log_tally(const std::filesystem::path& home, std::uint64_t since_ms);

/// Milliseconds since 1970 now (0 before 1970).
std::uint64_t unix_now_ms();

}  // namespace tovrin::app::hosting
