// What the open review leaves in the session: its requests to the worker, and
// on closing the summary card and the person's comments in the typing area.
#pragma once

#include <optional>
#include <string>

#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"
#include "cli/tui/review/review_view.hpp"

namespace tovrin::tui::rozadu {

/// The review's opening heading: the task's name, else its first message, else
/// the project folder's name.
std::string review_heading(const SessionState& state);

/// The worker's command for a put-back or a mark; none for the other actions.
std::optional<SessionCommand> review_action_command(const review::ReviewAction& action);

/// Closing: the summary card, and the comments (if any) after the words
/// already typed, the cursor at their end; nothing is sent.
void review_view_close(SessionState& state, const review::ReviewState& view);

}  // namespace tovrin::tui::rozadu
