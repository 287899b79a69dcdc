// The first-run tour: five pages in the transcript the first time a person
// opens a full-screen session, Enter to turn the page, Esc to skip, any other
// key ends it and is typed; `code/tour` in the home folder says it was shown
// and how it ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/session/state.hpp"
#include "cli/tui/term/term_keys.hpp"

namespace tovrin::tui::rozadu {

inline constexpr std::uint32_t kTourPages = 5;

/// Whether the tour is still to be shown: no marker in the home folder.
/// Blocking.
bool tour_pending(const std::string& home);
/// Writes "shown", shows page 1.
void tour_show_once(SessionState& state, const std::string& home);
/// One page as a transcript entry; page 2 is about the session's place.
TranscriptItem tour_page(std::uint32_t page, std::string_view place_label);
/// `code/tour` in the home folder holds `text` and a line end (a failure is
/// ignored). Blocking.
void tour_mark_write(const std::string& home, std::string_view text);

/// What the tour did with a key.
enum class TourKeyResult : std::uint8_t { Taken, PassOn };
/// The key while the tour shows (call only then).
TourKeyResult tour_key(SessionState& state, const KeyEvent& key);

}  // namespace tovrin::tui::rozadu
