#include "cli/app/serve/public_place.hpp"

#include "base/json.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/credits/answer_receipt.hpp"
#include "cli/app/route/public_network.hpp"

namespace tovrin::app::serve {
namespace {

// The gateway's streamed body as the proxy reads it.
class GatewayBody final : public proxy::AnswerBody {
 public:
  explicit GatewayBody(AnswerStream stream) : stream_(std::move(stream)) {}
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

}  // namespace

PublicNetworkPlace::PublicNetworkPlace(std::shared_ptr<central::ServerClient> client, std::filesystem::path home,
                                       central::LogKeys log_keys)
    : client_(std::move(client)), home_(std::move(home)), log_keys_(std::move(log_keys)) {}

Task<proxy::ForwardedAnswer> PublicNetworkPlace::forward(const proxy::ProxyState& state, nlohmann::json request,
                                                         std::string, std::optional<std::string> affinity) {
  const nlohmann::json* messages = json::member_at(request, "messages");
  if (messages && json_has_image_url_part(*messages))
    co_return proxy::ForwardError{400, std::string(kNoPictureForPublic)};
  tools::chat_tool_arguments_repair(request);
  Scrubber scrubber = scrubber_new(state.home, state.git_name);
  if (state.scrub) scrub_chat_messages(scrubber, request);
  const auto stream_it = request.find("stream");
  const bool streamed = stream_it != request.end() && stream_it->is_boolean() && stream_it->get<bool>();
  auto head = std::make_shared<PublicAnswerHead>();
  RouteResult routed = co_await route_public_network(std::move(affinity), state.budget_micro, client_,
                                                     std::move(request), head);
  if (!routed) co_return refused_by(routed.error(), *head);
  if (streamed)
    co_return proxy::ForwardStreamed{std::make_unique<GatewayBody>(std::move(*routed)), std::move(scrubber.restore)};
  auto whole = co_await read_whole_body(*routed);
  // A body that broke off is no answer, but its settlement header still counts.
  if (!whole) co_return proxy::ForwardWhole{{}, head->settlement, std::move(scrubber.restore), true};
  co_return proxy::ForwardWhole{std::move(*whole), head->settlement, std::move(scrubber.restore)};
}

Task<std::vector<std::string>> PublicNetworkPlace::group_models() { co_return std::vector<std::string>{}; }

std::string PublicNetworkPlace::server_address() const { return client_->base(); }

Task<void> PublicNetworkPlace::keep_receipt(nlohmann::json summary, std::uint64_t ledger_index) {
  credits::ReceiptCheckInputs inputs{client_, log_keys_, home_, std::move(summary)};
  (void)co_await credits::receipt_verdict(std::move(inputs), ledger_index, std::chrono::seconds(60));
}

}  // namespace tovrin::app::serve
