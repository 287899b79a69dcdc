// The mDNS responder: one thread of its own on one link, answering questions about the
// services registered with it, announcing and withdrawing them, and resolving the
// services of the types it browses.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "network/net/mdns.hpp"
#include "network/net/mdns_wire.hpp"

namespace tovrin::net {

/// A service to announce. Its addresses are those of the interface an answer goes out on.
struct MdnsServiceRecord {
  DnsName type;        // "_tovrin-host", "_udp", "local"
  std::string instance;
  DnsName host;        // "tovrin-0123456789ab", "local"
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings
  DnsName full_name() const;
};

/// Builds the record; refuses a type that isn't "<x>._tcp.local." or "<x>._udp.local.",
/// an instance name that is empty or longer than 63 bytes, and a TXT property whose key
/// is empty, not printable ASCII or holds '=', or that with its value passes 255 bytes.
Result<MdnsServiceRecord> mdns_service_record(std::string_view type, std::string_view instance,
                                              std::string_view host, std::uint16_t port, const TxtProperties& txt);

/// What a browse has resolved so far, in the order heard.
struct MdnsBrowseLog {
  std::vector<MdnsResolved> resolved;
};

class MdnsResponder {
 public:
  /// Opens a link on `net` and starts the responder's thread.
  static Result<std::shared_ptr<MdnsResponder>> start(MdnsNet& net);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  /// Registers the record and announces it (twice, a second apart). Refuses a second
  /// record of the same full name.
  Status register_service(MdnsServiceRecord record);
  /// Withdraws a record: its goodbye goes out and questions about it go unanswered.
  void unregister(const std::string& full_name);
  /// Starts browsing `type` ("<x>._udp.local."); resolved services are appended to the
  /// log as they are heard.
  Result<Watch<MdnsBrowseLog>> browse(std::string_view type);
  void stop_browse(std::string_view type);
  /// Sends the goodbyes of every record still registered and ends the thread. Idempotent.
  void shutdown();

  struct State;

 private:
  explicit MdnsResponder(std::unique_ptr<MdnsLink> link);
  void run();

  std::unique_ptr<MdnsLink> link_;
  std::unique_ptr<State> state_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tovrin::net
