// Serving the groups' routes from an application that isn't hosting, for as
// long as an invite made there is open: the invites it made, the requests its
// endpoint is answering, and the task that takes the endpoint down once no
// invite is left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"
#include "network/net/mdns.hpp"

namespace tovrin::app::groups {

/// The invites one application made while its one endpoint serves, shared by
/// its invite tasks and the serving task. Any thread.
class InvitesMade {
 public:
  /// An invite to `group` was made here. True when the endpoint isn't serving:
  /// the caller brings it up (and calls `serving_failed` when it can't).
  bool opened(std::string group);
  void serving_failed();
  /// The groups invited to while serving, and how many invites so far.
  std::pair<std::vector<std::string>, std::uint64_t> invited() const;
  /// Ends the serving when no invite was made since `made` was read: true
  /// then, and the next invite brings the endpoint up again.
  bool serving_end(std::uint64_t made);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> groups_;
  std::uint64_t made_ = 0;
  bool serving_ = false;
};

/// The requests a served protocol is answering, and when it last gave an answer.
struct RequestsServed {
  Watch<std::uint64_t> in_flight{0};
  std::atomic<std::chrono::steady_clock::rep> last_answered{0};  // steady clock, 0: none yet
};
/// `routes` as they are, counted in `served`.
std::shared_ptr<const net::PeerRouter> routes_counted(std::shared_ptr<const net::PeerRouter> routes,
                                                      std::shared_ptr<RequestsServed> served);

/// How long the endpoint stays up after its last answer, so that answer (a
/// join's, which the group file shows before it is sent) leaves before the
/// connection closes.
inline constexpr auto kAnswerLeaves = std::chrono::seconds(2);
/// How often an open invite is looked for.
inline constexpr auto kInviteLookEvery = std::chrono::milliseconds(500);

/// Serves while one of the groups invited to (`invites`) has an open invite:
/// asked at once and again 500 ms after each look that found one. When none is
/// left: `stopping` is called (the endpoint is no longer to be used), the
/// announcement withdrawn, the accept loop stopped, the answers being given
/// finished and the last given kAnswerLeaves to leave, then the endpoint is
/// closed. When `ended` says the application ended, the same is done at once,
/// without waiting for anything. Owns what it is given; ends once the endpoint
/// is closed. The group files are read off the I/O threads.
Task<void> invite_serve_while_open(std::filesystem::path home, std::shared_ptr<InvitesMade> invites,
                                   net::ServeTask serving, std::shared_ptr<RequestsServed> served,
                                   net::NetEndpoint endpoint, std::optional<net::Announcement> heard,
                                   std::function<bool()> ended, std::function<void()> stopping);

}  // namespace tovrin::app::groups
