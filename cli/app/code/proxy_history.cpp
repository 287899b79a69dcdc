// The history context of a proxy session.
#include "cli/app/code/proxy_history.hpp"

#include <chrono>

#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

std::optional<ProxyHistoryContext> proxy_history_context(const std::filesystem::path& home,
                                                         const central::ServerClient& client, bool history_kept) {
  if (!history_kept) return std::nullopt;
  history_seal_key(home);
  ProxyHistoryContext context;
  context.home = home;
  context.server = client.base();
  context.account = client.account_hex();
  const auto& key = client.key().public_key();
  context.key.assign(key.begin(), key.end());
  context.made_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  return context;
}

}  // namespace tovrin::app::code
