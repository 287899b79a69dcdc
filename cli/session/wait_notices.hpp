// The wait notes: while a step waits on a model that says nothing, at most
// three notes in the transcript tell how long it has been silent and that Esc
// stops it without losing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// The next note of a wait, if one is due now, with the tracker brought up to
/// date: at 20, 60 and 180 s of silence in one step, counted from the last
/// message of the worker. `place_words` name where the model runs.
std::optional<std::string> wait_note_next(WaitTracker& tracker, bool waiting, std::uint32_t step,
                                          std::string_view place_words, std::uint64_t now);

/// Once per pass of the full screen: whether the session waits on the model,
/// and the note pushed when one is due. True when it pushed one.
bool first_word_wait_status(SessionState& state, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
