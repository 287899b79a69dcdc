// Local-network discovery: the DNS reader against hostile packets, announcing and
// browsing on an in-process bus, and one announcement heard through the real sockets.
#include "network/net/mdns.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <thread>

#include "network/net/mdns_fake_bus.hpp"
#include "network/net/mdns_responder.hpp"
#include "network/net/mdns_wire.hpp"

namespace tovrin::net {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

NodeId mdns_test_node(std::uint8_t seed) {
  SecretKey s{};
  s.fill(seed);
  return node_id_of(s);
}

std::string node_hex_upper(const NodeId& n) {
  std::string h = node_id_hex(n);
  for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

AnnounceFrom mdns_from(const NodeId& node, std::uint16_t port = 4433) {
  return AnnounceFrom{node, {UdpAddr(ip::address_v4::any(), port), UdpAddr(ip::address_v6::any(), port + 1)}};
}

template <class T>
T mdns_run(Task<T> task) {
  auto rt = std::move(*Runtime::create({2, 2}));
  auto wrapped = [](Task<T> t) -> Task<Result<T>> { co_return co_await std::move(t); };
  auto r = rt->block_on(wrapped(std::move(task)));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// A responder's whole answer about one service, as any computer on the network may send it.
std::string answer_packet(const std::string& instance, const std::string& type, const std::string& host,
                          std::uint16_t port, std::vector<std::string> txt, std::vector<ip::address> addrs) {
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  DnsName full = *dns_name_parse(type);
  full.insert(full.begin(), instance);
  DnsRecord ptr;
  ptr.name = *dns_name_parse(type);
  ptr.type = kDnsPtr;
  ptr.ttl = 4500;
  ptr.ptr = full;
  DnsRecord srv;
  srv.name = full;
  srv.type = kDnsSrv;
  srv.ttl = 120;
  srv.srv.port = port;
  srv.srv.target = *dns_name_parse(host);
  DnsRecord t;
  t.name = full;
  t.type = kDnsTxt;
  t.ttl = 4500;
  t.txt = std::move(txt);
  m.answers = {ptr, srv, t};
  for (const auto& a : addrs) {
    DnsRecord r;
    r.name = srv.srv.target;
    r.ttl = 120;
    if (a.is_v4()) {
      r.type = kDnsA;
      r.a = a.to_v4().to_bytes();
    } else {
      r.type = kDnsAaaa;
      r.aaaa = a.to_v6().to_bytes();
    }
    m.additionals.push_back(r);
  }
  return *dns_message_write(m);
}

// Puts `packets` on the bus a little after a browse started, until `stop`.
std::thread answer_soon(MdnsFakeBus& bus, std::vector<std::string> packets) {
  return std::thread([&bus, packets = std::move(packets)] {
    // Once the browse listens: its responder's link is on the bus.
    for (int i = 0; i < 500 && bus.open_links() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    for (const auto& p : packets) bus.inject(p, UdpAddr(ip::make_address_v4("10.9.9.9"), 5353));
  });
}

TEST(DnsWire, AMessageReadsBackAsWritten) {
  DnsMessage m;
  m.id = 7;
  m.flags = kDnsResponseFlags;
  m.questions.push_back({*dns_name_parse("_tovrin-host._udp.local."), kDnsPtr, kDnsClassIn | kDnsUnicastAnswer});
  DnsRecord srv;
  srv.name = *dns_name_parse("tovrin host 0123456789ab._tovrin-host._udp.local.");
  srv.type = kDnsSrv;
  srv.klass = kDnsClassIn | kDnsCacheFlush;
  srv.ttl = 120;
  srv.srv = {0, 0, 4433, *dns_name_parse("tovrin-0123456789ab.local.")};
  DnsRecord txt;
  txt.name = srv.name;
  txt.type = kDnsTxt;
  txt.txt = {"node=ab", "flag", ""};
  m.answers = {srv, txt};
  auto bytes = dns_message_write(m);
  ASSERT_TRUE(bytes);
  auto back = dns_message_read(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].klass, kDnsClassIn | kDnsUnicastAnswer);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(dns_name_text(back->answers[0].name), "tovrin host 0123456789ab._tovrin-host._udp.local.");
  EXPECT_EQ(back->answers[0].srv.port, 4433);
  EXPECT_EQ(dns_name_text(back->answers[0].srv.target), "tovrin-0123456789ab.local.");
  EXPECT_EQ(back->answers[1].txt, (std::vector<std::string>{"node=ab", "flag", ""}));
  EXPECT_TRUE(dns_name_equal(*dns_name_parse("A.Local."), *dns_name_parse("a.local")));
}

TEST(DnsWire, HostilePacketsAreRefusedAndCompressionIsFollowedOnlyBackwards) {
  const std::string head_1q = std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  const std::string head_1a = std::string("\0\0\x84\0\0\0\0\1\0\0\0\0", 12);
  // A name made of a label and a pointer back to it; then one that points to itself.
  std::string back_ok = head_1q + std::string("\5local\0\0\x0c\0\1", 11) + std::string("\xc0\x0c\0\x0c\0\1", 6);
  back_ok[5] = 2;
  auto ok = dns_message_read(back_ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dns_name_text(ok->questions[1].name), "local.");
  // A record's data holding a chain of pointers, each to the one before, the first to the
  // record's own name; a second record named by a pointer to the chain's last link.
  auto chain_of = [](int links) {
    std::string p = std::string("\0\0\x84\0\0\0\0\1\0\0\0\1", 12) + std::string("\1a\0\0\x63\0\1\0\0\0\x78", 11);
    p += char(0);
    p += char(2 * links);
    std::size_t last = 12;
    for (int i = 0; i < links; ++i) {
      const std::size_t here = p.size();
      p += char(0xc0 | (last >> 8));
      p += char(last & 0xff);
      last = here;
    }
    p += char(0xc0 | (last >> 8));
    p += char(last & 0xff);
    return p + std::string("\0\x63\0\1\0\0\0\x78\0\0", 10);
  };
  auto within = dns_message_read(chain_of(20));
  ASSERT_TRUE(within);
  ASSERT_EQ(within->additionals.size(), 1u);
  EXPECT_EQ(dns_name_text(within->additionals[0].name), "a.");
  const std::string chain = chain_of(40);
  struct Case {
    const char* what;
    std::string packet;
  };
  std::vector<Case> cases = {
      {"pointer to itself", head_1q + std::string("\xc0\x0c\0\x0c\0\1", 6)},
      {"pointer forwards", head_1q + std::string("\xc0\x10\0\x0c\0\1\1a\0", 9)},
      {"forty jumps", chain},
      {"label runs past the end", head_1q + std::string("\x3f" "abc", 4)},
      {"reserved label kind", head_1q + std::string("\x80\0\0\x0c\0\1", 6)},
      {"name longer than 255", head_1q + [] {
         std::string n;
         for (int i = 0; i < 5; ++i) n += char(60) + std::string(60, 'x');
         return n + std::string("\0\0\x0c\0\1", 5);
       }()},
      {"a question count the packet can't hold", std::string("\0\0\0\0\xff\xff\0\0\0\0\0\0", 12)},
      {"a record longer than the packet",
       head_1a + std::string("\1a\0\0\1\0\1\0\0\0\x78\0\x10\1\2\3\4", 17)},
      {"an A record of 5 bytes", head_1a + std::string("\1a\0\0\1\0\1\0\0\0\x78\0\5\1\2\3\4\5", 18)},
      {"a TXT string past its record",
       head_1a + std::string("\1a\0\0\x10\0\1\0\0\0\x78\0\3\5ab", 16)},
      {"an SRV target past its record",
       head_1a + std::string("\1a\0\0\x21\0\1\0\0\0\x78\0\7\0\0\0\0\0\1\3abc\0", 24)},
      {"a header cut short", std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns_message_read(c.packet)) << c.what;
}

TEST(DnsWire, WritingRefusesWhatTheWireCantCarry) {
  EXPECT_FALSE(dns_name_parse(std::string(64, 'a') + ".local."));
  EXPECT_FALSE(dns_name_parse("a..local."));
  DnsMessage m;
  DnsRecord t;
  t.name = *dns_name_parse("x.local.");
  t.type = kDnsTxt;
  t.txt = {std::string(256, 'v')};
  m.answers = {t};
  EXPECT_FALSE(dns_message_write(m));
}

TEST(MdnsRecord, TheRecordBuilderKeepsTheTxtRules) {
  struct Case {
    TxtProperties txt;
    bool ok;
  };
  std::vector<Case> cases = {
      {{{"node", std::string(64, 'a')}}, true},
      {{{"grove", std::string(249, 'g')}}, true},  // 5 + 1 + 249 = 255
      {{{"grove", std::string(250, 'g')}}, false},
      {{{"a=b", "c"}}, false},
      {{{"", "c"}}, false},
      {{{"k\x01", "c"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mdns_service_record("_tovrin-grove._udp.local.", "x", "h.local.", 1, c.txt).has_value(), c.ok)
        << c.txt[0].first << " " << c.txt[0].second.size();
  EXPECT_FALSE(mdns_service_record("_tovrin-grove._sctp.local.", "x", "h.local.", 1, {}));
}

TEST(MdnsAnnounce, AnnouncingNeedsAnIpv4SocketAndNamesTheHostByItsNodeId) {
  MdnsFakeBus bus;
  MdnsNet& net = bus.computer({"10.0.0.1"});
  AnnounceFrom v6_only{mdns_test_node(1), {UdpAddr(ip::address_v6::any(), 4000)}};
  auto refused = mdns_announce_host(v6_only, net);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the peer-to-peer transport has no IPv4 socket to announce");
  EXPECT_EQ(bus.open_links(), 0u);

  NodeId node{};
  const std::uint8_t start[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  std::copy(std::begin(start), std::end(start), node.begin());
  auto a = mdns_announce_host(mdns_from(node, 4433), net);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->full_name, "tovrin host 0123456789ab._tovrin-host._udp.local.");
  auto listener = MdnsResponder::start(bus.computer({"10.0.0.2"}));
  ASSERT_TRUE(listener);
  auto log = (*listener)->browse(kMdnsHostService);
  ASSERT_TRUE(log);
  auto heard = mdns_run([](Watch<MdnsBrowseLog> l) -> Task<MdnsBrowseLog> {
    auto got = co_await with_timeout(l.wait_until([](const MdnsBrowseLog& x) { return !x.resolved.empty(); }), 10s);
    co_return got.value_or(MdnsBrowseLog{});
  }(*log));
  ASSERT_FALSE(heard.resolved.empty());
  const MdnsResolved& r = heard.resolved.front();
  EXPECT_EQ(r.host, "tovrin-0123456789ab.local.");
  EXPECT_EQ(r.port, 4433);
  EXPECT_EQ(r.txt, (std::map<std::string, std::string>{{"node", node_id_hex(node)}}));
  EXPECT_EQ(mdns_peer_from_info(r), std::vector<UdpAddr>{UdpAddr(ip::make_address_v4("10.0.0.1"), 4433)});

  auto broken = mdns_announce_host(mdns_from(node), bus.computer({"10.0.0.3"}, true));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "starting mDNS: binding UDP port 5353: Address already in use");
}

TEST(MdnsAnnounce, GroupRecordsMakeTheirInstanceNameSafeAndShort) {
  struct Case {
    std::string group, machine, instance;
  };
  std::vector<Case> cases = {
      {"Anna's lab", "büro-pc", "Anna-s lab on b-ro-pc"},
      {"family", "den's laptop", "family on den-s laptop"},
      {std::string(40, 'g'), std::string(40, 'm'), std::string(40, 'g') + " on " + std::string(16, 'm')},
  };
  MdnsFakeBus bus;
  MdnsNet& net = bus.computer({"10.0.0.1"});
  for (const auto& c : cases) {
    auto a = mdns_announce_group(c.group, c.machine, mdns_from(mdns_test_node(2)), net);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->full_name, c.instance + "._tovrin-grove._udp.local.");
  }
  // The group's name whole in its property; the machine's cut to 60 characters.
  const std::string long_group(50, 'g');
  const std::string long_machine = std::string(59, 'm') + "ü" + "zzzz";
  auto a = mdns_announce_group(long_group, long_machine, mdns_from(mdns_test_node(3)), net);
  ASSERT_TRUE(a);
  auto found = mdns_run(find_groups_nearby(1500ms, bus.computer({"10.0.0.2"})));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].grove, long_group);
  EXPECT_EQ((*found)[0].machine, std::string(59, 'm') + "ü");
  auto too_long = mdns_announce_group(std::string(250, 'g'), "desk", mdns_from(mdns_test_node(3)), net);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().text().starts_with("describing this computer for mDNS: ")) << too_long.error().text();
}

TEST(MdnsAnnounce, DroppingAnAnnouncementSaysGoodbye) {
  MdnsFakeBus bus;
  auto a = mdns_announce_host(mdns_from(mdns_test_node(4)), bus.computer({"10.0.0.1"}));
  ASSERT_TRUE(a);
  auto sniffer = bus.computer({"10.0.0.9"}).open();
  ASSERT_TRUE(sniffer);
  { Announcement gone = std::move(*a); }
  EXPECT_EQ(bus.open_links(), 1u);  // the sniffer's only
  bool goodbye = false;
  while (auto heard = (*sniffer)->receive(2000ms)) {
    auto m = dns_message_read(heard->bytes);
    if (m && m->is_response() && !m->answers.empty() &&
        std::all_of(m->answers.begin(), m->answers.end(), [](const DnsRecord& r) { return r.ttl == 0; }))
      goodbye = true;
  }
  EXPECT_TRUE(goodbye);
}

TEST(MdnsBrowse, HostsAreFoundByNodeIdAndOnlyWhenTheirAnswerHoldsUp) {
  const NodeId wanted = mdns_test_node(5), other = mdns_test_node(6), upper = mdns_test_node(7);
  const auto v4 = [](const char* a) { return ip::address(ip::make_address_v4(a)); };
  const std::string type(kMdnsHostService);
  MdnsFakeBus bus;
  std::vector<std::string> packets = {
      answer_packet("h1", type, "h1.local.", 5000, {"node=" + node_id_hex(wanted).substr(1)}, {v4("10.1.0.1")}),
      answer_packet("h2", type, "h2.local.", 5000, {"node=" + node_id_hex(other)}, {v4("10.1.0.2")}),
      answer_packet("h4", type, "h4.local.", 5002, {"node=" + node_id_hex(wanted)}, {ip::make_address("fe80::2")}),
      answer_packet("h5", type, "h5.local.", 5003, {"node=" + node_id_hex(wanted)}, {v4("10.1.0.5")}),
      answer_packet("h6", type, "h6.local.", 5004, {"node=" + node_id_hex(wanted)}, {v4("10.1.0.6"), v4("10.1.0.4")}),
      std::string("\0\0\x84\0\0\0\0\1\0\0\0\0\xc0\x0c", 14),
      // The last wanted computer last: the browse ends once it is heard.
      answer_packet("h3", type, "h3.local.", 5001, {"node=" + node_hex_upper(upper)},
                    {v4("10.1.0.3"), ip::make_address("fe80::1")}),
  };
  std::thread answers = answer_soon(bus, packets);
  const auto started = std::chrono::steady_clock::now();
  FoundHosts found = mdns_run(pairing_browse_hosts({wanted, upper}, 3000ms, bus.computer({"10.0.0.2"})));
  const auto took = std::chrono::steady_clock::now() - started;
  answers.join();
  FoundHosts expected = {
      {wanted,
       {UdpAddr(ip::make_address_v4("10.1.0.4"), 5004), UdpAddr(ip::make_address_v4("10.1.0.5"), 5003),
        UdpAddr(ip::make_address_v4("10.1.0.6"), 5004)}},
      {upper, {UdpAddr(ip::make_address_v4("10.1.0.3"), 5001)}},
  };
  EXPECT_EQ(found, expected);
  // Both wanted computers answered early: the browse ended without using its 3 s.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(bus.open_links(), 0u);
}

TEST(MdnsBrowse, NothingWantedOrNoResponderFindsNothingAtOnce) {
  MdnsFakeBus bus;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(mdns_run(pairing_browse_hosts({}, 3000ms, bus.computer({"10.0.0.1"}))).empty());
  EXPECT_TRUE(mdns_run(pairing_browse_hosts({mdns_test_node(8)}, 3000ms, bus.computer({"10.0.0.1"}, true))).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  auto refused = mdns_run(find_groups_nearby(1000ms, bus.computer({"10.0.0.1"}, true)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "starting mDNS: binding UDP port 5353: Address already in use");
}

TEST(MdnsBrowse, GroupsNearbyAreListedByGroupThenMachineAsBytesAndOncePerComputer) {
  const NodeId desk = mdns_test_node(10), attic = mdns_test_node(11), upper = mdns_test_node(12),
               renamed = mdns_test_node(13);
  const auto v4 = [](const char* a) { return ip::address(ip::make_address_v4(a)); };
  const std::string type(kMdnsGroupService);
  auto group = [&](const char* inst, const char* host, const std::string& g, const std::string& m, const NodeId& n,
                   const char* addr) {
    return answer_packet(inst, type, host, 6000, {"grove=" + g, "machine=" + m, "node=" + node_id_hex(n)}, {v4(addr)});
  };
  MdnsFakeBus bus;
  std::vector<std::string> packets = {
      group("home on desk", "d.local.", "home", "desk", desk, "10.2.0.1"),
      group("home on attic", "a.local.", "home", "attic", attic, "10.2.0.2"),
      group("Home on up", "u.local.", "Home", "up", upper, "10.2.0.3"),
      group("lab on old", "r.local.", "lab", "old", renamed, "10.2.0.4"),
      group("lab on new", "r.local.", "lab", "new", renamed, "10.2.0.4"),
      answer_packet("no machine", type, "x.local.", 6000, {"grove=lab", "node=" + node_id_hex(desk)}, {v4("10.2.0.9")}),
      answer_packet("short node", type, "y.local.", 6000,
                    {"grove=lab", "machine=y", "node=" + node_id_hex(desk).substr(1)}, {v4("10.2.0.9")}),
      answer_packet("no address", type, "z.local.", 6000,
                    {"grove=lab", "machine=z", "node=" + node_id_hex(attic)}, {}),
  };
  std::thread answers = answer_soon(bus, packets);
  const auto started = std::chrono::steady_clock::now();
  auto found = mdns_run(find_groups_nearby(1500ms, bus.computer({"10.0.0.2"})));
  answers.join();
  // A look for groups always takes its whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(found);
  std::vector<std::string> listed;
  for (const auto& g : *found) listed.push_back(g.grove + " on " + g.machine);
  EXPECT_EQ(listed, (std::vector<std::string>{"Home on up", "home on attic", "home on desk", "lab on new"}));
  EXPECT_EQ((*found)[1].node, attic);
  EXPECT_EQ((*found)[1].addrs, (std::set<UdpAddr>{UdpAddr(ip::make_address_v4("10.2.0.2"), 6000)}));
}

// A network of the test's own for the real sockets: a namespace holding loopback
// and one pair of linked interfaces that take multicast, so the announcement is heard by
// looping back and never goes out on the machine's own network. Goes back to the
// machine's namespace when it ends (the namespace is the calling thread's).
class OwnMulticastNetwork {
 public:
  OwnMulticastNetwork() {
    outside_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outside_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    ready_ = std::system("ip link set lo up && ip link add tvmdns0 type veth peer name tvmdns1"
                         " && ip addr add 10.213.0.1/24 dev tvmdns0 && ip link set tvmdns1 up"
                         " && ip link set tvmdns0 up") == 0;
  }
  ~OwnMulticastNetwork() {
    if (entered_) (void)::setns(outside_, CLONE_NEWNET);
    if (outside_ >= 0) ::close(outside_);
  }
  bool ready() const { return ready_; }

 private:
  int outside_ = -1;
  bool entered_ = false;
  bool ready_ = false;
};

TEST(MdnsBrowse, AnAnnouncementIsHeardThroughTheRealSockets) {
  OwnMulticastNetwork own;
  if (!own.ready()) GTEST_SKIP() << "no network namespace with a multicast interface can be made here";
  MdnsNet& net = mdns_system_net();
  auto probe = net.open();
  if (!probe) GTEST_SKIP() << "no mDNS socket here: " << probe.error().text();
  if ((*probe)->interfaces().empty()) GTEST_SKIP() << "no interface takes multicast here";
  probe->reset();
  const NodeId node = mdns_test_node(20);
  auto a = mdns_announce_host(mdns_from(node, 47001), net);
  ASSERT_TRUE(a) << a.error().text();
  FoundHosts found = mdns_run(pairing_browse_hosts({node}, 5000ms, net));
  ASSERT_EQ(found.size(), 1u);
  for (const auto& addr : found.begin()->second) EXPECT_EQ(addr.port(), 47001);
}

}  // namespace
}  // namespace tovrin::net
