// Looking up a fetch's host and checking every address it leads to.
#include "cli/agent/fetch/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent::fetch {
namespace {

using ResolveOutcome = std::variant<std::vector<ConnectAddress>, std::string>;

// The system's resolver: the addresses in its order, or its own error text.
std::variant<std::vector<std::string>, std::string> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::string(::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string t(text);
    if (t.find('%') != std::string::npos) t.erase(t.find('%'));  // a scope id
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  ::freeaddrinfo(found);
  return out;
}

ResolveOutcome resolve_checked(const std::string& n, unsigned port, const std::vector<std::string>& found) {
  std::vector<ConnectAddress> out;
  for (const std::string& a : found) {
    std::optional<boost::asio::ip::address> ip = ip_literal(a);
    if (!ip) continue;
    if (ip_is_local(*ip))
      return fmt::format("{} leads to {}, an address on this computer or its own network, which tovrin never reaches",
                         n, ip->to_string());
    out.push_back({ip->to_string(), port});
  }
  if (out.empty()) return fmt::format("{} couldn't be found", n);
  return out;
}

}  // namespace

Task<ResolveOutcome> fetch_host_resolve(std::string name, unsigned port, std::shared_ptr<const FetchNames> names) {
  const std::string n = normalize_host_name(name);
  if (names)
    for (const FixedAddress& f : names->fixed)
      if (normalize_host_name(f.name) == n)
        co_return std::vector<ConnectAddress>{{f.address, f.port ? unsigned(f.port) : port}};
  if (std::optional<boost::asio::ip::address> ip = ip_literal(n)) {
    if (ip_is_local(*ip))
      co_return fmt::format("{} is an address on this computer or its own network, which tovrin never reaches", n);
    co_return std::vector<ConnectAddress>{{ip->to_string(), port}};
  }
  if (std::optional<std::string> why = fetch_host_is_local(n)) co_return fmt::format("{} {}, which tovrin never reaches", n, *why);
  if (names && !names->answers.empty()) {
    std::vector<std::string> found;
    for (const FixedAddress& f : names->answers)
      if (normalize_host_name(f.name) == n) found.push_back(f.address);
    if (found.empty()) co_return fmt::format("{} couldn't be found: Name or service not known", n);
    co_return resolve_checked(n, port, found);
  }
  // The lookup runs on by itself: the wait for it is what a time limit or a stop
  // ends, and getaddrinfo can't be cut short once it has begun.
  struct Lookup {
    Watch<bool> done{false};
    std::optional<std::variant<std::vector<std::string>, std::string>> found;
  };
  auto shared = std::make_shared<Lookup>();
  auto run = [](std::shared_ptr<Lookup> l, std::string name) -> Task<void> {
    auto lookup = [&name] { return system_lookup(name); };
    l->found = co_await run_blocking(lookup);
    l->done.set(true);
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run(shared, n), boost::asio::detached);
  Result<bool> ended = co_await shared->done.wait_until([](bool d) { return d; });
  if (!ended || !shared->found) co_return fmt::format("{} couldn't be found: {}", n, ended ? "no answer" : ended.error().text());
  std::variant<std::vector<std::string>, std::string> found = std::move(*shared->found);
  if (auto* error = std::get_if<std::string>(&found)) co_return fmt::format("{} couldn't be found: {}", n, *error);
  co_return resolve_checked(n, port, std::get<std::vector<std::string>>(found));
}

std::vector<FixedAddress> fixed_addresses_parse(std::string_view text) {
  std::vector<FixedAddress> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string_view entry = trim_white_space(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    FixedAddress f;
    f.name = std::string(trim_white_space(entry.substr(0, eq)));
    std::string_view where = trim_white_space(entry.substr(eq + 1));
    std::string_view port;
    if (where.starts_with('[')) {
      const std::size_t close = where.find(']');
      if (close == std::string_view::npos) continue;
      if (close + 1 < where.size() && where[close + 1] == ':') port = where.substr(close + 2);
      where = where.substr(1, close - 1);
    } else if (const std::size_t colon = where.find(':'); colon != std::string_view::npos) {
      port = where.substr(colon + 1);
      where = where.substr(0, colon);
    }
    if (!ip_literal(where) || f.name.empty()) continue;
    f.address = std::string(where);
    if (!port.empty()) {
      std::optional<std::uint16_t> p = port_from_text(port);
      if (!p) continue;
      f.port = *p;
    }
    out.push_back(std::move(f));
  }
  return out;
}

FetchNames fetch_names_from_environment() {
  FetchNames names;
  if (const char* fixed = std::getenv("TOVRIN_TEST_FETCH_FIXED")) names.fixed = fixed_addresses_parse(fixed);
  if (const char* answers = std::getenv("TOVRIN_TEST_FETCH_ANSWERS")) names.answers = fixed_addresses_parse(answers);
  return names;
}

}  // namespace tovrin::agent::fetch
