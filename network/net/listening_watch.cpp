// The listening watch's lines and files.
#include "network/net/listening_watch.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::net {

namespace {

std::string port_part(std::optional<std::uint16_t> port) {
  return port ? " on port " + std::to_string(*port) : std::string();
}

std::uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : std::uint64_t(ms.count());
}

}  // namespace

std::string keeper_notice_line(const KeeperEvent& e) {
  using K = KeeperEvent::Kind;
  // The failure texts come from the transport and the system: one clean line each.
  switch (e.kind) {
    case K::CheckFailed:
      return std::string(e.after_change ? "(-_-)  the network changed, and this computer didn't answer its own check ("
                                        : "(-_-)  this computer didn't answer its own check (") +
             outside_line(e.message) + "); looking at the network again";
    case K::AnsweringAgain:
      return "(o_o)  the network changed: answering again" + port_part(e.port);
    case K::StoppedServing:
      return "(-_-)  this computer stopped taking connections; listening again";
    case K::ListeningAgain:
      return "(o_o)  the network changed: listening again" + port_part(e.port) + (e.new_port ? ", a new one" : "");
    case K::ListenFailed: {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.retry_in).count();
      return "(x_x)  couldn't listen again (" + outside_line(e.message) + "); trying again in " +
             std::to_string(secs < 1 ? 1 : secs) + " s";
    }
  }
  return {};
}

std::string time_stamp(std::uint64_t now_ms) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%llu.%03llu]", static_cast<unsigned long long>(now_ms / 1000),
                static_cast<unsigned long long>(now_ms % 1000));
  return stamp;
}

std::string stamped_line(std::string_view line, std::uint64_t now_ms) {
  return time_stamp(now_ms) + " " + std::string(line) + "\n";
}

Status write_endpoint_json(const std::filesystem::path& home, const NetEndpoint& endpoint) {
  return files::write_file_atomic(home / "endpoint.json", net_endpoint_addr_json(endpoint));
}

std::optional<Announcement> announce_host_on_lan(const NetEndpoint& endpoint,
                                                 const std::function<void(const std::string&, bool)>& print,
                                                 MdnsNet& net) {
  auto announced = mdns_announce_host(announce_from(endpoint), net);
  if (announced) return std::move(*announced);
  if (print)
    print(stamped_line("(-_-)  your private groups' computers may not find this one: " +
                           outside_line(announced.error().text()),
                       wall_ms()),
          false);
  return std::nullopt;
}

Task<void> listening_watch(std::shared_ptr<KeeperEvents> events, EndpointSlot slot,
                           std::vector<std::filesystem::path> folders, ListeningWatchHooks hooks) {
  using K = KeeperEvent::Kind;
  MdnsNet& mdns = hooks.mdns ? *hooks.mdns : mdns_system_net();
  // Dropped when the watch ends (hosting ending), which withdraws it. Making an
  // announcement starts its responder's thread and dropping one joins it (a failed
  // one's too): both on the blocking pool, never on the loop's threads.
  std::optional<Announcement> announced;
  const auto announce_again = [&](NetEndpoint ep) {
    return run_blocking([&announced, &hooks, &mdns, ep = std::move(ep)] {
      announced.reset();
      announced = announce_host_on_lan(ep, hooks.print, mdns);
    });
  };
  if (hooks.announce_host) co_await announce_again(slot.get());
  for (;;) {
    auto e = co_await events->next();
    if (!e) break;  // the keeper ended, or the watch was cancelled: hosting is ending
    if (e->kind == K::ListeningAgain) {
      NetEndpoint ep = slot.get();
      // A failed write leaves the old file until the next time.
      co_await run_blocking([&] {
        for (const auto& folder : folders) (void)write_endpoint_json(folder, ep);
      });
      if (hooks.announce_host) co_await announce_again(ep);
    }
    if (hooks.print) hooks.print(stamped_line(keeper_notice_line(*e), wall_ms()), e->kind == K::ListenFailed);
    // The hook writes the host's journal (a file append, at times a whole rewrite):
    // it runs off the async threads, as every other journal line does.
    if (hooks.network_event && (e->kind == K::AnsweringAgain || e->kind == K::ListeningAgain)) {
      const std::uint64_t at_ms = wall_ms();
      co_await run_blocking([&] { hooks.network_event(e->port, e->kind == K::ListeningAgain, at_ms); });
    }
  }
  // The withdrawal runs to its end though the watch is being cancelled.
  if (!announced) co_return;
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await run_blocking([&announced] { announced.reset(); });
}

}  // namespace tovrin::net
