// The OpenAI Responses dialect's request: the body built from the chat-shaped
// body (the conversation as input items, tools, reasoning), the path, the words
// naming the place, and the switches a step keeps across its attempts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/model.hpp"
#include "cli/app/responses/replays.hpp"

namespace tovrin::app {

/// OpenAI's own public API host.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";

/// What one Responses step asks for; the error verdicts turn switches off.
struct ResponsesSwitches {
  bool reasoning = true;
  bool summaries = true;
  bool cache_key = false;
  bool replays = true;
  bool replays_dropped = false;
  bool summaries_dropped = false;
  bool reasoning_dropped = false;
};

/// The switches a step starts with for a model at a base address.
ResponsesSwitches responses_switches_for(std::string_view model, std::string_view base_address);

/// The body of one attempt. Never fails: values of the wrong JSON type count as
/// absent. Pure.
nlohmann::json responses_request_body(std::string_view model, const nlohmann::json& chat_body,
                                      const agent::StepRequest& request, const ReplaySnapshot& snapshot,
                                      const ResponsesSwitches& switches);

/// One chat tool as a Responses function tool, or nothing without a usable name.
std::optional<nlohmann::json> responses_tool_definition(const nlohmann::json& tool);

/// "/responses" when the base address already ends in "/v1", else "/v1/responses".
std::string responses_path(std::string_view base_address);

/// "OpenAI" for OpenAI's own host, else "the Responses API at {authority}".
std::string responses_place_label(std::string_view base_address);
bool is_openai_api_host(std::string_view base_address);

/// Whether a model is asked for reasoning (no for the gpt-4, gpt-3.5 and
/// chatgpt-4o families).
bool responses_reasoning_model(std::string_view model);

// ---- the conversation as input items ----

/// (instructions, items): the messages as Responses input items, earlier answers
/// put back from the snapshot, every call paired with exactly one output after
/// it. Never fails. Pure.
std::pair<std::string, std::vector<nlohmann::json>> responses_input_items(const nlohmann::json& messages,
                                                                          const ReplaySnapshot& snapshot);

/// One chat content part as an input part, or nothing.
std::optional<nlohmann::json> responses_input_part(const nlohmann::json& part);

/// The output given to a call whose result was not kept.
nlohmann::json responses_missing_output(std::string_view call_id);

// ---- shared with the Messages dialect ----

/// The authority of a base address: after the first "://" (the whole text when
/// there is none) up to the first "/" or "?".
std::string_view base_address_authority(std::string_view base_address);
/// The authority less a user part ("…@") and a port (":…").
std::string_view base_address_host(std::string_view base_address);
/// The authority as a place's words show it: less a user part ("…@"), so a
/// user name or password written into the address never reaches a message.
std::string_view base_address_shown(std::string_view base_address);
/// Whether the base address, cut at its first "?" and with trailing "/"
/// removed, ends in "/v1".
bool base_address_ends_in_v1(std::string_view base_address);
/// The address of a chat "image_url" part: its "image_url" member's "url", or
/// that member itself when it is a string. Null when neither is a string.
const std::string* chat_image_url(const nlohmann::json& part);
/// A non-negative whole JSON number (an integer, or a float with no fraction).
std::optional<std::uint64_t> json_whole_number(const nlohmann::json& value);

}  // namespace tovrin::app
