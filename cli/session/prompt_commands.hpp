// The prompt view from the session: /prompt's words, the worker's pictures of
// the next step arriving (for the open view, or as a card in the transcript),
// and the view's requests turned into the worker's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// The words after /prompt: the view opened (at part N), the card printed
/// (--plain, or in line mode), or a change of the next step; nothing after a
/// notice. Every form waits for the task to wait for the next message.
std::optional<SessionCommand> prompt_command_parse(SessionState& state, std::string_view arguments);

/// Takes the request out of `slot` (leaving it empty): its notice (a warning
/// when it warns), a warning when part N isn't there, then the PROMPT card of
/// part N or of every part. No items for an empty slot.
std::vector<TranscriptItem> prompt_view_line_items(std::optional<PromptRequest>& slot);
/// A picture of the next step built for the open view: it replaces the one
/// the session's prompt-view record holds, for the view to take.
void prompt_view_update(std::optional<worker_events::ViewUpdate>& record, worker_events::ViewUpdate shown);

/// The worker's picture of the next step: kept for the open view, or printed
/// as notices and a PROMPT card. Either way its parts are numbered for /prompt drop N.
void prompt_shown_arrive(SessionState& state, worker_events::ViewUpdate shown);

/// A picture meant for the view that came once the view had closed: taken, its
/// answer to a change (if any) printed as a note, or as a warning for a
/// refusal. True when one was taken.
bool prompt_arrived_take(SessionState& state);

/// How long the prompt view waits for the worker's picture before it gives up.
inline constexpr std::uint64_t kPromptPictureWaitMs = 10'000;
inline constexpr std::string_view kPromptViewWaits =
    "the prompt view opens while tovrin code waits for your next message; Esc stops what it's doing now";

/// The worker's picture for the prompt view about to open, asked for already:
/// the worker's messages are taken as they come (at most 50 ms apart), each
/// handed to `apply`, with `send` after each look. None, with the notice that
/// says when the view opens, when a turn or job works or `wait_ms` of `now_ms`
/// have passed without it; none without a word when the worker is gone.
std::optional<worker_events::ViewUpdate> prompt_picture_wait(SessionState& state, QueueReceiver<WorkerEvent>& events,
                                                             const std::function<std::uint64_t()>& now_ms,
                                                             std::uint64_t wait_ms,
                                                             const std::function<void(WorkerEvent)>& apply,
                                                             const std::function<void()>& send);

/// The worker's command for one of the view's requests; none for Stay and Close.
std::optional<SessionCommand> prompt_action_command(const PromptAction& action);

}  // namespace tovrin::tui::rozadu
