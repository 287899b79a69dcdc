// Looking up a fetch's host and checking every address it leads to.
#include "cli/agent/fetch/resolve.hpp"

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

// The checked addresses as the connection takes them.
ResolveOutcome addresses_for(const std::string& n, unsigned port, const std::vector<boost::asio::ip::address>& found) {
  auto checked = host_addresses_checked(n, found);
  if (auto* refused = std::get_if<std::string>(&checked)) return std::move(*refused);
  std::vector<ConnectAddress> out;
  for (const boost::asio::ip::address& a : std::get<std::vector<boost::asio::ip::address>>(checked))
    out.push_back({a.to_string(), port});
  return out;
}

}  // namespace

Task<ResolveOutcome> fetch_host_resolve(std::string name, unsigned port, std::shared_ptr<const FetchNames> names) {
  const std::string n = normalize_host_name(name);
  if (names)
    for (const FixedAddress& f : names->fixed)
      if (normalize_host_name(f.name) == n)
        co_return std::vector<ConnectAddress>{{f.address, f.port ? unsigned(f.port) : port}};
  if (std::optional<std::string> refused = host_refusal_before_lookup(n)) co_return std::move(*refused);
  if (std::optional<boost::asio::ip::address> ip = ip_literal(n)) co_return std::vector<ConnectAddress>{{ip->to_string(), port}};
  if (names && !names->answers.empty()) {
    std::vector<boost::asio::ip::address> found;
    bool named = false;
    for (const FixedAddress& f : names->answers) {
      if (normalize_host_name(f.name) != n) continue;
      named = true;
      if (std::optional<boost::asio::ip::address> a = ip_literal(f.address)) found.push_back(*a);
    }
    if (!named) co_return fmt::format("{} couldn't be found: Name or service not known", n);
    co_return addresses_for(n, port, found);
  }
  // The lookup runs on by itself: the wait for it is what a time limit or a stop
  // ends, and getaddrinfo can't be cut short once it has begun.
  struct Lookup {
    Watch<bool> done{false};
    std::optional<Result<std::vector<boost::asio::ip::address>>> found;
  };
  auto shared = std::make_shared<Lookup>();
  auto run = [](std::shared_ptr<Lookup> l, std::string name) -> Task<void> {
    auto lookup = [&name] { return system_resolve(name, 0); };
    l->found = co_await run_blocking(lookup);
    l->done.set(true);
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run(shared, n), boost::asio::detached);
  Result<bool> ended = co_await shared->done.wait_until([](bool d) { return d; });
  if (!ended || !shared->found) co_return fmt::format("{} couldn't be found: {}", n, ended ? "no answer" : ended.error().text());
  Result<std::vector<boost::asio::ip::address>> found = std::move(*shared->found);
  if (!found) co_return fmt::format("{} couldn't be found: {}", n, found.error().text());
  co_return addresses_for(n, port, *found);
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
