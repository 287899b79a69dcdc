#include "cli/app/proxy/messages/handler.hpp"

#include <utility>

#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/messages/count_tokens.hpp"
#include "cli/app/proxy/messages/request.hpp"
#include "cli/app/proxy/messages/writer.hpp"

namespace tovrin::app::proxy {

namespace {

// The body read and checked: the chat request, or the answer that refuses it.
std::expected<MessagesChatRequest, http::ServerResponse> checked_body(const std::string& body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(proxy_anthropic_error(400, kBodyNotJson));
  auto converted = messages_request_to_chat(*parsed);
  if (!converted) return std::unexpected(proxy_anthropic_error(400, converted.error()));
  return std::move(*converted);
}

}  // namespace

Task<http::ServerResponse> proxy_messages_handler(std::shared_ptr<const ProxyState> state,
                                                  http::ServerRequest request) {
  if (auto refusal = proxy_spend_gate(*state, request.headers))
    co_return proxy_anthropic_error(refusal->status, refusal->message);
  auto checked = checked_body(request.body);
  if (!checked) co_return std::move(checked).error();
  std::unique_ptr<AnswerWriter> writer = messages_writer_new(checked->chat);
  http::ServerResponse answer = co_await proxy_route_chat(std::move(state), request.headers,
                                                          std::move(checked->chat), std::move(writer),
                                                          ErrorForm::anthropic);
  co_return answer;
}

Task<http::ServerResponse> proxy_count_tokens_handler(std::shared_ptr<const ProxyState> state,
                                                      http::ServerRequest request) {
  if (auto refusal = proxy_gate(*state, request.headers))
    co_return proxy_anthropic_error(refusal->status, refusal->message);
  auto checked = checked_body(request.body);
  if (!checked) co_return std::move(checked).error();
  co_return json_response(200, {{"input_tokens", messages_count_tokens(checked->chat)}});
}

}  // namespace tovrin::app::proxy
