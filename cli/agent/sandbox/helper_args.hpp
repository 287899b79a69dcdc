// The sandbox helper's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovrin::agent {

/// A socket path and a port: one forwarder's two ends.
struct ForwarderEnds {
  std::string socket;  // raw bytes of the path
  std::uint16_t port = 0;
};

/// The helper's parsed arguments.
struct SandboxArgs {
  std::vector<std::string> writable;  // in the order given; raw bytes
  std::optional<ForwarderEnds> proxy;
  std::optional<ForwarderEnds> serve;
  std::vector<std::string> command;  // never empty
};

/// Reads the arguments after the helper's marker word: "--write" PATH (repeatable),
/// "--proxy" SOCKET PORT, "--serve" SOCKET PORT, then "--" and the command. Returns
/// the arguments, or the message the helper fails with.
std::variant<SandboxArgs, std::string> sandbox_helper_parse(const std::vector<std::string>& args);

}  // namespace tovrin::agent
