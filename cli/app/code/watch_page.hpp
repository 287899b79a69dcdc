// What the watch page learns of a session: each message the worker sends its
// screen becomes at most one JSON message for the page's stream (a turn's
// record with the page's additions, a question waiting, the status, a notice,
// a streamed piece, the model in use, the return to idle), made with the
// page's state of the step being streamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/app/code/watch_previews.hpp"
#include "cli/session/messages.hpp"

namespace tovrin::app::code {

/// The page's state of one watched session: the step's arriving calls and its
/// parts (thinking, answer, each call), and the project folder an edit's file
/// is read from. One thread at a time.
struct WatchPageState {
  WatchCallPreviews step;
  std::optional<std::filesystem::path> folder;
};

/// The page's message of one worker message, with "at" set to `now_ms`, or
/// none for what the page doesn't show. Keeps the step's calls and parts in
/// `state`. With a folder, an edit's file is read (up to 512 KiB): call it off
/// the I/O threads. Call it once per message, in the worker's order.
std::optional<nlohmann::json> watch_page_events(WatchPageState& state, const tui::rozadu::WorkerEvent& message,
                                                std::uint64_t now_ms);

/// The page's message of one worker message without "at", keeping no state:
/// none for a call's arguments piece and for every kind the page doesn't show.
std::optional<nlohmann::json> watch_page_message(const tui::rozadu::WorkerEvent& message);

/// {"kind":"using","model":model,"place":the place's plain words}.
nlohmann::json watch_using_message(std::string_view model, std::string_view place_label);

/// The tokens of a context record's parts summed by what they are:
/// {"read","instructions","talk"}.
nlohmann::json context_shares(const nlohmann::json& parts);

/// What a question card asks the person, in a few words ("run cargo test",
/// "the budget is reached" …); a card wrapping another speaks of the inner one.
std::string watch_question_what(const agent::runner::CallCard& card);

}  // namespace tovrin::app::code
