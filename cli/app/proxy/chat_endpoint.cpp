// The Chat Completions endpoint and the dialects' chat call: the forward, then
// the answer streamed through the relay or the pump, or whole.
#include <type_traits>

#include "base/json.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/proxy/relay.hpp"

namespace tovrin::app::proxy {

namespace {

// The caller's side of a streamed answer: each piece is written to the
// connection at once, so a slow caller holds the producer back and a caller
// that went away ends it at its next send.
class WriterSink final : public PieceSink {
 public:
  explicit WriterSink(http::StreamWriter& writer) : writer_(writer) {}
  Task<bool> send(std::string piece) override {
    if (piece.empty()) co_return true;
    auto written = co_await writer_.write(piece);
    co_return written.has_value();
  }

 private:
  http::StreamWriter& writer_;
};

// What a streamed answer's producer owns while the response is being written.
struct StreamedCall {
  std::shared_ptr<const ProxyState> state;
  std::unique_ptr<AnswerBody> body;
  RestoreMap scrub_table;
  std::string model;
  std::unique_ptr<AnswerWriter> writer;  // none for Chat Completions
};

Task<void> relay_to(std::shared_ptr<StreamedCall> call, http::StreamWriter& out) {
  WriterSink sink(out);
  co_await proxy_chat_relay_task(call->state, std::move(call->body), std::move(call->scrub_table),
                                 std::move(call->model), sink);
}

Task<void> pump_to(std::shared_ptr<StreamedCall> call, http::StreamWriter& out) {
  WriterSink sink(out);
  AnswerSettings settings{std::move(call->scrub_table)};
  co_await answer_pump(call->state, std::move(settings), std::move(call->model), std::move(call->writer),
                       std::move(call->body), sink);
}

http::ServerResponse proxy_sse_response(std::shared_ptr<StreamedCall> call) {
  return http::sse_response([call](http::StreamWriter& out) { return relay_to(call, out); });
}

http::ServerResponse answer_stream_response(std::shared_ptr<StreamedCall> call) {
  return http::sse_response([call](http::StreamWriter& out) { return pump_to(call, out); });
}

// A refusal passes the answering side's Retry-After on with its status, so a
// caller that waits only when told still waits; a status this proxy changed
// (a context-length refusal becomes 400) keeps none.
http::ServerResponse with_retry_after(http::ServerResponse response, const ForwardError& refused) {
  if (refused.retry_after && response.status == refused.status)
    response.headers.push_back({"retry-after", *refused.retry_after});
  return response;
}

// A whole answer whose body broke off: what came is counted as the settlement
// says (and its receipt kept), the header copied, and the caller told.
Task<http::ServerResponse> broken_whole_answer(std::shared_ptr<const ProxyState> state, ForwardWhole whole,
                                               std::string model, http::ServerResponse response) {
  if (whole.settlement_header) {
    Task<void> counted = proxy_count_settlement_header(state, model, *whole.settlement_header);
    co_await std::move(counted);
    response.headers.push_back({"x-tovrin-settlement", *whole.settlement_header});
  }
  co_return response;
}

// A whole Chat Completions answer: scrubbed values put back, the settlement
// header counted when it reads and copied as it came.
Task<http::ServerResponse> proxy_set_settlement_header(std::shared_ptr<const ProxyState> state, ForwardWhole whole,
                                                        std::string model) {
  if (whole.broke_off) {
    http::ServerResponse broken = proxy_error_json(502, kAnswerBrokeOff);
    co_return co_await broken_whole_answer(std::move(state), std::move(whole), std::move(model), std::move(broken));
  }
  auto answer = json::parse_strict(whole.body, json::RepeatedKey::keep_last);
  if (!answer) co_return proxy_error_json(502, "the upstream returned invalid JSON");
  restore_chat_answer(whole.scrub_table, *answer);
  http::ServerResponse response = json_response(200, *answer);
  if (whole.settlement_header) {
    Task<void> counted = proxy_count_settlement_header(state, model, *whole.settlement_header);
    co_await std::move(counted);
    response.headers.push_back({"x-tovrin-settlement", *whole.settlement_header});
  }
  co_return response;
}

http::ServerResponse error_in_form(ErrorForm form, int status, std::string_view message,
                                   const std::optional<std::string>& code = std::nullopt) {
  return proxy_error_body(form == ErrorForm::anthropic, status, message, code);
}

}  // namespace

Task<http::ServerResponse> proxy_chat_handler(std::shared_ptr<const ProxyState> state, http::ServerRequest request) {
  if (auto refused = proxy_spend_gate(*state, request.headers))
    co_return proxy_error_json(refused->status, refused->message);
  auto body = json::parse_strict(request.body);
  if (!body) co_return proxy_error_json(400, kBodyNotJson);
  std::string model = request_model(*body);
  std::optional<std::string> affinity;
  if (auto value = visible_header(request.headers, "x-session-affinity")) affinity = std::string(*value);
  auto answer = co_await state->place->forward(*state, std::move(*body), model, std::move(affinity));
  if (auto* refused = std::get_if<ForwardError>(&answer))
    co_return with_retry_after(proxy_error_json(refused->status, refused->message), *refused);
  if (auto* streamed = std::get_if<ForwardStreamed>(&answer)) {
    auto call = std::make_shared<StreamedCall>(
        StreamedCall{state, std::move(streamed->body), std::move(streamed->scrub_table), std::move(model), nullptr});
    co_return proxy_sse_response(std::move(call));
  }
  auto response = co_await proxy_set_settlement_header(state, std::move(std::get<ForwardWhole>(answer)), model);
  co_return response;
}

Task<http::ServerResponse> proxy_route_chat(std::shared_ptr<const ProxyState> state, const http::Headers& headers,
                                            nlohmann::json chat_request, std::unique_ptr<AnswerWriter> writer,
                                            ErrorForm form) {
  std::string model = request_model(chat_request);
  auto affinity = proxy_affinity_key(headers);
  auto answer = co_await state->place->forward(*state, std::move(chat_request), model, std::move(affinity));
  if (auto* refused = std::get_if<ForwardError>(&answer))
    co_return with_retry_after(error_in_form(form, refused->status, refused->message), *refused);
  if (auto* streamed = std::get_if<ForwardStreamed>(&answer)) {
    auto call = std::make_shared<StreamedCall>(StreamedCall{state, std::move(streamed->body),
                                                            std::move(streamed->scrub_table), std::move(model),
                                                            std::move(writer)});
    co_return answer_stream_response(std::move(call));
  }
  auto& whole = std::get<ForwardWhole>(answer);
  if (whole.broke_off) {
    http::ServerResponse broken = error_in_form(form, 502, kAnswerBrokeOff);
    co_return co_await broken_whole_answer(std::move(state), std::move(whole), std::move(model), std::move(broken));
  }
  AnswerSettings settings{std::move(whole.scrub_table)};
  auto done = co_await answer_whole(state, std::move(settings), std::move(whole.body),
                                    std::move(whole.settlement_header), model, *writer);
  if (done) co_return std::move(*done);
  const auto& code = done.error().code;
  const int status = code && (*code == "insufficient_quota" || *code == "budget") ? 402 : 502;
  // The failure's code goes with it: a context-length failure told only by its
  // code is a 400 in the caller's form, as one told by its words is.
  co_return error_in_form(form, status, done.error().message, code);
}

}  // namespace tovrin::app::proxy
