// The second look's sheet: whether it is on, what it costs a turn and how to
// switch it, from the facts the worker sends.
#pragma once

#include "cli/session/messages.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::rozadu {

/// The sheet as a labelled block: its head, then its rows (the last one set
/// apart, not dim).
InfoSheet second_look_sheet(const worker_events::SecondLookEntry& facts);

}  // namespace tovrin::tui::rozadu
