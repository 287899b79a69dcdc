// The small texts the printer of a run without a screen is made of: computer
// kinds, counts and the end-of-run summary line (places and amounts in words
// are cli/tui/draw/place_words.hpp's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/computer_kinds.hpp"
#include "base/text.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::app {

/// "no files changed", "1 file changed", "{n} files changed" (base/text).
using ::tovrin::files_changed_words;
/// "the first time" for 0 or 1, else "the same way {n} times in a row".
std::string same_way_words(std::uint32_t count);
/// "{outcome} · {n step(s)} · {cost} · {files changed words}".
std::string run_finish_line(std::string_view outcome_words, std::uint32_t steps, std::string_view spent_text,
                            std::uint64_t files);
/// The code, or "none" when there is none.
std::string exit_code_text(std::optional<std::int32_t> code);
/// "{path} changed: {runs}".
std::string run_file_change_text(const agent::RunFileEntry& file);
/// What waits for trust, in a trust event's words: the summary of the
/// project's own files (`agent::trust_pins_summary`), then the plugins that
/// wait for their own yes as "the plugin a" or "the plugins a, b", joined
/// "{files}, and {plugins}"; empty for nothing.
std::string trust_waiting_words(const std::vector<agent::TrustItem>& items);

}  // namespace tovrin::app
