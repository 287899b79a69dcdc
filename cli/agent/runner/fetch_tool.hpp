// The web-page tool: one page read for the model, from the address's checks to
// the framed text, the person's line, the host's report and the task's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "cli/agent/fetch/page.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::runner {

/// Reads the page a "fetch" call names, once the gate let it run. Runs on the
/// turn's task; the request and each read of the body race `stop`. Never fails:
/// every refusal and failure is a reply whose ok is false ("not fetched: …").
Task<tools::ToolReply> fetch_tool_run(TurnState& state, nlohmann::json arguments, StopSignal stop, std::uint32_t step);

/// Why a fetch runs, and its kind ("asked" or "allowed"); takes the task's yes note.
std::pair<std::string, std::string> fetch_allowance_note(TurnState& state, const nlohmann::json& arguments);

/// Tells the host of a fetch call the gate didn't let run: `word` is "blocked"
/// (refused) or "asked" (the person said no, or no one could answer).
void fetch_record_for_call(TurnState& state, std::uint32_t step, const nlohmann::json& arguments,
                           std::string_view word, std::string_view words);

/// The words for a failed request: "the site didn't answer in time" for a
/// time-out, else the error's text with its causes.
std::string fetch_error_text(const Error& error);

/// The fetch report to the host: `page` when one was read, `note` and `how`
/// saying why or what went wrong, `given` the text the model got.
void fetch_report(TurnState& state, std::uint32_t step, std::string_view asked, const fetch::FetchRecord* page,
                  std::string_view note, std::string_view how, bool kept, std::uint64_t elapsed_ms,
                  std::string_view given);

/// The address as records keep it: query values whose names say they hold a
/// secret (key, token, password, signature, …) written as "***".
std::string fetch_record_address(std::string_view address);

}  // namespace tovrin::agent::runner
