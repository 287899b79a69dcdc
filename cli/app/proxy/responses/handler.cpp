#include "cli/app/proxy/responses/handler.hpp"

#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/responses/request.hpp"
#include "cli/app/proxy/responses/writer.hpp"

namespace tovrin::app::proxy {

Task<http::ServerResponse> proxy_responses_handler(std::shared_ptr<const ProxyState> state,
                                                   http::ServerRequest request) {
  if (auto refusal = proxy_spend_gate(*state, request.headers))
    co_return proxy_openai_error(refusal->status, refusal->message);
  auto body = json::parse_strict(request.body);
  if (!body) co_return proxy_openai_error(400, kBodyNotJson);
  auto converted = responses_request_to_chat(*body);
  if (!converted) co_return proxy_openai_error(400, converted.error());
  auto writer = responses_writer_new(*converted);
  auto answer = co_await proxy_route_chat(std::move(state), request.headers, std::move(converted->chat),
                                          std::move(writer), ErrorForm::openai);
  co_return answer;
}

}  // namespace tovrin::app::proxy
