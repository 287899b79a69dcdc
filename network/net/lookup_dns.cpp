// The address lookup's DNS zone: the TXT query, reading its answer, and the resolvers.
#include "network/net/lookup_dns.hpp"

#include <sodium.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "network/net/lookup.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kDnsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kTryLimit = std::chrono::seconds(2);
constexpr auto kWholeLimit = std::chrono::seconds(10);
constexpr std::uint16_t kTxt = 16, kInternet = 1;

std::string base32_lower(const NodeId& id) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : id) {
    buffer = (buffer << 8) | b, bits += 8;
    while (bits >= 5) out.push_back(kDigits[(buffer >> (bits -= 5)) & 31]);
  }
  if (bits > 0) out.push_back(kDigits[(buffer << (5 - bits)) & 31]);
  return out;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

std::uint16_t get16(std::string_view m, std::size_t at) {
  return std::uint16_t((std::uint8_t(m[at]) << 8) | std::uint8_t(m[at + 1]));
}

// Steps over a name at `at` (labels, ending in a zero or a pointer); false when it runs
// off the message.
bool skip_name(std::string_view m, std::size_t& at) {
  while (at < m.size()) {
    auto len = std::uint8_t(m[at]);
    if ((len & 0xc0) == 0xc0) return (at += 2) <= m.size();
    if (len & 0xc0) return false;
    at += 1 + len;
    if (len == 0) return at <= m.size();
  }
  return false;
}

// The resolvers to ask: the tests' one, else the nameserver lines of /etc/resolv.conf.
// Reads a file: runs on the blocking pool.
std::vector<udp::endpoint> resolvers() {
  std::vector<udp::endpoint> out;
  boost::system::error_code ec;
  if (const char* test = std::getenv(kTestResolverVariable); test && *test) {
    std::string_view t = test;
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return out;
    auto ip = asio::ip::make_address(std::string(t.substr(0, colon)), ec);
    unsigned port = 0;
    std::string_view digits = t.substr(colon + 1);
    auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!ec && perr == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535)
      out.emplace_back(ip, std::uint16_t(port));
    return out;
  }
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  while (std::getline(conf, line) && out.size() < 3) {
    std::istringstream words(line);
    std::string word, address;
    if (!(words >> word >> address) || word != "nameserver") continue;
    auto ip = asio::ip::make_address(address, ec);
    if (!ec) out.emplace_back(ip, 53);
  }
  return out;
}

// Waits for the answer to `query_id` from `server`; other datagrams are dropped.
Task<Result<std::vector<std::string>>> receive_answer(udp::socket& socket, udp::endpoint server, std::uint16_t query_id) {
  std::string buffer(4096, '\0');
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kDnsTuple);
    if (ec) co_return fail("asking the resolver: " + ec.message());
    if (from != server) continue;
    std::string_view message = std::string_view(buffer).substr(0, n);
    if (message.size() < 2 || get16(message, 0) != query_id) continue;  // a late answer to an earlier try
    co_return dns_txt_answer(message, query_id);
  }
}

Task<Result<std::vector<std::string>>> ask(udp::endpoint server, std::string name) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return fail("asking the resolver: " + ec.message());
  Error last("the resolver did not answer");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto query_id = std::uint16_t(randombytes_uniform(65536));
    std::string query = dns_txt_query(name, query_id);
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(query), server, kDnsTuple);
    if (sec) co_return fail("asking the resolver: " + sec.message());
    auto answer = co_await with_timeout(receive_answer(socket, server, query_id), kTryLimit);
    if (answer) co_return answer;
    last = answer.error();
  }
  co_return std::unexpected(std::move(last));
}

