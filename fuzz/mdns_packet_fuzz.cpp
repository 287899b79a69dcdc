// Fuzzes the reading of mDNS packets, which anyone on the local network may send:
// whatever reads must write back and read again to the same records.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.hpp"
#include "network/net/mdns_wire.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  using namespace tovrin::net;
  DnsMessage m;
  m.flags = kDnsResponseFlags;
  DnsRecord ptr;
  ptr.name = *dns_name_parse("_tovrin-grove._udp.local.");
  ptr.type = kDnsPtr;
  ptr.ttl = 4500;
  ptr.ptr = *dns_name_parse("home on desk._tovrin-grove._udp.local.");
  DnsRecord srv;
  srv.name = ptr.ptr;
  srv.type = kDnsSrv;
  srv.klass = kDnsClassIn | kDnsCacheFlush;
  srv.ttl = 120;
  srv.srv = {0, 0, 4433, *dns_name_parse("tovrin-0123456789ab.local.")};
  DnsRecord txt;
  txt.name = srv.name;
  txt.type = kDnsTxt;
  txt.txt = {"grove=home", "machine=desk", "node=" + std::string(64, 'a')};
  DnsRecord a;
  a.name = srv.srv.target;
  a.type = kDnsA;
  a.a = {10, 0, 0, 1};
  m.answers = {ptr, srv, txt};
  m.additionals = {a};
  DnsMessage q;
  q.questions.push_back({ptr.name, kDnsPtr, kDnsClassIn});
  // A question whose second name points back at the first.
  const std::string compressed = std::string("\0\0\0\0\0\2\0\0\0\0\0\0\5local\0\0\x0c\0\1\xc0\x0c\0\x0c\0\1", 29);
  return {*dns_message_write(m), *dns_message_write(q), compressed, std::string("\0\0\0\0\0\1\0\0\0\0\0\0\xc0\x0c", 14)};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::net;
  const std::string packet(reinterpret_cast<const char*>(data), size);
  auto m = dns_message_read(packet);
  if (!m) return 0;
  auto written = dns_message_write(*m);
  // What was read may be longer written out (no compression), so it may not fit again.
  if (!written) return 0;
  auto again = dns_message_read(*written);
  tovrin::fuzz::check(again.has_value(), "a packet written from what was read does not read back");
  auto rewritten = dns_message_write(*again);
  tovrin::fuzz::check(rewritten && *rewritten == *written, "a packet does not read back as written");
  return 0;
}
