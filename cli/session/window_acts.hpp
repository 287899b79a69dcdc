// Acts from the watch page applied to the screen's state, as the person's own
// keys would apply them; each gives back what was done or why nothing was.
#pragma once

#include <cstdint>

#include "cli/session/state.hpp"
#include "cli/tui/watch/watch_acts.hpp"

namespace tovrin::tui::rozadu {

/// Applies one act; `now` is the wall clock in ms. Commands go to the outbox.
watch::ActReply window_act_apply(SessionState& state, const watch::PageAct& act, std::uint64_t now);

/// An act as the screen takes it: answered here, or, for shaping what the next
/// step reads while no turn runs, handed to the worker with its reply sender.
void window_act_take(SessionState& state, watch::PageAct act, watch::ActReplySender reply, std::uint64_t now);

}  // namespace tovrin::tui::rozadu
