// Whether the engine goes on with a final assistant message: asked of the engine
// itself, twice, after each start; the answer goes into the host report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/report.hpp"

namespace tovrin::app::hosting {

/// The check's request (keys in byte order). Pure.
json::Json check_request_body(const std::string& model, const json::Json& messages, std::uint32_t max_tokens,
                              bool continuation, const std::string& nonce);
/// The answer cut at the last space before its middle byte: head and tail (the tail
/// begins with that space); nothing under 6 words or without such a space. Pure.
std::optional<std::pair<std::string, std::string>> answer_split_half(std::string_view text);
/// Whether the second answer's first 6 characters begin the tail. Pure.
bool continuation_matches(std::string_view tail, std::string_view second);

/// Runs the check against the engine at `base` ("http://127.0.0.1:PORT/v1"), its
/// requests passing the counter as the own side's jobs; ends with `continues_set`,
/// or leaves the value when it couldn't ask.
Task<void> engine_continue_check(std::string base, std::shared_ptr<http::Client> client,
                                 std::shared_ptr<ReportState> state);

}  // namespace tovrin::app::hosting
