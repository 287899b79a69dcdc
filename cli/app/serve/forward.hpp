// One chat request that reached the local proxy, sent on: checked for pictures
// when it goes to the public network, its tool-call arguments repaired,
// scrubbed when the proxy scrubs, then handed to the opened group's pool job or
// to the central server's gateway, and its answer given back undecoded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "cli/app/proxy/state.hpp"

namespace tovrin::app {
namespace central {
class ServerClient;
}
namespace groups {
struct RoutingState;
}
}  // namespace tovrin::app

namespace tovrin::app::serve {

/// The words when a call to the public network carries a picture.
inline constexpr std::string_view kNoPictureForPublic =
    "no picture goes to the public network: the scrubber can't clean one, and its checks of the computers answering "
    "don't cover pictures yet; tovrin serve --group NAME sends them to a private group";

/// The words when the central server can't be reached.
inline constexpr std::string_view kServerUnreachable = "reaching tovrin' server";

/// Where the proxy's calls go, chosen once when it starts: the opened private
/// group, or (without one) the public network through `client`.
struct ForwardPlace {
  std::shared_ptr<groups::RoutingState> grove;
  std::shared_ptr<central::ServerClient> client;
};

/// Sends one Chat Completions request of the proxy to `to`. A request to a
/// group always goes to the pool's job; one to the public network carries the
/// affinity key as "x-session-affinity" and a hold of the state's budget per
/// request. Each answer kind carries the scrub table of the request.
Task<proxy::ForwardedAnswer> grove_forward_chat(nlohmann::json body, const proxy::ProxyState& state,
                                                std::optional<std::string> affinity, ForwardPlace to);

}  // namespace tovrin::app::serve
