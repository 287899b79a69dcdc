// The proxy's chat forward: the request prepared once, then the group's pool
// job or the public network's gateway, and every failure's status and words.
#include "cli/app/serve/forward.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/route/public_network.hpp"
#include "cli/app/route/route.hpp"

namespace tovrin::app::serve {
namespace {

// A boxed answer (a group computer's or the gateway's) as the proxy reads it.
class BoxedBody final : public proxy::AnswerBody {
 public:
  explicit BoxedBody(AnswerStream stream) : stream_(std::move(stream)) {}
  Task<Result<std::optional<std::string>>> next() override {
    auto chunk = co_await stream_.next();
    co_return chunk;
  }

 private:
  AnswerStream stream_;
};

proxy::ForwardError refused_by(const RouteError& error, const PublicAnswerHead& head) {
  // A server that can't be reached is a bad gateway, not a payment problem.
  if (head.unreachable) return {502, std::string(kServerUnreachable)};
  if (!error.status) return {402, head.headline.value_or(error.message)};
  const int status = *error.status;
  return {status >= 100 && status <= 999 ? status : 502, error.message, head.retry_after};
}

Task<proxy::ForwardedAnswer> to_group(groups::OpenGrove grove, nlohmann::json body, bool streamed,
                                      RestoreMap restore) {
  // Without a session key the group's road is always the pool's job (never the
  // rotation of later attempts), and its result is read here in the proxy's words.
  auto served = co_await groups::pool_serve_job(grove, std::move(body), groups::kJobAsk);
  // The pool's own failure is the gateway's: no computer took the job. A 503
  // here would tell a client to wait and retry the same place.
  if (!served) co_return proxy::ForwardError{502, served.error()};
  const int status = served->status;
  AnswerStream stream = box_answer_stream(std::move(served->body));
  if (status >= 200 && status <= 299) {
    if (streamed) co_return proxy::ForwardStreamed{std::make_unique<BoxedBody>(std::move(stream)), std::move(restore)};
    auto whole = co_await read_whole_body(stream);
    if (!whole) co_return proxy::ForwardError{502, whole.error().text()};
    co_return proxy::ForwardWhole{std::move(*whole), std::nullopt, std::move(restore)};
  }
  auto text = co_await read_whole_body(stream);
  co_return proxy::ForwardError{status, api_error_text(to_valid_utf8(text ? *text : std::string()))};
}

Task<proxy::ForwardedAnswer> to_public_network(std::shared_ptr<central::ServerClient> client, nlohmann::json body,
                                               bool streamed, RestoreMap restore, std::uint64_t hold_micros,
                                               std::optional<std::string> affinity) {
  auto head = std::make_shared<PublicAnswerHead>();
  RouteResult routed = co_await route_public_network(std::move(affinity), hold_micros, std::move(client),
                                                     std::move(body), head);
  if (!routed) co_return refused_by(routed.error(), *head);
  if (streamed) co_return proxy::ForwardStreamed{std::make_unique<BoxedBody>(std::move(*routed)), std::move(restore)};
  auto whole = co_await read_whole_body(*routed);
  // A body that broke off is no answer, but its settlement header still counts.
  if (!whole) co_return proxy::ForwardWhole{{}, head->settlement, std::move(restore), true};
  co_return proxy::ForwardWhole{std::move(*whole), head->settlement, std::move(restore)};
}

}  // namespace

Task<proxy::ForwardedAnswer> grove_forward_chat(nlohmann::json body, const proxy::ProxyState& state,
                                                std::optional<std::string> affinity, ForwardPlace to) {
  // A group takes pictures as they are; the public network none.
  if (!to.grove) {
    const nlohmann::json* messages = json::member_at(body, "messages");
    if (json_has_image_url_part(messages ? *messages : nlohmann::json()))
      co_return proxy::ForwardError{400, std::string(kNoPictureForPublic)};
  }
  tools::chat_tool_arguments_repair(body);
  // Made whether or not the proxy scrubs, so the answer always carries a table
  // (an empty one puts nothing back); a group gets the scrubbed text too.
  Scrubber scrubber = scrubber_new(state.home, state.git_name);
  if (state.scrub) scrub_chat_messages(scrubber, body);
  const auto stream_it = body.find("stream");
  const bool streamed = stream_it != body.end() && stream_it->is_boolean() && stream_it->get<bool>();
  if (to.grove) {
    proxy::ForwardedAnswer answer =
        co_await to_group(std::move(to.grove), std::move(body), streamed, std::move(scrubber.restore));
    co_return answer;
  }
  proxy::ForwardedAnswer answer = co_await to_public_network(std::move(to.client), std::move(body), streamed,
                                                             std::move(scrubber.restore), state.budget_micro,
                                                             std::move(affinity));
  co_return answer;
}

}  // namespace tovrin::app::serve
