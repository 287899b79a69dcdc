#include "network/net/mdns_responder.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace tovrin::net {
namespace {

using MdnsRespClock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

// Lifetimes of RFC 6762: records that name a host, and the others.
constexpr std::uint32_t kTtlHost = 120;
constexpr std::uint32_t kTtlOther = 4500;
// A one-shot (legacy) asker gets answers it may keep no longer than this.
constexpr std::uint32_t kTtlLegacy = 10;
// What one browse keeps of what it hears: a hostile network can't grow it further.
constexpr std::size_t kMdnsCacheLimit = 1024;
constexpr int kAnnounceCount = 2;
constexpr auto kAnnounceGap = std::chrono::seconds(1);
constexpr auto kFirstQueryGap = std::chrono::seconds(1);
constexpr auto kLongestQueryGap = std::chrono::seconds(60);
// The longest the thread sleeps without a packet or a wake; each wake checks the stop.
constexpr auto kMdnsLongestSleep = std::chrono::seconds(1);
constexpr auto kAskAgainAfter = std::chrono::seconds(1);
constexpr std::uint16_t kMdnsPort = 5353;

std::string mdns_key(const DnsName& name) {
  std::string out = dns_name_text(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool mdns_printable_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; });
}

DnsName mdns_name_tail(const DnsName& name) { return name.empty() ? name : DnsName(name.begin() + 1, name.end()); }

struct MdnsServiceEntry {
  MdnsServiceRecord record;
  DnsName full;
  int announces_left = kAnnounceCount;
  MdnsRespClock::time_point next_announce{};
};

struct MdnsBrowseEntry {
  DnsName type;
  Watch<MdnsBrowseLog> log;
  MdnsRespClock::time_point next_query{};
  MdnsRespClock::duration gap = kFirstQueryGap;
};

struct MdnsCachedSrv {
  DnsName full;
  DnsSrv srv;
};

// What was sent where: a packet, and its interface (all of them when absent).
struct MdnsOutgoing {
  std::string packet;
  std::optional<int> interface;
  std::optional<UdpAddr> to;  // a unicast answer
};

// Collects records without repeats.
class MdnsRecordSet {
 public:
  void add(DnsRecord r) {
    std::string key = std::to_string(r.type) + "|" + mdns_key(r.name) + "|" + r.raw;
    if (r.type == kDnsA) key += std::string(reinterpret_cast<const char*>(r.a.data()), 4);
    if (r.type == kDnsPtr) key += mdns_key(r.ptr);
    if (seen_.insert(std::move(key)).second) records.push_back(std::move(r));
  }
  std::vector<DnsRecord> records;

 private:
  std::set<std::string> seen_;
};

DnsRecord mdns_ptr_record(const MdnsServiceEntry& s, std::uint32_t ttl) {
  DnsRecord r;
  r.name = s.record.type;
  r.type = kDnsPtr;
  r.ttl = ttl;
  r.ptr = s.full;
  return r;
}
DnsRecord mdns_srv_record(const MdnsServiceEntry& s, std::uint32_t ttl) {
  DnsRecord r;
  r.name = s.full;
  r.type = kDnsSrv;
  r.klass = kDnsClassIn | kDnsCacheFlush;
  r.ttl = ttl;
  r.srv.port = s.record.port;
  r.srv.target = s.record.host;
  return r;
}
DnsRecord mdns_txt_record(const MdnsServiceEntry& s, std::uint32_t ttl) {
  DnsRecord r;
  r.name = s.full;
  r.type = kDnsTxt;
  r.klass = kDnsClassIn | kDnsCacheFlush;
  r.ttl = ttl;
  r.txt = s.record.txt;
  return r;
}
void mdns_add_a_records(MdnsRecordSet& out, const MdnsServiceEntry& s, const std::vector<ip::address_v4>& addrs, std::uint32_t ttl) {
  for (const auto& a : addrs) {
    DnsRecord r;
    r.name = s.record.host;
    r.type = kDnsA;
    r.klass = kDnsClassIn | kDnsCacheFlush;
    r.ttl = ttl;
    r.a = a.to_bytes();
    out.add(std::move(r));
  }
}

