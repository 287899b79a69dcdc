// What `tovrin host --status` shows: this computer's hosting gathered from the
// hosting process's files, the central server's record of it, and the same view
// as words, as titled sections for the screens, and as one JSON object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/host_record.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/power.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::app::hosting {

/// The person's pause: until they resume (no end) or until `until_ms`.
struct PausedByYou {
  std::optional<std::uint64_t> until_ms;
  bool operator==(const PausedByYou&) const = default;
};

/// The power settings the view counts the cost with (present when power.watts is set).
struct PowerFacts {
  double watts = 0;
  std::optional<double> price;
  std::string currency;
  bool operator==(const PowerFacts&) const = default;
};

/// The memory given to models, from the status' sharing facts.
struct MemoryFacts {
  std::uint64_t models_bytes = 0;
  std::uint64_t left_bytes = 0;
  bool set = false;
  std::optional<std::uint32_t> window;
  std::optional<std::uint32_t> parts;
  bool operator==(const MemoryFacts&) const = default;
};

/// Everything the host view shows, gathered once.
struct HostView {
  std::optional<PausedByYou> paused_by_you;
  std::optional<central::HostRecordView> record;
  std::optional<PowerFacts> power;
  std::string name;
  StateLine line;
  std::vector<HostEventLine> moments;  // no job events
  std::optional<std::string> hours;
  std::optional<std::string> offline;
  std::optional<MemoryFacts> memory;
  std::uint64_t last_day_jobs = 0;
  std::uint64_t last_day_busy_ms = 0;
  std::uint64_t now_ms = 0;
  bool hosting = false;
  bool service = false;
  Species species = Species::oak;  // birch a Mac, pine an NVIDIA computer, oak another
};

/// The view of a computer that isn't hosting, of the kind `species`. Pure.
HostView host_view_not_hosting(std::string name, Species species);
/// "a Mac", "an NVIDIA computer", "another computer", by `Species`' value
/// (above 2 is another computer). Pure.
std::string_view host_species_words(std::uint8_t species);
/// The words of a hosting state, by `StateKind`'s value: "working", "done",
/// "paused", "asleep", "stopped" (above 4 is asleep). Pure.
std::string_view host_mood_words(std::uint8_t mood);
/// "{state word}: {what hosting does}" for a hosting line, the state word said
/// once: a line that already begins with it ("paused: on battery") keeps only
/// its own. Outside text loses its control characters. Pure.
std::string host_state_words(const StateLine& line);
/// The view from the hosting files of `home` at `now_ms`; the record is left
/// for `host_view_set_record`. Blocking.
HostView host_status_command(const std::filesystem::path& home, std::uint64_t now_ms);
/// A fetched record goes into `record`; a failure's words into `offline`.
void host_view_set_record(HostView& view, const Result<central::HostRecordView>& result);

/// The central server's record of this computer, or why there is none, in words.
/// Never fails; asks the server for at most 3 s.
Task<Result<central::HostRecordView>> hostview_setup_lines(std::filesystem::path home);

/// The view as one JSON object, keys in byte order. Pure.
json::Json host_view_json(const HostView& view);

/// One span of a section's line and how it is coloured.
struct HostSpan {
  std::string text;
  tui::ColourKind kind = tui::ColourKind::Text;
  bool operator==(const HostSpan&) const = default;
};
struct HostSection {
  std::string title;  // "LAST DAY", "PENDING", "AGE", "TODAY", "POWER", "MEMORY"
  std::vector<std::vector<HostSpan>> lines;
};
/// The view's sections, in order. Pure but for the local time zone.
std::vector<HostSection> host_view_sections(const HostView& view);
/// The words of one hosting event (a moment). Pure.
std::string host_event_words(const HostEvent& event);
/// The whole view as lines of text, each ending with a line break. Pure but for the zone.
std::string host_view_text(const HostView& view);

/// `tovrin host --status [--json]`: prints the view.
Task<Status> hostview_show(std::filesystem::path home, bool json);

}  // namespace tovrin::app::hosting
