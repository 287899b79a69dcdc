// Runs testing/scripted_server.py for a test: the script in a temporary file, the server
// on 127.0.0.1 port 0 (or a Unix-domain socket), the requests it recorded, and its end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

/// One scripted server process, killed when this object goes. The script's form is
/// described at the top of scripted_server.py. Throws std::runtime_error when the server
/// does not start (tests only).
class ScriptedServer {
 public:
  /// Listens on 127.0.0.1, on a port of its own choosing.
  explicit ScriptedServer(const nlohmann::json& script);
  /// Listens on a Unix-domain socket at `socket_path`.
  ScriptedServer(const nlohmann::json& script, std::filesystem::path socket_path);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// The bound port (0 on a Unix-domain socket).
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT", or "http://localhost" on a Unix-domain socket.
  std::string base_url() const;
  const std::filesystem::path& socket_path() const { return socket_path_; }

  /// Every request recorded so far, in arrival order: objects with "method", "path" (the
  /// whole target), "headers" (names in lower case) and "body". The server records a
  /// request before it answers it.
  std::vector<nlohmann::json> requests() const;

 private:
  void start(const nlohmann::json& script, const std::optional<std::filesystem::path>& socket);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path socket_path_;
};

}  // namespace tovrin::testing
