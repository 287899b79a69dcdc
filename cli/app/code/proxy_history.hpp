// What a proxy session behind this program (serve, the other coding agents)
// needs to record its answers in the person's history.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/central/client.hpp"

namespace tovrin::app::code {

/// The home folder and the central server's facts a proxy's kept answers name.
struct ProxyHistoryContext {
  std::filesystem::path home;
  std::string server;                  // the central server's address
  std::string account;                 // the account id, 32 lower-case digits
  std::vector<unsigned char> key;      // this computer's public key
  std::uint64_t made_ms = 0;           // when the context was made
};

/// Nothing when history is not kept; otherwise the history's sealing key is
/// made ready (its failure only warns: the history goes unsealed) and the
/// context is given. Blocking (the key's file).
std::optional<ProxyHistoryContext> proxy_history_context(const std::filesystem::path& home,
                                                         const central::ServerClient& client, bool history_kept);

}  // namespace tovrin::app::code
