#include "network/net/mdns.hpp"

#include <algorithm>

#include "base/encodings.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/mdns_responder.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::net {
namespace {

using MdnsClock = std::chrono::steady_clock;

std::string mdns_host_name(const NodeId& node) { return "tovrin-" + node_id_hex(node).substr(0, 12) + ".local."; }

// The first `n` characters of UTF-8 text (bytes of broken text count one each).
std::string mdns_first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto b = std::uint8_t(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((std::uint8_t(text[i + k]) & 0xc0) != 0x80) len = 1;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Waits for the log to grow past `seen` entries, at most until `deadline`; false when
// the time ran out first.
Task<bool> mdns_log_wait(const Watch<MdnsBrowseLog>& log, std::uint64_t version, MdnsClock::time_point deadline) {
  const auto left = deadline - MdnsClock::now();
  if (left <= MdnsClock::duration::zero()) co_return false;
  auto changed = co_await with_timeout(log.changed(version), left);
  co_return changed.has_value();
}

}  // namespace

Announcement& Announcement::operator=(Announcement&& other) noexcept {
  if (this != &other) {
    if (responder) responder->shutdown();
    full_name = std::move(other.full_name);
    responder = std::move(other.responder);
  }
  return *this;
}

Announcement::~Announcement() {
  // The responder's shut-down sends the goodbye of every record it still holds.
  if (responder) responder->shutdown();
}

AnnounceFrom announce_from(const NetEndpoint& endpoint) { return AnnounceFrom{endpoint.node_id(), endpoint.local_addrs()}; }

Result<Announcement> mdns_announce(std::string_view service_type, std::string_view instance, const TxtProperties& txt,
                                   const AnnounceFrom& from, MdnsNet& net) {
  auto v4 = std::find_if(from.sockets.begin(), from.sockets.end(), [](const UdpAddr& a) { return a.address().is_v4(); });
  if (v4 == from.sockets.end()) return fail("the peer-to-peer transport has no IPv4 socket to announce");
  auto responder = MdnsResponder::start(net);
  if (!responder) return std::unexpected(std::move(responder).error().context("starting mDNS"));
  auto record = mdns_service_record(service_type, instance, mdns_host_name(from.node), v4->port(), txt);
  if (!record) return std::unexpected(std::move(record).error().context("describing this computer for mDNS"));
  Announcement a;
  a.full_name = dns_name_text(record->full_name());
  a.responder = std::move(*responder);
  if (auto ok = a.responder->register_service(std::move(*record)); !ok)
    return std::unexpected(std::move(ok).error().context("saying where this computer is on the network"));
  return a;
}

Result<Announcement> mdns_announce_host(const AnnounceFrom& from, MdnsNet& net) {
  const std::string hex = node_id_hex(from.node);
  return mdns_announce(kMdnsHostService, "tovrin host " + hex.substr(0, 12), {{"node", hex}}, from, net);
}

std::string group_mdns_instance_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = std::uint8_t(text[i]);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ';
    // One character, of however many bytes, becomes one '-'.
    std::size_t len = mdns_first_chars(text.substr(i), 1).size();
    out += keep ? char(b) : '-';
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

Result<Announcement> mdns_announce_group(std::string_view group, std::string_view machine, const AnnounceFrom& from,
                                         MdnsNet& net) {
  std::string instance = group_mdns_instance_name(std::string(group) + " on " + std::string(machine));
  if (instance.size() > 60) instance.resize(60);  // all ASCII by now
  return mdns_announce(kMdnsGroupService, instance,
                       {{"grove", std::string(group)}, {"machine", mdns_first_chars(machine, 60)}, {"node", node_id_hex(from.node)}},
                       from, net);
}

std::vector<UdpAddr> mdns_peer_from_info(const MdnsResolved& service) {
  std::set<UdpAddr> out;
  for (const auto& a : service.addrs)
    if (a.is_v4()) out.insert(UdpAddr(a, service.port));
  return {out.begin(), out.end()};
}

std::optional<NodeId> mdns_node_read(std::string_view text) {
  auto bytes = hex_decode_array<32>(text);
  if (!bytes || !rings::ed25519_key_valid(*bytes)) return std::nullopt;
  return *bytes;
}

Task<FoundHosts> pairing_browse_hosts(std::set<NodeId> wanted, std::chrono::milliseconds wait, MdnsNet& net) {
  FoundHosts found;
  if (wanted.empty()) co_return found;
  auto responder = MdnsResponder::start(net);
  if (!responder) co_return found;
  // Ending the responder joins its thread: on the blocking pool.
  auto stop = [&responder] { (*responder)->shutdown(); };
  auto log = (*responder)->browse(kMdnsHostService);
  if (!log) {
    co_await run_blocking(stop);
    co_return found;
  }
  const auto deadline = MdnsClock::now() + wait;
  std::size_t read = 0;
  for (;;) {
    const std::uint64_t version = log->version();
    const MdnsBrowseLog now = log->get();
    for (; read < now.resolved.size(); ++read) {
      const MdnsResolved& r = now.resolved[read];
      auto node_text = r.txt.find("node");
      if (node_text == r.txt.end()) continue;
      auto node = mdns_node_read(node_text->second);
      if (!node || !wanted.contains(*node)) continue;
      auto addrs = mdns_peer_from_info(r);
      if (addrs.empty()) continue;
      found[*node].insert(addrs.begin(), addrs.end());
    }
    if (found.size() == wanted.size()) break;
    if (!co_await mdns_log_wait(*log, version, deadline)) break;
  }
  (*responder)->stop_browse(kMdnsHostService);
  co_await run_blocking(stop);
  co_return found;
}

Task<Result<std::vector<NearbyGroup>>> find_groups_nearby(std::chrono::milliseconds wait, MdnsNet& net) {
  auto responder = MdnsResponder::start(net);
  if (!responder) co_return std::unexpected(std::move(responder).error().context("starting mDNS"));
  // Ending the responder joins its thread: on the blocking pool.
  auto stop = [&responder] { (*responder)->shutdown(); };
  auto log = (*responder)->browse(kMdnsGroupService);
  if (!log) {
    co_await run_blocking(stop);
    co_return std::unexpected(std::move(log).error().context("looking for private groups"));
  }
  const auto deadline = MdnsClock::now() + wait;
  std::map<std::pair<std::string, NodeId>, std::pair<std::string, std::set<UdpAddr>>> table;
  std::size_t read = 0;
  for (;;) {
    const std::uint64_t version = log->version();
    const MdnsBrowseLog now = log->get();
    for (; read < now.resolved.size(); ++read) {
      const MdnsResolved& r = now.resolved[read];
      auto node_text = r.txt.find("node");
      auto grove = r.txt.find("grove");
      auto machine = r.txt.find("machine");
      if (node_text == r.txt.end() || grove == r.txt.end() || machine == r.txt.end()) continue;
      auto node = mdns_node_read(node_text->second);
      if (!node) continue;
      auto addrs = mdns_peer_from_info(r);
      if (addrs.empty()) continue;
      auto& entry = table[{grove->second, *node}];
      entry.first = machine->second;  // a newer answer's machine name replaces the older
      entry.second.insert(addrs.begin(), addrs.end());
    }
    // The whole wait is used: there is no knowing how many groups there are.
    if (!co_await mdns_log_wait(*log, version, deadline)) break;
  }
  (*responder)->stop_browse(kMdnsGroupService);
  co_await run_blocking(stop);
  std::vector<NearbyGroup> out;
  for (auto& [key, value] : table)
    out.push_back(NearbyGroup{key.first, std::move(value.first), key.second, std::move(value.second)});
  std::stable_sort(out.begin(), out.end(), [](const NearbyGroup& a, const NearbyGroup& b) {
    if (a.grove != b.grove) return a.grove < b.grove;
    return a.machine < b.machine;
  });
  co_return out;
}

}  // namespace tovrin::net
