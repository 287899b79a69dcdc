// The local proxy's way to the public network: each call sent on by the chat
// forward to the central server's gateway under a hold; paid answers' receipts
// kept.
#pragma once

#include <filesystem>
#include <memory>

#include "cli/app/central/client.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/proxy/state.hpp"
#include "cli/app/serve/forward.hpp"

namespace tovrin::app::serve {

/// The public network behind the proxy. `client` is the one that pays (the
/// run's own spending key when one was made); receipts are checked against
/// `log_keys` and kept in `home`. Shared by every request of one run.
class PublicNetworkPlace final : public proxy::ProxyPlace {
 public:
  PublicNetworkPlace(std::shared_ptr<central::ServerClient> client, std::filesystem::path home,
                     central::LogKeys log_keys);

  Task<proxy::ForwardedAnswer> forward(const proxy::ProxyState& state, nlohmann::json request, std::string model,
                                       std::optional<std::string> affinity) override;
  Task<std::vector<std::string>> group_models() override;
  std::string server_address() const override;
  Task<void> keep_receipt(nlohmann::json summary, std::uint64_t ledger_index) override;

 private:
  std::shared_ptr<central::ServerClient> client_;
  std::filesystem::path home_;
  central::LogKeys log_keys_;
};

}  // namespace tovrin::app::serve
