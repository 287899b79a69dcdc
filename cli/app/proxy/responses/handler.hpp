// The handler of POST /v1/responses: the OpenAI Responses API on the local proxy.
#pragma once

#include <memory>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::proxy {

/// Gate and day's spending, the request's checks and conversion, then one
/// chat call answered through a Responses writer; refusals in the OpenAI form.
/// One task per request; never fails.
Task<http::ServerResponse> proxy_responses_handler(std::shared_ptr<const ProxyState> state,
                                                   http::ServerRequest request);

}  // namespace tovrin::app::proxy
