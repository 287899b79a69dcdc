#include "cli/agent/sandbox/site_reach.hpp"

#include <mutex>

#include <boost/asio/ip/address_v6.hpp>

#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An IPv4 or IPv6 address, an IPv6 one with its zone ("fe80::1%eth0") too:
// a zone makes no name of an address.
bool reads_as_address(const std::string& host) {
  if (ip_literal(host)) return true;
  const std::size_t zone = host.find('%');
  if (zone == std::string::npos || zone == 0) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(host.substr(0, zone), ec);
  return !ec;
}

}  // namespace

std::optional<SiteRefusalReason> site_reach_decision(const SiteReachRules& rules, const std::string& raw_host,
                                                     std::uint16_t port) {
  std::string host = normalize_host_name(raw_host);
  if (reads_as_address(host)) return RefusedAddress{};
  // A rule covers a host as a permission rule of the reach kind does; the
  // word "packages" covers the package sites.
  for (const std::string& rule : rules.denied)
    if (site_rule_matches(rule, host)) return RefusedByRule{"reach " + rule};
  bool allowed = rules.packages && is_package_site(host);
  for (std::size_t i = 0; !allowed && i < rules.allowed.size(); ++i)
    allowed = site_rule_matches(rules.allowed[i], host);
  if (!allowed) return RefusedNotAllowed{};
  if (rules.read_note) return RefusedTaskHasRead{*rules.read_note};
  if (port == 443 || port == 80) return std::nullopt;
  return RefusedPort{port};
}

std::optional<SiteRefusalReason> internet_proxy_decide(const SharedSiteRules& shared, const std::string& host,
                                                       std::uint16_t port) {
  std::shared_lock lock(shared.lock);
  return site_reach_decision(shared.rules, host, port);
}

std::string site_refusal_words(const SiteRefusalReason& reason, const std::string& site, std::uint16_t port) {
  return std::visit(
      Overloaded{
          [&](const RefusedNotAllowed&) {
            if (is_package_site(site))
              return site + " is one of the package sites (" + std::string(kPackageRegistries) +
                     "), which commands reach only once you allow them for this project: /permissions allow reach "
                     "packages";
            return "commands reach only the sites allowed for this project, and " + site +
                   " isn't one. To allow it: /permissions allow reach " + site;
          },
          [](const RefusedByRule& r) { return permission_refusal_words(r.rule); },
          [](const RefusedTaskHasRead& r) { return r.note + ", so commands reach no site until the task ends"; },
          [](const RefusedPort& r) {
            return "commands reach an allowed site only on ports 443 and 80, and this asked for " +
                   std::to_string(r.port);
          },
          [&](const RefusedAddress&) {
            return "commands reach sites by name, never by address, and " + site + ":" + std::to_string(port) +
                   " is an address";
          },
          [](const RefusedFailed& r) { return r.text; },
      },
      reason);
}

bool is_failed_refusal(const SiteRefusalReason& reason) { return std::holds_alternative<RefusedFailed>(reason); }

void task_read_note_cached(SharedSiteRules& record, std::string_view name) {
  std::unique_lock guard(record.lock);
  if (!record.rules.read_note) record.rules.read_note = "this task has read " + std::string(name);
}

}  // namespace tovrin::agent
