// The private-group branch of the chat route.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/http_types.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/route/route.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::app {

namespace {

using json::Json;
namespace g = groups;

Task<Result<std::optional<std::string>>> group_route_peer_next(std::shared_ptr<net::PeerResponse> response) {
  co_return co_await response->next();
}

RouteError group_route_error(std::string message) { return route_group_failure(std::move(message)); }

// An answer that began: its body when it was taken, else the error's words.
Task<RouteResult> group_route_answer(std::uint16_t status, places::ChunkSource body) {
  if (status >= 200 && status <= 299) co_return box_answer_stream(std::move(body));
  // Read as the pool reads a member's refusal: each piece within 4 s, what came kept.
  const std::string text = co_await g::pool_read_error_body(body);
  co_return std::unexpected(RouteError{api_error_text(text), std::nullopt, status});
}

// This computer alone serves the model: straight to its hosting or engine,
// expecting the answer length the job's shape gives, as the pool's own sends do.
Task<RouteResult> group_route_this_computer(std::shared_ptr<g::RoutingState> grove, Json body, g::JobKind kind) {
  g::Candidate self{std::nullopt, g::Whose{g::Whose::Kind::this_computer, {}}, std::nullopt};
  const std::string* model = json::string_at(body, "model");
  g::JobShape shape = g::job_shape_of(body, kind);
  g::job_shape_set_answer(shape, g::schedule_answer_length(model ? *model : std::string(), kind));
  std::string job = g::pool_job_id();
  std::string expect = g::expect_text(shape.answer_tokens, 0);
  auto sent = co_await g::pool_send_job(grove, self, std::move(body), std::move(job), std::move(expect));
  if (!sent) co_return std::unexpected(group_route_error(sent.error()));
  co_return co_await group_route_answer(sent->status, std::move(sent->body));
}

}  // namespace

RouteError route_group_failure(std::string message) {
  const bool too_long = g::pool_step_too_long(message);
  return RouteError{std::move(message), std::nullopt, static_cast<std::uint16_t>(too_long ? 413 : 503)};
}

Task<RouteResult> route_private_group(std::optional<std::string> session_key, std::shared_ptr<g::RoutingState> grove,
                                      Json body, bool for_helper) {
  const std::uint64_t n = g::attempt_number_of(session_key);
  const g::JobKind kind = for_helper ? g::kJobHelper : g::kJobAsk;
  if (n == 0) {
    auto served = co_await g::pool_serve_job(grove, std::move(body), kind);
    if (!served) co_return std::unexpected(group_route_error(served.error()));
    co_return co_await group_route_answer(served->status, std::move(served->body));
  }
  // Later attempts of one task run side by side: each starts from another computer.
  const std::string* model_text = json::string_at(body, "model");
  const std::string model = model_text ? *model_text : std::string();
  const bool own = grove->current && grove->current->model == model;
  std::vector<net::EndpointAddress> candidates;
  std::set<net::NodeId> members;
  for (const auto& e : co_await g::grove_models_refresh(grove))
    if (e.id == model) {
      candidates.push_back(e.host);
      members.insert(e.host.id);
    }
  if (own && members.empty()) co_return co_await group_route_this_computer(grove, std::move(body), kind);
  if (candidates.empty()) {
    co_return std::unexpected(group_route_error(g::no_computer_serves_words(*grove, model)));
  }
  candidates = group_attempt_rotation(std::move(candidates), n, own);
  const std::string bytes = json::dump_compact(body);
  std::string last;
  for (const auto& to : candidates) {
    net::PeerRequest request;
    request.method = "POST";
    request.target = "/v1/chat/completions";
    request.headers = {{"Host", "tovrin-host"}, {"Content-Type", "application/json"}, {"x-tovrin-job", g::pool_job_id()}};
    request.body = bytes;
    auto answer = co_await net::net_host_http_send(*grove->host_client, to, std::move(request));
    if (!answer) {
      net::net_host_forget(*grove->host_client, to.id);
      last = net::net_host_error_display(answer.error());
      continue;
    }
    g::whereabouts_mark_answered(*grove->whereabouts, to.id);
    const int status = answer->status();
    std::optional<std::string> receipt = g::pool_receipt_of(answer->headers());
    auto shared = std::make_shared<net::PeerResponse>(std::move(*answer));
    places::ChunkSource source = [shared] { return group_route_peer_next(shared); };
    if (status >= 200 && status <= 299)
      co_return box_answer_stream(co_await g::pool_note_give_take(grove, to.id, body, std::move(receipt), std::move(source)));
    const std::string words = api_error_text(co_await g::pool_read_error_body(source));
    const std::string text(trim_white_space(words));
    last = text.empty() ? fmt::format("a host in the private group answered {}", places::status_words(status))
                        : fmt::format("a host in the private group answered {}: {}", places::status_words(status), text);
  }
  g::grove_models_forget(*grove);
  co_return std::unexpected(group_route_error(g::no_host_took_job_words(last)));
}

}  // namespace tovrin::app
