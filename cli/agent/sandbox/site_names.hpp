// Host names as the network proxy compares them: tidying, the names and addresses
// that lead to this computer or its network, site rules and the package sites.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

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