// The whole of one service, as an announcement (ttl > 0) or its goodbye (ttl 0).
std::optional<std::string> mdns_service_packet(const MdnsServiceEntry& s, const std::vector<ip::address_v4>& addrs,
                                          bool goodbye) {
  MdnsRecordSet answers;
  answers.add(mdns_ptr_record(s, goodbye ? 0 : kTtlOther));
  answers.add(mdns_srv_record(s, goodbye ? 0 : kTtlHost));
  answers.add(mdns_txt_record(s, goodbye ? 0 : kTtlOther));
  mdns_add_a_records(answers, s, addrs, goodbye ? 0 : kTtlHost);
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  m.answers = std::move(answers.records);
  return dns_message_write(m);
}

std::map<std::string, std::string> mdns_txt_properties(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> out;
  for (const auto& s : strings) {
    const std::size_t eq = s.find('=');
    std::string key = s.substr(0, eq);
    if (key.empty()) continue;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    if (!is_valid_utf8(value)) value.clear();
    out.emplace(std::move(key), std::move(value));  // the first of a repeated key holds
  }
  return out;
}

std::vector<ip::address_v4> mdns_interface_addrs(const std::map<int, std::vector<ip::address_v4>>& ifs, int interface) {
  if (auto it = ifs.find(interface); it != ifs.end()) return it->second;
  std::vector<ip::address_v4> all;
  for (const auto& [_, addrs] : ifs) all.insert(all.end(), addrs.begin(), addrs.end());
  return all;
}

}  // namespace

DnsName MdnsServiceRecord::full_name() const {
  DnsName out = type;
  out.insert(out.begin(), instance);
  return out;
}

Result<MdnsServiceRecord> mdns_service_record(std::string_view type, std::string_view instance,
                                              std::string_view host, std::uint16_t port, const TxtProperties& txt) {
  MdnsServiceRecord r;
  auto t = dns_name_parse(type);
  if (!t || t->size() != 3 || !(*t)[0].starts_with("_") || ((*t)[1] != "_udp" && (*t)[1] != "_tcp") ||
      (*t)[2] != "local")
    return fail("a service type ends in ._tcp.local. or ._udp.local.");
  auto h = dns_name_parse(host);
  if (!h) return fail("the host name isn't a DNS name");
  if (instance.empty() || instance.size() > 63) return fail("an instance name is 1 to 63 bytes");
  r.type = std::move(*t);
  r.instance = std::string(instance);
  r.host = std::move(*h);
  r.port = port;
  for (const auto& [key, value] : txt) {
    if (!mdns_printable_key(key)) return fail("a TXT property's key is printable ASCII without '='");
    if (key.size() + 1 + value.size() > 255)
      return fail("the TXT property " + key + " is longer than 255 bytes with its value");
    r.txt.push_back(key + "=" + value);
  }
  if (!dns_name_parse(dns_name_text(r.full_name())))
    return fail("the service's full name is too long");
  return r;
}

struct MdnsResponder::State {
  std::vector<MdnsServiceEntry> services;
  std::vector<MdnsServiceEntry> goodbyes;  // withdrawn, their goodbye not sent yet
  std::vector<MdnsBrowseEntry> browses;
  std::map<std::string, std::set<std::string>> ptrs;  // type key -> instance keys
  std::map<std::string, MdnsCachedSrv> srvs;              // instance key
  std::map<std::string, std::vector<std::string>> txts;
  std::map<std::string, std::set<ip::address>> addrs;  // host key
  std::map<std::string, MdnsRespClock::time_point> asked;

  void handle_query(const DnsMessage& m, const MdnsHeard& heard, MdnsLink& link, std::vector<MdnsOutgoing>& out);
  void handle_response(const DnsMessage& m, std::vector<MdnsOutgoing>& out);
  void resolve(const std::string& instance, std::vector<DnsQuestion>& ask);
};

