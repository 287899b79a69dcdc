#include "cli/app/hosting/group_advertise.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <map>
#include <optional>

#include "base/text.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/hosting/engine_launch.hpp"

namespace tovrin::app::hosting {
namespace {

std::optional<std::uint16_t> advertised_port(const net::NetEndpoint& endpoint) {
  if (!endpoint) return std::nullopt;
  for (const auto& a : endpoint.local_addrs())
    if (a.address().is_v4()) return a.port();
  return std::nullopt;
}

// Withdrawing an announcement ends its responder, which joins the responder's
// thread: done on the blocking pool, not on the loop's threads.
Task<void> announcements_withdraw(std::vector<net::Announcement> gone) {
  if (gone.empty()) co_return;
  co_await run_blocking([&gone] { gone.clear(); });
}

}  // namespace

Task<void> group_advertise_task(std::vector<std::string> names, net::EndpointSlot slot, std::filesystem::path home,
                                GroupAdvertiseSettings settings) {
  net::MdnsNet& mdns = settings.mdns ? *settings.mdns : net::mdns_system_net();
  std::map<std::string, net::Announcement> live;
  std::optional<std::uint16_t> last_port;
  for (;;) {
    const net::NetEndpoint endpoint = slot.get();
    const auto port = advertised_port(endpoint);
    if (port != last_port) {
      std::vector<net::Announcement> gone;
      for (auto& [name, a] : live) gone.push_back(std::move(a));
      live.clear();
      co_await announcements_withdraw(std::move(gone));
      last_port = port;
    }
    const std::vector<bool> open = co_await run_blocking([&] {
      std::vector<bool> out;
      for (const auto& g : names) out.push_back(groups::grove_open_invite(home, g).has_value());
      return out;
    });
    std::vector<net::Announcement> closed;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      auto it = live.find(name);
      if (it != live.end()) {
        if (!open[i]) {
          closed.push_back(std::move(it->second));
          live.erase(it);
        }
        continue;
      }
      if (!open[i] || !endpoint) continue;
      // Starting a responder, and dropping one whose record couldn't be given
      // (which joins its thread), are the blocking pool's work.
      const net::AnnounceFrom from = net::announce_from(endpoint);
      auto announced =
          co_await run_blocking([&] { return net::mdns_announce_group(name, settings.computer, from, mdns); });
      if (announced) {
        live.emplace(name, std::move(*announced));
        if (settings.print)
          settings.print(fmt::format("{} (o_o)  private group {} is open for pairing on this network\n",
                                     host_log_stamp(), name),
                         false);
      } else if (settings.print) {
        settings.print(fmt::format("  private group {}: couldn't say it on the network: {}\n", name,
                                   outside_line(announced.error().text())),
                       true);
      }
    }
    co_await announcements_withdraw(std::move(closed));
    if (!co_await sleep_for(settings.tick)) break;  // cancelled: hosting is ending
  }
  // The withdrawal runs to its end though the task is being cancelled.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::vector<net::Announcement> gone;
  for (auto& [name, a] : live) gone.push_back(std::move(a));
  live.clear();
  co_await announcements_withdraw(std::move(gone));
}

HostTaskHandle group_advertise_start(Executor ex, std::vector<std::string> groups, net::EndpointSlot slot,
                                     std::filesystem::path home, GroupAdvertiseSettings settings) {
  return host_task_start(std::move(ex),
                         group_advertise_task(std::move(groups), std::move(slot), std::move(home), std::move(settings)));
}

}  // namespace tovrin::app::hosting
