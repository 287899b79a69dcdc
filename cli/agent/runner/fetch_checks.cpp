// The fetch tool's site checks against the saved rules and what the task read.
#include "cli/agent/runner/fetch_checks.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

#include "base/text.hpp"
#include "cli/agent/fetch/kept.hpp"
#include "cli/agent/fetch/web_url.hpp"
#include "cli/agent/permissions/matching.hpp"
#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "cli/agent/turn/wait.hpp"

namespace tovrin::agent::runner {
namespace {

using permissions::PermissionDecision;

constexpr std::string_view kWholeAddressExample = "https://docs.python.org/3/library/json.html";

// One part of an IPv4 address as URLs write it: decimal, 0x hexadecimal or
// 0-led octal; none when it isn't a number (or passes 2^32).
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xffffffffULL) return std::uint64_t{0x100000000ULL};  // too large, whatever follows
  }
  return value;
}

std::vector<std::string_view> url_host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is an IPv4 address, however it is
// written (127.1, 2130706433, 0x7f.1): its dotted form, or nothing when the
// host is a name. A number that isn't a whole address leaves no address at all.
std::optional<std::optional<std::string>> url_ipv4_host(std::string_view host) {
  const std::vector<std::string_view> labels = url_host_labels(host);
  const std::string_view last = labels.back();
  const bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits && !url_ipv4_number(last)) return std::optional<std::string>();  // a name
  if (last.empty() || labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    std::optional<std::uint64_t> n = label.empty() ? std::nullopt : url_ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::optional<std::string>(fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255,
                                                (address >> 8) & 255, address & 255));
}

std::string url_percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parts of an http or https address the checks read, as a browser reads
// them; none when it isn't an address a browser could open.
struct UrlParts {
  bool names_someone = false;  // a user name, or a password
  std::string host;            // tidied; IPv4 in dotted form, IPv6 without brackets
};

std::optional<UrlParts> url_parts(std::string_view rest) {
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  UrlParts parts;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    const std::string_view user = info.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
    parts.names_someone = !user.empty() || !password.empty();
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    // A web address's IPv6 host has no zone ("%eth0"), which the address reader
    // below would take: with one it reads as no address at all, as browsers read it.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    parts.host = ascii_lower(host);
  } else {
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    const std::string decoded = url_percent_decoded(host);
    for (unsigned char c : decoded)
      if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos)
        return std::nullopt;
    // An http or https address with nothing where its host goes ("http://",
    // "http://:80/", "https://user@/") doesn't parse at all, as browsers read it.
    const std::string name = ascii_lower(decoded);
    if (name.empty()) return std::nullopt;
    std::optional<std::optional<std::string>> ipv4 = url_ipv4_host(name);
    if (!ipv4) return std::nullopt;
    parts.host = ipv4->value_or(name);
  }
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoul(std::string(port)) > 65535))
    return std::nullopt;
  return parts;
}

// The page this task fetched before at the address, asked or found; none when
// it fetched none there.
// The fetch tool's own look among the kept pages: the address as parsed,
// without its fragment, against the stored addresses.
const fetch::FetchRecord* site_permission_find(const FetchTaskView& task, std::string_view address) {
  if (!task.fetched) return nullptr;
  return fetch::kept_page_find(*task.fetched, address);
}

std::optional<permissions::PermissionVerdict> site_verdict(const permissions::PermissionSet& rules, std::string site) {
  permissions::PermissionQuery q;
  q.kind = permissions::RuleKind::fetch;
  q.site = std::move(site);
  return permissions::permissions_decide(rules, q);
}

// The title names the reason or says there was none; the card keeps the model's own words, empty or not.
FetchVerdict fetch_card(const WebAddress& a, const std::string& site, std::string_view said, bool offer_always,
                 std::optional<std::string> note) {
  FetchVerdict v;
  v.kind = FetchVerdict::Kind::Ask;
  v.text = fmt::format("fetch {}; {}", a.text, call_reason_words(said));
  v.url = a.text;
  v.site = site;
  v.why = std::string(said);
  v.offer_always = offer_always;
  v.note = std::move(note);
  return v;
}

}  // namespace

std::variant<WebAddress, std::string> fetch_url_check(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const std::string not_an_address = fmt::format("{} isn't a web address: give it whole, as {}", t, kWholeAddressExample);
  // An absolute address begins with its scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(t[0])) ||
      t.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          std::string_view::npos)
    return not_an_address;
  WebAddress a;
  a.text = std::string(t);
  a.scheme = ascii_lower(t.substr(0, colon));
  const bool web = a.scheme == "http" || a.scheme == "https";
  std::optional<UrlParts> parts = web ? url_parts(t.substr(colon + 1)) : std::nullopt;
  if (web && !parts) return not_an_address;
  if (!web) return fmt::format("{} isn't a web page: only http and https addresses are fetched, never {}:", t, a.scheme);
  if (parts->names_someone)
    return fmt::format("{} has a name or a password in it, which would go to the site: it isn't fetched", t);
  if (parts->host.empty()) return fmt::format("{} names no site", t);
  a.host = normalize_host_name(parts->host);
  if (std::optional<boost::asio::ip::address> ip = ip_literal(a.host)) {
    if (ip_is_local(*ip)) return fmt::format("{} is on this computer or its own network, which tovrin code never fetches from", t);
  } else if (std::optional<std::string> why = fetch_host_is_local(a.host)) {
    return fmt::format("{} {}, which tovrin code never fetches from", t, *why);
  }
  return a;
}

std::string site_permission_key(const WebAddress& address) {
  // An address that passed the check always has a host.
  return permissions::site_permission_key(std::string_view(address.host));
}

FetchVerdict fetch_call_permission(const FetchTaskView& task, const nlohmann::json& arguments, std::string_view reason) {
  std::string url;
  if (auto it = arguments.find("url"); arguments.is_object() && it != arguments.end() && it->is_string())
    url = it->get<std::string>();
  auto checked = fetch_url_check(url);
  if (auto* refusal = std::get_if<std::string>(&checked)) return FetchVerdict{FetchVerdict::Kind::Refuse, *refusal};
  const WebAddress& address = std::get<WebAddress>(checked);
  if (site_permission_find(task, address.text)) return {};
  const std::string site = site_permission_key(address);
  const std::string_view why = trim_white_space(reason);
  std::optional<std::string> note;
  if (task.secret_read) note = "this task has read " + *task.secret_read;
  std::optional<permissions::PermissionVerdict> v;
  if (task.rules) v = site_verdict(*task.rules, site);
  if (v && v->decision == PermissionDecision::deny)
    return FetchVerdict{FetchVerdict::Kind::Refuse, permission_refusal_words(v->rule_text)};
  if (v && v->decision == PermissionDecision::ask) return fetch_card(address, site, why, false, note);
  if (v && v->decision == PermissionDecision::allow) return note ? fetch_card(address, site, why, false, note) : FetchVerdict{};
  if (note) return fetch_card(address, site, why, false, note);
  return fetch_card(address, site, why, !address.host.empty(), std::nullopt);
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