Task<Result<EndpointAddress>> find(NodeId id) {
  // A service named by its address has no zone to ask.
  std::string zone = lookup_dns_zone();
  boost::system::error_code literal;
  (void)asio::ip::make_address(zone, literal);
  if (zone.empty() || !literal) co_return fail("looking the computer up: the address lookup has no DNS zone");
  auto servers = co_await run_blocking([] { return resolvers(); });
  if (servers.empty()) co_return fail("looking the computer up: no DNS resolver is set");
  std::string name = lookup_dns_name(id, zone);
  std::optional<Error> first_error;
  for (const auto& server : servers) {
    auto records = co_await ask(server, name);
    if (!records) {
      if (!first_error) first_error = records.error();
      continue;
    }
    EndpointAddress addr = lookup_dns_records(id, *records);
    if (addr.relays.empty() && addr.direct.empty()) co_return fail(std::string(kLookupKnowsNone));
    co_return addr;
  }
  co_return fail("looking the computer up: " + first_error->text());
}

}  // namespace

std::string lookup_dns_name(const NodeId& id, std::string_view zone) {
  return "_tovrin." + base32_lower(id) + "." + std::string(zone);
}

std::string lookup_dns_zone() {
  const std::string service = lookup_service_address();
  std::string_view s = service;
  s.remove_prefix(s.find("://") + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.starts_with("[")) return std::string(s.substr(1, s.find(']') - 1));
  return std::string(s.substr(0, s.rfind(':')));
}

std::string dns_txt_query(std::string_view name, std::uint16_t query_id) {
  std::string out;
  put16(out, query_id);
  put16(out, 0x0100);  // a standard query, recursion desired
  put16(out, 1), put16(out, 0), put16(out, 0), put16(out, 0);
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (!label.empty() && label.size() < 64) {
      out.push_back(char(label.size()));
      out.append(label);
    }
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back('\0');
  put16(out, kTxt), put16(out, kInternet);
  return out;
}

Result<std::vector<std::string>> dns_txt_answer(std::string_view m, std::uint16_t query_id) {
  if (m.size() < 12 || get16(m, 0) != query_id || !(std::uint8_t(m[2]) & 0x80))
    return fail("the resolver's answer is not one");
  int code = std::uint8_t(m[3]) & 0x0f;
  std::vector<std::string> out;
  if (code == 3) return out;  // no such name
  if (code != 0) return fail("the resolver answered with code " + std::to_string(code));
  std::size_t at = 12;
  for (std::uint16_t q = get16(m, 4); q > 0; --q)
    if (!skip_name(m, at) || (at += 4) > m.size()) return fail("the resolver's answer is cut short");
  for (std::uint16_t a = get16(m, 6); a > 0; --a) {
    if (!skip_name(m, at) || at + 10 > m.size()) return fail("the resolver's answer is cut short");
    std::uint16_t type = get16(m, at), klass = get16(m, at + 2), size = get16(m, at + 8);
    at += 10;
    if (at + size > m.size()) return fail("the resolver's answer is cut short");
    if (type == kTxt && klass == kInternet) {
      std::string text;
      for (std::size_t i = at; i < at + size;) {
        std::size_t len = std::uint8_t(m[i]);
        if (i + 1 + len > at + size) return fail("the resolver's answer is cut short");
        text.append(m.substr(i + 1, len));
        i += 1 + len;
      }
      out.push_back(std::move(text));
    }
    at += size;
  }
  return out;
}

EndpointAddress lookup_dns_records(const NodeId& id, const std::vector<std::string>& records) {
  EndpointAddress out;
  out.id = id;
  for (const auto& r : records) {
    nlohmann::json entry;
    if (r.starts_with("relay=")) entry["Relay"] = r.substr(6);
    else if (r.starts_with("addr=")) entry["Ip"] = r.substr(5);
    else continue;
    nlohmann::json one{{"id", node_id_hex(id)}, {"addrs", nlohmann::json::array({entry})}};
    auto parsed = net_endpoint_addr_parse(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!parsed) continue;
    for (auto& u : parsed->relays) out.relays.push_back(std::move(u));
    for (auto& d : parsed->direct) out.direct.push_back(d);
  }
  return out;
}

Task<Result<EndpointAddress>> lookup_find_dns(NodeId id) { return with_timeout(find(id), kWholeLimit); }

}  // namespace tovrin::net
