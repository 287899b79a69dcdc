// The local proxy's routes, the model list, and serving them on a socket.
#pragma once

#include <memory>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::proxy {

/// The most a request body may hold; a larger one is answered 413 by the server.
inline constexpr std::uint64_t kProxyBodyLimit = 4'194'304;

/// The handler of GET /v1/models: the group's models, or the public network's
/// as the central server lists them.
Task<http::ServerResponse> proxy_models_handler(std::shared_ptr<const ProxyState> state, http::ServerRequest request);

/// GET /v1/models; POST /v1/chat/completions, /v1/responses, /v1/messages and
/// /v1/messages/count_tokens, every handler holding the state.
http::Router proxy_router(std::shared_ptr<const ProxyState> state);

/// The server options of the proxy: the 4 MiB body limit.
http::ServerOptions proxy_server_options();

/// Serves the proxy's router on a socket already bound and listening on
/// 127.0.0.1 until `stop` is requested, then stops the server gracefully. Prints
/// nothing; a failure to take the socket is given back. With `contexts` above
/// zero the connections are spread over that many single-threaded contexts, each
/// connection with its handler and its HTTP transfers on one; otherwise they run
/// on the caller's executor.
Task<Status> serve_proxy_task(int listener, std::shared_ptr<const ProxyState> state, StopSignal stop,
                              unsigned contexts = 0);

/// How many single-threaded contexts `tovrin serve` spreads its connections over.
unsigned proxy_serve_contexts();

}  // namespace tovrin::app::proxy
