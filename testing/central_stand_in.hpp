// Runs testing/central_stand_in.py, the central server's stand-in, for a test: a
// real HTTP server on 127.0.0.1 port 0, scripted and read through its /_test/ routes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrin::testing {

/// One stand-in process, killed when this object goes. Throws std::runtime_error when
/// it does not start or does not answer its test routes (tests only).
class CentralStandIn {
 public:
  CentralStandIn();
  ~CentralStandIn();
  CentralStandIn(const CentralStandIn&) = delete;
  CentralStandIn& operator=(const CentralStandIn&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  /// Replaces parts of the stand-in's state (see the script's description).
  void script(const nlohmann::json& changes) const;
  /// Every request it saw, in order: method, path, headers, body and signature
  /// ("good", "bad" or null for requests that carry none).
  std::vector<nlohmann::json> log() const;

 private:
  std::string exchange(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_ = -1;
  int keep_alive_ = -1;  // the write end of the stand-in's standard input
  std::uint16_t port_ = 0;
};

/// A scripted answer of the stand-in: a status and a body (text or JSON).
inline nlohmann::json stand_in_answer(int status, nlohmann::json body) {
  return {{"status", status}, {"body", std::move(body)}};
}

}  // namespace tovrin::testing