void MdnsResponder::State::handle_query(const DnsMessage& m, const MdnsHeard& heard, MdnsLink& link,
                                        std::vector<MdnsOutgoing>& out) {
  if (services.empty()) return;
  const auto addrs_here = mdns_interface_addrs(link.interfaces(), heard.interface);
  // Known answers: the asker holds these already (with at least half their life left).
  std::set<std::string> known;
  for (const auto& r : m.answers)
    if (r.type == kDnsPtr && r.ttl >= kTtlOther / 2) known.insert(mdns_key(r.name) + "|" + mdns_key(r.ptr));
  MdnsRecordSet answers, extra;
  for (const auto& q : m.questions) {
    const bool any = q.type == kDnsAny;
    for (const auto& s : services) {
      if ((q.type == kDnsPtr || any) && dns_name_equal(q.name, s.record.type)) {
        if (known.contains(mdns_key(s.record.type) + "|" + mdns_key(s.full))) continue;
        answers.add(mdns_ptr_record(s, kTtlOther));
        extra.add(mdns_srv_record(s, kTtlHost));
        extra.add(mdns_txt_record(s, kTtlOther));
        mdns_add_a_records(extra, s, addrs_here, kTtlHost);
      }
      if (dns_name_equal(q.name, s.full)) {
        if (q.type == kDnsSrv || any) answers.add(mdns_srv_record(s, kTtlHost));
        if (q.type == kDnsTxt || any) answers.add(mdns_txt_record(s, kTtlOther));
        if (q.type == kDnsSrv || q.type == kDnsTxt || any) mdns_add_a_records(extra, s, addrs_here, kTtlHost);
      }
      if ((q.type == kDnsA || any) && dns_name_equal(q.name, s.record.host)) mdns_add_a_records(answers, s, addrs_here, kTtlHost);
    }
  }
  if (answers.records.empty()) return;
  DnsMessage reply;
  reply.flags = kDnsResponseFlags;
  reply.answers = std::move(answers.records);
  reply.additionals = std::move(extra.records);
  if (heard.from.port() != kMdnsPort) {
    // A one-shot asker: answered alone, with its id and questions, and short lives.
    reply.id = m.id;
    reply.questions = m.questions;
    for (auto* section : {&reply.answers, &reply.additionals})
      for (auto& r : *section) r.ttl = std::min(r.ttl, kTtlLegacy);
    if (auto bytes = dns_message_write(reply)) out.push_back({std::move(*bytes), heard.interface, heard.from});
    return;
  }
  if (auto bytes = dns_message_write(reply)) out.push_back({std::move(*bytes), heard.interface, std::nullopt});
}

void MdnsResponder::State::handle_response(const DnsMessage& m, std::vector<MdnsOutgoing>& out) {
  if (browses.empty()) return;
  std::set<std::string> touched;  // instance keys this packet told something about
  std::set<std::string> hosts_flushed;
  std::set<std::string> hosts_touched;
  auto fits = [](const auto& map, const std::string& key) { return map.size() < kMdnsCacheLimit || map.contains(key); };
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      const std::string key = mdns_key(r.name);
      switch (r.type) {
        case kDnsPtr: {
          const std::string target = mdns_key(r.ptr);
          if (r.ttl == 0) {
            if (auto it = ptrs.find(key); it != ptrs.end()) it->second.erase(target);
          } else if (fits(ptrs, key) && ptrs[key].size() < kMdnsCacheLimit) {
            ptrs[key].insert(target);
            touched.insert(target);
          }
          break;
        }
        case kDnsSrv:
          if (r.ttl == 0) srvs.erase(key);
          else if (fits(srvs, key)) {
            srvs[key] = MdnsCachedSrv{r.name, r.srv};
            touched.insert(key);
          }
          break;
        case kDnsTxt:
          if (r.ttl == 0) txts.erase(key);
          else if (fits(txts, key)) {
            txts[key] = r.txt;
            touched.insert(key);
          }
          break;
        case kDnsA:
        case kDnsAaaa: {
          const ip::address a = r.type == kDnsA ? ip::address(ip::address_v4(r.a)) : ip::address(ip::address_v6(r.aaaa));
          if (r.ttl == 0) {
            if (auto it = addrs.find(key); it != addrs.end()) it->second.erase(a);
            break;
          }
          if (!fits(addrs, key)) break;
          auto& set = addrs[key];
          // A cache-flush record replaces what was known of the host before this packet.
          if ((r.klass & kDnsCacheFlush) && hosts_flushed.insert(key).second) set.clear();
          if (set.size() < 64) set.insert(a);
          hosts_touched.insert(key);
          break;
        }
        default: break;
      }
    }
  }
  // Services whose host's addresses changed go first, the ones this packet names last, so
  // that what the packet says of its own service is what the browse hears last.
  std::set<std::string> via_host;
  for (const auto& [instance, cached] : srvs)
    if (hosts_touched.contains(mdns_key(cached.srv.target)) && !touched.contains(instance)) via_host.insert(instance);
  std::vector<DnsQuestion> ask;
  for (const auto& instance : via_host) resolve(instance, ask);
  for (const auto& instance : touched) resolve(instance, ask);
  if (ask.empty()) return;
  DnsMessage q;
  q.questions = std::move(ask);
  if (auto bytes = dns_message_write(q)) out.push_back({std::move(*bytes), std::nullopt, std::nullopt});
}

