// Host names as the network proxy compares them: tidying, the names and addresses
// that lead to this computer or its network, site rules and the package sites.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace tovrin::agent {

/// A port written as decimal digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> port_from_text(std::string_view text);

/// Trimmed, trailing dots dropped, brackets dropped, ASCII lower-cased.
std::string normalize_host_name(std::string_view host);

/// The address when `host` (tidied) is the text of an IPv4 or IPv6 address.
std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

/// True for an address of this computer, its own network, or any other address
/// that isn't public.
bool ip_is_local(const boost::asio::ip::address& address);

/// Why no request may go to the name, or nothing when it may.
std::optional<std::string> fetch_host_is_local(std::string_view host);

/// The rule both the web-page tool and the sandbox's proxy reach a host by,
/// before any look-up: the refusal of an address of this computer or its
/// network, or of a name that leads there ("{host} is an address on this
/// computer or its own network, which tovrin never reaches"); nothing when the
/// host may be reached (an address's text then answers for itself).
std::optional<std::string> host_refusal_before_lookup(const std::string& host);

/// The same rule after the look-up: the addresses found, in their order, or the
/// refusal when any leads to this computer or its network ("{host} leads to
/// {address}, …") or none came back ("{host} couldn't be found").
std::variant<std::vector<boost::asio::ip::address>, std::string> host_addresses_checked(
    const std::string& host, const std::vector<boost::asio::ip::address>& found);

/// The system's resolver: getaddrinfo's addresses in its order, each once, or
/// its error's words. Blocking.
Result<std::vector<boost::asio::ip::address>> system_resolve(const std::string& host, std::uint16_t port);

/// A rule's site against a host: equal names, or for "*.NAME" a host strictly below NAME.
bool site_name_matches(std::string_view rule, std::string_view host);

/// True when the host is one of the eight package-registry hosts, byte for byte.
bool is_package_site(std::string_view host);
/// A rule's site against a site: "packages" for the package registries, "*."
/// for every longer name under one, else equal names.
bool site_rule_matches(std::string_view rule, std::string_view site);

/// The site a permission rule names, in its one form ("name", "*.name" or, where
/// `packages_allowed`, "packages"), or the words saying how to write one.
std::expected<std::string, std::string> permission_site_parse(std::string_view text, bool packages_allowed);

/// The four registries, as refusals name them.
inline constexpr std::string_view kPackageRegistries = "crates.io, the npm registry, PyPI and the Go proxy";

}  // namespace tovrin::agent
