// The private groups screen in the home application: its view with the keys
// (choose a group, send questions there, back to the public network, invite a
// computer and copy its invite, the group served while the invite is open),
// and the refresher that rebuilds the groups from files every 500 ms and, while the
// screen is open, asks the computers again 20 s after the last asking ended.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"
#include "cli/app/groups/group_view.hpp"
#include "cli/app/groups/invite_serving.hpp"
#include "cli/app/home/groups_screen.hpp"
#include "cli/app/home/home_app.hpp"
#include "network/net/endpoint.hpp"

namespace tovrin::app::groups {

/// What the refresher and the screen share.
struct GroupsFeed {
  std::atomic<bool> wanted{false};  // the screen asks for the computers to be asked
  std::atomic<bool> done{false};    // the application ended
  StopSignal stop;                  // requested with `done`: the feed's tasks stop waiting at once
  Watch<std::uint64_t> running{0};  // the feed's tasks (refresher, invites) still running
  /// The invites made here while this application's endpoint serves the groups.
  std::shared_ptr<InvitesMade> invites = std::make_shared<InvitesMade>();
  /// That endpoint while it serves: the computers are asked through it, as a
  /// second one under the same node key would take its place at the relay.
  std::optional<net::NetEndpoint> endpoint() const {
    std::lock_guard lock(mutex);
    return endpoint_;
  }
  void set_endpoint(std::optional<net::NetEndpoint> e) {
    std::lock_guard lock(mutex);
    endpoint_ = std::move(e);
  }

 private:
  mutable std::mutex mutex;
  std::optional<net::NetEndpoint> endpoint_;
};

class GroupsHomeView final : public home::HomeScreenView {
 public:
  GroupsHomeView(std::shared_ptr<GroupsFeed> feed, std::filesystem::path home, std::weak_ptr<home::HomeInbox> inbox,
                 Executor ex);
  void draw(tui::Buffer& buf, home::HomeApp& app, const tui::Theme& theme, std::uint64_t frame) override;
  void key(home::HomeApp& app, const tui::KeyEvent& key) override;
  /// The wheel: one group down or up, whatever the amount.
  void scroll(home::HomeApp& app, int amount) override;
  void opened(home::HomeApp& app) override;
  /// A new version of the groups; `nvidia`: this computer's kind for the guide.
  void take(std::vector<home::GroupView> groups, std::optional<std::string> questions_group, bool nvidia);
  /// The foot line's notice.
  void set_notice(std::optional<std::string> notice) { screen_.notice = std::move(notice); }
  /// The invite task's one message: its sentence, and the link when it made one.
  void invite_made(std::string group, std::string sentence, std::optional<std::string> link);

 private:
  std::shared_ptr<GroupsFeed> feed_;
  std::filesystem::path home_;
  std::weak_ptr<home::HomeInbox> inbox_;
  Executor ex_;
  bool nvidia_ = false;
  bool loaded_ = false;  // until the first groups come, only the page
  home::GroupsScreenView screen_;
  std::vector<home::GroupView> groups_;
};

/// The refresher's clock, its sleep and its asking of the computers, given so
/// tests can move time.
struct GroupsRefreshHooks {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<Task<Status>(std::chrono::steady_clock::duration)> sleep = [](auto d) { return sleep_for(d); };
  /// Asks the computers about the groups of `view`; none: over the network,
  /// through `through` when this application's endpoint serves.
  std::function<Task<Result<GroveView>>(GroveView view, std::filesystem::path home,
                                        std::optional<net::NetEndpoint> through)>
      ask;
};

/// Rebuilds the groups from files every 500 ms and hands each version to the
/// screen's inbox; while the screen wants it, asks the computers again once
/// 20 s have passed since the last asking ended. Ends when the feed is done or
/// nobody receives any more.
Task<void> groups_view_refresher(std::filesystem::path home, std::weak_ptr<home::HomeInbox> inbox,
                                 std::shared_ptr<GroupsFeed> feed, bool nvidia, GroupsRefreshHooks hooks = {});

/// Puts the groups screen into the launch with the groups as the files have them
/// now (read off this thread) and starts its refresher on `ex`;
/// `groups_home_detach` when the application ends.
Task<std::shared_ptr<GroupsFeed>> groups_home_attach(home::HomeLaunch& launch, std::filesystem::path home, Executor ex);
/// The application ended: the feed's tasks are told to stop and are waited
/// for (at most 5 s), so none is left running on the runtime as it goes.
Task<void> groups_home_detach(std::shared_ptr<GroupsFeed> feed);

}  // namespace tovrin::app::groups
