#include "cli/app/serve/public_place.hpp"

#include "cli/app/credits/answer_receipt.hpp"
#include "cli/app/serve/forward.hpp"

namespace tovrin::app::serve {

PublicNetworkPlace::PublicNetworkPlace(std::shared_ptr<central::ServerClient> client, std::filesystem::path home,
                                       central::LogKeys log_keys)
    : client_(std::move(client)), home_(std::move(home)), log_keys_(std::move(log_keys)) {}

Task<proxy::ForwardedAnswer> PublicNetworkPlace::forward(const proxy::ProxyState& state, nlohmann::json request,
                                                         std::string, std::optional<std::string> affinity) {
  // Named, not a braced temporary in the co_await: g++ 12 destroys those twice.
  ForwardPlace to{nullptr, client_};
  proxy::ForwardedAnswer answer = co_await grove_forward_chat(std::move(request), state, std::move(affinity), std::move(to));
  co_return answer;
}

Task<std::vector<std::string>> PublicNetworkPlace::group_models() { co_return std::vector<std::string>{}; }

std::string PublicNetworkPlace::server_address() const { return client_->base(); }

Task<void> PublicNetworkPlace::keep_receipt(nlohmann::json summary, std::uint64_t ledger_index) {
  credits::ReceiptCheckInputs inputs{client_, log_keys_, home_, std::move(summary)};
  (void)co_await credits::receipt_verdict(std::move(inputs), ledger_index, std::chrono::seconds(60));
}

}  // namespace tovrin::app::serve
