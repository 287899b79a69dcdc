// The Seatbelt policy text a macOS build hands to sandbox-exec for one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::agent {

/// What the policy reads of a task's sandbox settings.
struct MacPolicySettings {
  std::filesystem::path project;    // resolved
  std::filesystem::path temporary;  // resolved
  std::vector<std::filesystem::path> added;
  std::optional<std::filesystem::path> package_cache;
  std::vector<std::uint16_t> own_service_ports;
  std::optional<std::filesystem::path> program_home;
};

/// A path between double quotes, backslashes doubled and quotes escaped.
std::string sbpl_quote(const std::filesystem::path& path);
/// A path with the regular-expression characters `$()*+.?[\]^{|}` escaped.
std::string regex_escape_path(const std::filesystem::path& path);

/// Adds a port of the program's own local services to the process-wide registry.
void local_port_register(std::uint16_t port);
/// The settings' own ports, then (only when there are any) the registered ones not yet listed.
std::vector<std::uint16_t> own_service_ports(const MacPolicySettings& settings);

/// The policy text for `settings`; `home` is the HOME folder as set (nothing when unset).
/// Never fails: what cannot be resolved is left out.
std::string macos_sandbox_policy(const MacPolicySettings& settings, const std::optional<std::filesystem::path>& home);
/// The same with HOME read from this process's environment.
std::string macos_sandbox_policy(const MacPolicySettings& settings);

}  // namespace tovrin::agent
