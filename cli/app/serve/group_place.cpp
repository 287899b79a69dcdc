#include "cli/app/serve/group_place.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/route/route.hpp"

namespace tovrin::app::serve {
namespace {

// The pool's answer as the proxy reads it.
class PoolAnswerBody final : public proxy::AnswerBody {
 public:
  explicit PoolAnswerBody(places::ChunkSource body) : body_(std::move(body)) {}
  Task<Result<std::optional<std::string>>> next() override {
    auto chunk = co_await body_();
    co_return chunk;
  }

 private:
  places::ChunkSource body_;
};

}  // namespace

Task<proxy::ForwardedAnswer> GroupPlace::forward(const proxy::ProxyState& state, nlohmann::json request, std::string,
                                                 std::optional<std::string>) {
  tools::chat_tool_arguments_repair(request);
  Scrubber scrubber = scrubber_new(state.home, state.git_name);
  if (state.scrub) scrub_chat_messages(scrubber, request);
  const auto stream_it = request.find("stream");
  const bool streamed = stream_it != request.end() && stream_it->is_boolean() && stream_it->get<bool>();
  auto served = co_await groups::pool_serve_job(grove_, std::move(request), groups::kJobAsk);
  // The pool's own failure is the gateway's: no computer took the job. A 503
  // here would tell a client to wait and retry the same place.
  if (!served) co_return proxy::ForwardError{502, served.error()};
  const int status = served->status;
  if (status >= 200 && status <= 299) {
    if (streamed)
      co_return proxy::ForwardStreamed{std::make_unique<PoolAnswerBody>(std::move(served->body)), std::move(scrubber.restore)};
    AnswerStream stream = box_answer_stream(std::move(served->body));
    auto whole = co_await read_whole_body(stream);
    if (!whole) co_return proxy::ForwardError{502, whole.error().text()};
    co_return proxy::ForwardWhole{std::move(*whole), std::nullopt, std::move(scrubber.restore)};
  }
  AnswerStream stream = box_answer_stream(std::move(served->body));
  auto text = co_await read_whole_body(stream);
  co_return proxy::ForwardError{status, api_error_text(to_valid_utf8(text ? *text : std::string()))};
}

Task<std::vector<std::string>> GroupPlace::group_models() {
  std::vector<std::string> out;
  for (const auto& e : co_await groups::grove_models_refresh(grove_)) out.push_back(e.id);
  co_return out;
}

}  // namespace tovrin::app::serve
