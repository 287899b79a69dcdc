// One chat call of the local proxy: the Chat Completions endpoint, the call a
// dialect makes, the conversation's affinity key, streamed and whole answers,
// and the settlement of a paid answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/proxy/answer/writer.hpp"
#include "cli/app/proxy/state.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::proxy {

/// Which API's error form a dialect answers in.
enum class ErrorForm { anthropic, openai };

/// The handler of POST /v1/chat/completions.
Task<http::ServerResponse> proxy_chat_handler(std::shared_ptr<const ProxyState> state, http::ServerRequest request);

/// The chat call of a dialect: forwards the Chat Completions request and
/// answers through the writer, or with an error in the given form. Never fails.
Task<http::ServerResponse> proxy_route_chat(std::shared_ptr<const ProxyState> state, const http::Headers& headers,
                                            nlohmann::json chat_request, std::unique_ptr<AnswerWriter> writer,
                                            ErrorForm form);

/// x-session-affinity as it is, else a hash of the first of thread-id,
/// session-id and x-claude-code-session-id.
std::optional<std::string> proxy_affinity_key(const http::Headers& headers);

/// After a paid answer (public network, a ledger entry named): starts the
/// receipt task on the current executor and returns at once.
Task<void> proxy_record_settlement(std::shared_ptr<const ProxyState> state, std::string model,
                                   std::optional<rings::Routed> routed, rings::Settlement settlement);

/// A whole answer's x-tovrin-settlement header: when it is visible text and
/// reads, its amount is added to the day's spending and the settlement is
/// recorded (no routed record).
Task<void> proxy_count_settlement_header(std::shared_ptr<const ProxyState> state, std::string model,
                                         std::string header);

/// The request's "model" when it is a string, else "".
std::string request_model(const nlohmann::json& request);

}  // namespace tovrin::app::proxy