// Hands a fully known service to the browses of its type; asks for what is missing.
void MdnsResponder::State::resolve(const std::string& instance, std::vector<DnsQuestion>& ask) {
  auto full = dns_name_parse(instance);
  if (!full) return;
  const DnsName type = mdns_name_tail(*full);
  std::vector<MdnsBrowseEntry*> wanted;
  for (auto& b : browses)
    if (dns_name_equal(b.type, type)) wanted.push_back(&b);
  if (wanted.empty()) return;
  const auto srv = srvs.find(instance);
  const auto txt = txts.find(instance);
  const auto now = MdnsRespClock::now();
  auto ask_once = [&](const DnsName& name, std::uint16_t type_asked) {
    const std::string key = std::to_string(type_asked) + "|" + mdns_key(name);
    auto it = asked.find(key);
    if (it != asked.end() && now - it->second < kAskAgainAfter) return;
    if (asked.size() >= kMdnsCacheLimit) asked.clear();
    asked[key] = now;
    ask.push_back(DnsQuestion{name, type_asked, kDnsClassIn});
  };
  if (srv == srvs.end()) ask_once(*full, kDnsSrv);
  if (txt == txts.end()) ask_once(*full, kDnsTxt);
  if (srv == srvs.end() || txt == txts.end()) return;
  const auto host = addrs.find(mdns_key(srv->second.srv.target));
  if (host == addrs.end() || host->second.empty()) {
    ask_once(srv->second.srv.target, kDnsA);
    return;
  }
  MdnsResolved r;
  r.full_name = dns_name_text(srv->second.full);
  r.host = dns_name_text(srv->second.srv.target);
  r.port = srv->second.srv.port;
  r.txt = mdns_txt_properties(txt->second);
  r.addrs.assign(host->second.begin(), host->second.end());
  for (auto* b : wanted) b->log.update([&](MdnsBrowseLog& log) { log.resolved.push_back(r); });
}

MdnsResponder::MdnsResponder(std::unique_ptr<MdnsLink> link)
    : link_(std::move(link)), state_(std::make_unique<State>()) {}

Result<std::shared_ptr<MdnsResponder>> MdnsResponder::start(MdnsNet& net) {
  auto link = net.open();
  if (!link) return std::unexpected(std::move(link).error());
  std::shared_ptr<MdnsResponder> r(new MdnsResponder(std::move(*link)));
  try {
    r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("starting the responder's thread: ") + e.what());
  }
  return r;
}

MdnsResponder::~MdnsResponder() { shutdown(); }

void MdnsResponder::shutdown() {
  stop_ = true;
  if (link_) link_->wake();
  if (thread_.joinable()) thread_.join();
}

Status MdnsResponder::register_service(MdnsServiceRecord record) {
  if (stop_) return fail("the responder has stopped");
  {
    std::lock_guard lock(mutex_);
    MdnsServiceEntry entry{std::move(record), {}, kAnnounceCount, MdnsRespClock::now()};
    entry.full = entry.record.full_name();
    for (const auto& s : state_->services)
      if (dns_name_equal(s.full, entry.full)) return fail("a service of that name is registered already");
    state_->services.push_back(std::move(entry));
  }
  link_->wake();
  return {};
}

