#include "cli/app/hosting/group_advertise.hpp"

#include <fmt/format.h>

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
      live.clear();  // each withdrawn as it goes
      last_port = port;
    }
    const std::vector<bool> open = co_await run_blocking([&] {
      std::vector<bool> out;
      for (const auto& g : names) out.push_back(groups::grove_open_invite(home, g).has_value());
      return out;
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      auto it = live.find(name);
      if (it != live.end()) {
        if (!open[i]) live.erase(it);
        continue;
      }
      if (!open[i] || !endpoint) continue;
      auto announced = net::mdns_announce_group(name, settings.computer, net::announce_from(endpoint), mdns);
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
    if (!co_await sleep_for(settings.tick)) co_return;  // cancelled: hosting is ending
  }
}

HostTaskHandle group_advertise_start(Executor ex, std::vector<std::string> groups, net::EndpointSlot slot,
                                     std::filesystem::path home, GroupAdvertiseSettings settings) {
  return host_task_start(std::move(ex),
                         group_advertise_task(std::move(groups), std::move(slot), std::move(home), std::move(settings)));
}

}  // namespace tovrin::app::hosting
