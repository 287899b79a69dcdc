#include "cli/app/proxy/server.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/messages/handler.hpp"
#include "cli/app/proxy/responses/handler.hpp"

namespace tovrin::app::proxy {

namespace {

nlohmann::json model_entries(const std::vector<std::string>& names, std::string_view owner) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& name : names) data.push_back({{"id", name}, {"object", "model"}, {"owned_by", owner}});
  return data;
}

http::ServerResponse model_list(const std::vector<std::string>& names, std::string_view owner) {
  return json_response(200, {{"object", "list"}, {"data", model_entries(names, owner)}});
}

Task<http::ServerResponse> public_models(const ProxyState& state) {
  if (!state.server_http || !state.place) co_return proxy_error_json(502, "tovrin's server can't be reached from here");
  http::Request request;
  request.url = state.place->server_address() + "/v1/models";
  auto answer = co_await state.server_http->fetch(std::move(request));
  if (!answer) co_return proxy_error_json(502, answer.error().text());
  // The answer is read, and its names taken, as every other reader of the
  // central server's model list reads it: a refusal is the server's words.
  auto body = central::client_send_models(*answer);
  if (!body) co_return proxy_error_json(502, body.error().text());
  co_return model_list(central::model_names(*body), "tovrin");
}

}  // namespace

Task<http::ServerResponse> proxy_models_handler(std::shared_ptr<const ProxyState> state, http::ServerRequest request) {
  if (auto refused = proxy_gate(*state, request.headers)) co_return proxy_error_json(refused->status, refused->message);
  if (state->group) {
    auto rows = co_await state->place->group_models();
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (auto& name : rows)
      if (seen.insert(name).second) names.push_back(std::move(name));
    co_return model_list(names, "your private group");
  }
  auto response = co_await public_models(*state);
  co_return response;
}

http::Router proxy_router(std::shared_ptr<const ProxyState> state) {
  http::Router router;
  router.add("GET", "/v1/models",
             [state](http::ServerRequest request) { return proxy_models_handler(state, std::move(request)); });
  router.add("POST", "/v1/chat/completions",
             [state](http::ServerRequest request) { return proxy_chat_handler(state, std::move(request)); });
  router.add("POST", "/v1/responses",
             [state](http::ServerRequest request) { return proxy_responses_handler(state, std::move(request)); });
  router.add("POST", "/v1/messages",
             [state](http::ServerRequest request) { return proxy_messages_handler(state, std::move(request)); });
  router.add("POST", "/v1/messages/count_tokens",
             [state](http::ServerRequest request) { return proxy_count_tokens_handler(state, std::move(request)); });
  return router;
}

http::ServerOptions proxy_server_options() {
  http::ServerOptions options;
  options.body_limit = kProxyBodyLimit;
  return options;
}

unsigned proxy_serve_contexts() {
  // Half the cores, at most eight: the agents calling it and the answering side share
  // the machine. At 64 streams four contexts were the limit on a 15-core machine
  // (each answer's writes wake its caller, and those wake-ups are most of a context's
  // time); an idle context costs only its sleeping thread.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 1u, 8u);
}

Task<Status> serve_proxy_task(int listener, std::shared_ptr<const ProxyState> state, StopSignal stop,
                              unsigned contexts) {
  auto executor = co_await boost::asio::this_coro::executor;
  http::ServerOptions options = proxy_server_options();
  // Each connection lives on one of the contexts with its handler, its relay and its
  // own lane of every HTTP client, so that a relayed piece never waits for another
  // thread to wake; without them (or when no thread could start) it all runs here.
  std::unique_ptr<SingleThreadContexts> spread;
  if (contexts > 0) {
    auto made = SingleThreadContexts::create(contexts);
    if (made) {
      spread = std::move(*made);
      for (const auto& ex : spread->executors()) http::client_lanes_on(ex);
      options.connection_executors = spread->executors();
    }
  }
  Status served;
  {
    http::Server server(executor, proxy_router(std::move(state)), options);
    if (auto adopted = server.adopt_listener(listener); !adopted) {
      served = adopted;
    } else {
      Status stopped = co_await stop.wait();
      (void)stopped;  // cancelled or asked: either way the server stops
      co_await server.shutdown();
    }
  }
  // Every connection has ended; what is left on the contexts (a receipt still being
  // fetched, idle upstream connections) ends with them.
  if (spread) co_await run_blocking([&] { spread->shutdown(); });
  co_return served;
}

}  // namespace tovrin::app::proxy
