// Forwarders inside the sandbox: they join the sandbox's private loopback to a
// Unix socket that both sides of the sandbox can reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::agent {

/// Listens on 127.0.0.1:`port` and carries each connection to the Unix socket
/// `socket` (the task's proxy outside). Returns once the forked forwarder runs,
/// or the failure message.
std::optional<std::string> proxy_forwarder_start(std::uint16_t port, const std::string& socket);

/// Makes the Unix socket `socket` and carries each connection to 127.0.0.1:`port`
/// (the engine inside). Returns once the forked forwarder runs, or the message.
std::optional<std::string> engine_forwarder_start(const std::string& socket, std::uint16_t port);

}  // namespace tovrin::agent
