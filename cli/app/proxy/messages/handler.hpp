// The Anthropic Messages endpoints of the local proxy: POST /v1/messages and
// POST /v1/messages/count_tokens.
#pragma once

#include <memory>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::proxy {

/// POST /v1/messages: the gate and the day's limit, the checks, then one chat
/// call answered in the Messages form (streamed when the request asked).
/// Errors come back in Anthropic's form. Runs on the request's own task.
Task<http::ServerResponse> proxy_messages_handler(std::shared_ptr<const ProxyState> state, http::ServerRequest request);

/// POST /v1/messages/count_tokens: the gate (not the day's limit), the same
/// checks, then {"input_tokens": N} estimated here; no model is asked.
Task<http::ServerResponse> proxy_count_tokens_handler(std::shared_ptr<const ProxyState> state,
                                                      http::ServerRequest request);

}  // namespace tovrin::app::proxy
