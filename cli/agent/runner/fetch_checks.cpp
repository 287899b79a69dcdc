// The fetch tool's site checks against the saved rules and what the task read.
#include "cli/agent/runner/fetch_checks.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent::runner {
namespace {

using permissions::PermissionDecision;

std::string without_fragment(std::string_view text) { return std::string(text.substr(0, text.find('#'))); }

bool fetched_before(const FetchTaskView& task, std::string_view address) {
  if (!task.fetched) return false;
  const std::string plain = without_fragment(address);
  for (const FetchedPage& p : *task.fetched)
    if (without_fragment(p.asked) == plain || without_fragment(p.found) == plain) return true;
  return false;
}

std::optional<permissions::PermissionVerdict> site_verdict(const permissions::PermissionSet& rules, std::string site) {
  permissions::PermissionQuery q;
  q.kind = permissions::RuleKind::fetch;
  q.site = std::move(site);
  return permissions::permissions_decide(rules, q);
}

FetchVerdict ask(const WebAddress& a, const std::string& site, const std::string& why, bool offer_always,
                 std::optional<std::string> note) {
  FetchVerdict v;
  v.kind = FetchVerdict::Kind::Ask;
  v.text = fmt::format("fetch {}; {}", a.text, why);
  v.url = a.text;
  v.site = site;
  v.why = why;
  v.offer_always = offer_always;
  v.note = std::move(note);
  return v;
}

}  // namespace

std::variant<WebAddress, std::string> fetch_url_check(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t colon = trimmed.find("://");
  if (trimmed.empty() || colon == std::string_view::npos || colon == 0)
    return fmt::format("{} isn't a web address", trimmed);
  WebAddress a;
  a.text = std::string(trimmed);
  a.scheme = ascii_lower(trimmed.substr(0, colon));
  if (a.scheme != "http" && a.scheme != "https") return std::string("tovrin fetches only http and https addresses");
  std::string_view authority = trimmed.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::string("an address with a name or password in it isn't fetched");
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fmt::format("{} isn't a web address", trimmed);
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':'));
  }
  a.host = normalize_host_name(host);
  if (a.host.empty()) return fmt::format("{} isn't a web address", trimmed);
  std::optional<std::string> why = fetch_host_is_local(a.host);
  if (auto ip = ip_literal(a.host); !why && ip && ip_is_local(*ip)) why = "leads to this computer or its own network";
  if (why) return fmt::format("{} {}, which tovrin never lets anything reach", a.host, *why);
  return a;
}

std::string site_permission_key(const WebAddress& address) {
  std::string host = normalize_host_name(address.host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

FetchVerdict fetch_call_permission(const FetchTaskView& task, const nlohmann::json& arguments, std::string_view reason) {
  std::string url;
  if (auto it = arguments.find("url"); arguments.is_object() && it != arguments.end() && it->is_string())
    url = it->get<std::string>();
  auto checked = fetch_url_check(url);
  if (auto* refusal = std::get_if<std::string>(&checked)) return FetchVerdict{FetchVerdict::Kind::Refuse, *refusal};
  const WebAddress& address = std::get<WebAddress>(checked);
  if (fetched_before(task, address.text)) return {};
  const std::string site = site_permission_key(address);
  const std::string_view trimmed = trim_white_space(reason);
  const std::string why = trimmed.empty() ? std::string("tovrin code gave no reason") : std::string(trimmed);
  std::optional<std::string> note;
  if (task.secret_read) note = "this task has read " + *task.secret_read;
  std::optional<permissions::PermissionVerdict> v;
  if (task.rules) v = site_verdict(*task.rules, site);
  if (v && v->decision == PermissionDecision::deny)
    return FetchVerdict{FetchVerdict::Kind::Refuse, "a permission refuses it: deny " + v->rule_text};
  if (v && v->decision == PermissionDecision::ask) return ask(address, site, why, false, note);
  if (v && v->decision == PermissionDecision::allow) return note ? ask(address, site, why, false, note) : FetchVerdict{};
  if (note) return ask(address, site, why, false, note);
  return ask(address, site, why, !address.host.empty(), std::nullopt);
}

FetchSiteStillAllowed::FetchSiteStillAllowed(std::string first_site, permissions::PermissionSet rules, bool secret_read)
    : first_site_(std::move(first_site)), rules_(std::move(rules)), secret_read_(secret_read) {}

bool FetchSiteStillAllowed::operator()(std::string_view new_address) const {
  auto checked = fetch_url_check(new_address);
  const auto* address = std::get_if<WebAddress>(&checked);
  if (!address) return false;
  const std::string site = site_permission_key(*address);
  if (site == first_site_) return true;
  if (secret_read_) return false;
  auto v = site_verdict(rules_, site);
  return v && v->decision == PermissionDecision::allow;
}

}  // namespace tovrin::agent::runner
