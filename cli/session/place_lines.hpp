// What the slash-command runner makes of the place and credit commands:
// /model, /group and /public become the worker's commands (or a usage
// notice), /credits and /budget are answered from the session's own facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/session/messages.hpp"
#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// /model [N or NAME], /model add ADDRESS…, /model allow NAME; `rest` is what
/// follows "/model". A usage notice and nothing sent when a sub-word lacks its words.
std::optional<SessionCommand> model_line_command(SessionState& state, std::string_view rest);
/// /group [NAME]: the first word, or nothing.
std::optional<SessionCommand> group_line_command(SessionState& state, std::string_view rest);
/// /public [yes]: the card, or the move at once with "yes"; any other word
/// gets the usage notice.
std::optional<SessionCommand> public_line_command(SessionState& state, std::string_view rest);

/// /connect PROVIDER KEY: the key handed to the worker to check and keep;
/// without a provider the usage notice. The provider is sent in ASCII lower
/// case and checked by the worker.
std::optional<SessionCommand> connect_line_command(SessionState& state, std::string_view rest);
/// /disconnect PROVIDER: the worker takes the kept key away; without a
/// provider the usage notice.
std::optional<SessionCommand> disconnect_line_command(SessionState& state, std::string_view rest);
/// What /credits says of the place the task runs at and what it spent. Pure.
std::string credits_line_text(const SessionState& state);
/// /budget [N]: what is spent of the budget, or a new budget (more than what
/// is spent, in credits) sent to the worker; the notice says which.
std::optional<SessionCommand> budget_line_command(SessionState& state, std::string_view rest);

/// The worker's model list: kept for the "/model " menu, which opens on the
/// model in use when nothing is being typed and no card or question waits,
/// and shown as the MODELS entry.
void model_choices_arrive(SessionState& state, worker_events::ModelChoices list);
/// The public network's card: the PUBLIC entry; nothing moves.
void public_offer_arrive(SessionState& state, const worker_events::PublicOffer& offer);
/// The task moved: the MODEL or MOVED entry; the rows numbered before are gone.
void switched_arrive(SessionState& state, worker_events::Switched moved);

}  // namespace tovrin::tui::rozadu
