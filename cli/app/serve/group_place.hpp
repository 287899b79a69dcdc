// The local proxy's way to a private group: each call sent on by the chat
// forward to the group's pool; pictures go to the group as they are.
#pragma once

#include <memory>

#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app::serve {

class GroupPlace final : public proxy::ProxyPlace {
 public:
  explicit GroupPlace(groups::OpenGrove grove) : grove_(std::move(grove)) {}

  Task<proxy::ForwardedAnswer> forward(const proxy::ProxyState& state, nlohmann::json request, std::string model,
                                       std::optional<std::string> affinity) override;
  Task<std::vector<std::string>> group_models() override;
  std::string server_address() const override { return {}; }
  Task<void> keep_receipt(nlohmann::json, std::uint64_t) override { co_return; }

 private:
  groups::OpenGrove grove_;
};

}  // namespace tovrin::app::serve
