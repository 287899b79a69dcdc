// The endpoint an application brings up for its invites: served while an invite
// is open, taken down once none is left.
#include "cli/app/groups/invite_serving.hpp"

#include "cli/app/groups/grove_invites.hpp"

namespace tovrin::app::groups {
namespace {

using Steady = std::chrono::steady_clock;

// How long the answers let in may take at most, and how often the close looks
// whether the application ended meanwhile.
constexpr auto kAnswersFinish = std::chrono::seconds(15);
constexpr auto kEndedLook = std::chrono::milliseconds(100);

// One request being answered, from its start until its answer is given.
class AnswerBeingGiven {
 public:
  explicit AnswerBeingGiven(std::shared_ptr<RequestsServed> served) : served_(std::move(served)) {
    served_->in_flight.update([](std::uint64_t& n) { ++n; });
  }
  ~AnswerBeingGiven() {
    served_->last_answered.store(Steady::now().time_since_epoch().count());
    served_->in_flight.update([](std::uint64_t& n) { --n; });
  }
  AnswerBeingGiven(const AnswerBeingGiven&) = delete;
  AnswerBeingGiven& operator=(const AnswerBeingGiven&) = delete;

 private:
  std::shared_ptr<RequestsServed> served_;
};

// Whether one of the groups has an invite open now. Blocking.
bool any_invite_open(const std::filesystem::path& home, const std::vector<std::string>& groups) {
  for (const auto& group : groups)
    if (grove_open_invite(home, group)) return true;
  return false;
}

}  // namespace

bool InvitesMade::opened(std::string group) {
  std::lock_guard lock(mutex_);
  groups_.insert(std::move(group));
  ++made_;
  return !std::exchange(serving_, true);
}

void InvitesMade::serving_failed() {
  std::lock_guard lock(mutex_);
  serving_ = false;
  groups_.clear();
}

std::pair<std::vector<std::string>, std::uint64_t> InvitesMade::invited() const {
  std::lock_guard lock(mutex_);
  return {std::vector<std::string>(groups_.begin(), groups_.end()), made_};
}

bool InvitesMade::serving_end(std::uint64_t made) {
  std::lock_guard lock(mutex_);
  if (made != made_) return false;
  serving_ = false;
  groups_.clear();
  return true;
}

std::shared_ptr<const net::PeerRouter> routes_counted(std::shared_ptr<const net::PeerRouter> routes,
                                                      std::shared_ptr<RequestsServed> served) {
  auto counted = std::make_shared<net::PeerRouter>();
  counted->add_prefix("*", "/", [routes, served](http::ServerRequest request,
                                                 net::RemotePeer peer) -> Task<http::ServerResponse> {
    AnswerBeingGiven being(served);
    co_return co_await routes->answer(std::move(request), peer);
  });
  return counted;
}

Task<void> invite_serve_while_open(std::filesystem::path home, std::shared_ptr<InvitesMade> invites,
                                   net::ServeTask serving, std::shared_ptr<RequestsServed> served,
                                   net::NetEndpoint endpoint, std::optional<net::Announcement> heard,
                                   std::function<bool()> ended, std::function<void()> stopping) {
  bool leaving = false;  // the application ends: nothing is waited for any more
  for (;;) {
    if ((leaving = ended && ended())) break;
    auto [groups, made] = invites->invited();
    const bool open = co_await run_blocking([&] { return any_invite_open(home, groups); });
    if ((leaving = ended && ended())) break;
    if (open) {
      // The next look in 500 ms, noticing the application's end meanwhile.
      bool slept = true;
      for (const auto next = Steady::now() + kInviteLookEvery; slept && !(ended && ended()) && Steady::now() < next;)
        slept = bool(co_await sleep_for(std::min<Steady::duration>(next - Steady::now(), kEndedLook)));
      if (!slept) {
        leaving = true;
        break;
      }
      continue;
    }
    // An invite made since the look is looked at again at once.
    if (invites->serving_end(made)) break;
  }
  if (stopping) stopping();
  // The responder's goodbye and its thread's end: the blocking pool's work.
  co_await run_blocking([&] { heard.reset(); });
  serving.abort();
  if (leaving) {
    endpoint.close();
    co_return;
  }
  // What follows waits only while the application runs: once it ends, the
  // endpoint closes at once, before the runtime that carries it goes.
  const auto gone = [&] { return ended && ended(); };
  co_await serving.wait();
  // Requests let in before the accept loop stopped get their answers; none of
  // the group's routes takes long.
  for (const auto limit = Steady::now() + kAnswersFinish; !gone() && Steady::now() < limit;) {
    auto finished = co_await with_timeout(served->in_flight.wait_until([](std::uint64_t n) { return n == 0; }),
                                          kEndedLook);
    if (finished) break;
  }
  if (const auto last = served->last_answered.load(); last != 0) {
    const auto leaves = Steady::time_point(Steady::duration(last)) + kAnswerLeaves;
    while (!gone() && Steady::now() < leaves)
      if (!co_await sleep_for(std::min<Steady::duration>(leaves - Steady::now(), kEndedLook))) break;
  }
  endpoint.close();
  if (!gone()) co_await endpoint.quic().closed();
}

}  // namespace tovrin::app::groups
