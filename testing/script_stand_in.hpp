// Runs one of the Python stand-ins of testing/ for a test: a real server on 127.0.0.1
// at a port the system picks, which the script prints on its first line. The relay
// (relay_stand_in.py) and the address lookup (lookup_stand_in.py) run this way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::testing {

/// One stand-in process, killed when this object goes. Throws std::runtime_error when
/// it does not start or does not say its port (tests only).
class ScriptStandIn {
 public:
  /// `script` is a file name in testing/.
  explicit ScriptStandIn(const std::string& script, std::vector<std::string> args = {});
  ~ScriptStandIn();
  ScriptStandIn(const ScriptStandIn&) = delete;
  ScriptStandIn& operator=(const ScriptStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string base_url() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovrin::testing
