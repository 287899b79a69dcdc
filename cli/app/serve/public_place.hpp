// The local proxy's way to the public network: each call checked for pictures,
// its tool-call arguments repaired, scrubbed when the proxy scrubs, and sent to
// the central server's gateway under a hold; paid answers' receipts kept.
#pragma once

#include <filesystem>
#include <memory>

#include "cli/app/central/client.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::serve {

/// The words when a call to the public network carries a picture.
inline constexpr std::string_view kNoPictureForPublic =
    "no picture goes to the public network: the scrubber can't clean one, and its checks of the computers answering "
    "don't cover pictures yet; tovrin serve --group NAME sends them to a private group";

/// The words when the central server can't be reached.
inline constexpr std::string_view kServerUnreachable = "reaching tovrin' server";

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