void MdnsResponder::unregister(const std::string& full_name) {
  {
    std::lock_guard lock(mutex_);
    auto name = dns_name_parse(full_name);
    if (!name) return;
    auto& list = state_->services;
    for (auto it = list.begin(); it != list.end();) {
      if (dns_name_equal(it->full, *name)) {
        state_->goodbyes.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  link_->wake();
}

Result<Watch<MdnsBrowseLog>> MdnsResponder::browse(std::string_view type) {
  auto t = dns_name_parse(type);
  if (!t || t->size() != 3 || ((*t)[1] != "_udp" && (*t)[1] != "_tcp") || (*t)[2] != "local")
    return fail("a service type ends in ._tcp.local. or ._udp.local.");
  if (stop_) return fail("the responder has stopped");
  Watch<MdnsBrowseLog> log;
  {
    std::lock_guard lock(mutex_);
    state_->browses.push_back(MdnsBrowseEntry{*t, log, MdnsRespClock::now(), kFirstQueryGap});
  }
  link_->wake();
  return log;
}

void MdnsResponder::stop_browse(std::string_view type) {
  auto t = dns_name_parse(type);
  if (!t) return;
  std::lock_guard lock(mutex_);
  std::erase_if(state_->browses, [&](const MdnsBrowseEntry& b) { return dns_name_equal(b.type, *t); });
}

void MdnsResponder::run() {
  for (;;) {
    std::vector<MdnsOutgoing> out;
    const bool stopping = stop_;
    auto now = MdnsRespClock::now();
    auto next = now + kMdnsLongestSleep;
    {
      std::lock_guard lock(mutex_);
      State& s = *state_;
      const auto ifs = link_->interfaces();
      auto each_interface = [&](const MdnsServiceEntry& e, bool goodbye) {
        for (const auto& [index, addrs] : ifs)
          if (auto bytes = mdns_service_packet(e, addrs, goodbye)) out.push_back({std::move(*bytes), index, std::nullopt});
      };
      for (const auto& e : s.goodbyes) each_interface(e, true);
      s.goodbyes.clear();
      if (stopping) {
        for (const auto& e : s.services) each_interface(e, true);
        s.services.clear();
      }
      for (auto& e : s.services) {
        if (e.announces_left <= 0) continue;
        if (now >= e.next_announce) {
          each_interface(e, false);
          --e.announces_left;
          e.next_announce = now + kAnnounceGap;
        }
        if (e.announces_left > 0) next = std::min(next, e.next_announce);
      }
      if (!stopping) {
        for (auto& b : s.browses) {
          if (now >= b.next_query) {
            DnsMessage q;
            q.questions.push_back(DnsQuestion{b.type, kDnsPtr, kDnsClassIn});
            if (auto bytes = dns_message_write(q)) out.push_back({std::move(*bytes), std::nullopt, std::nullopt});
            b.next_query = now + b.gap;
            b.gap = std::min<MdnsRespClock::duration>(b.gap * 2, kLongestQueryGap);
          }
          next = std::min(next, b.next_query);
        }
      }
    }
    for (const auto& o : out) {
      if (o.to) link_->send_to(o.packet, *o.to, o.interface.value_or(0));
      else link_->send(o.packet, o.interface);
    }
    if (stopping) return;
    now = MdnsRespClock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    std::optional<MdnsHeard> heard = link_->receive(wait);
    if (!heard || stop_) continue;
    auto message = dns_message_read(heard->bytes);
    if (!message) continue;
    std::vector<MdnsOutgoing> replies;
    {
      std::lock_guard lock(mutex_);
      if (message->is_response()) {
        // Answers come from the mDNS port; anything else isn't a responder speaking.
        if (heard->from.port() == kMdnsPort) state_->handle_response(*message, replies);
      } else {
        state_->handle_query(*message, *heard, *link_, replies);
      }
    }
    for (const auto& o : replies) {
      if (o.to) link_->send_to(o.packet, *o.to, o.interface.value_or(0));
      else link_->send(o.packet, o.interface);
    }
  }
}

}  // namespace tovrin::net
