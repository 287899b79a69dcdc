// The proxy's history context: kept only with history, the sealing key made
// ready first, the home and the pinned log keys handed on.
#include "cli/app/serve/session.hpp"

#include <gtest/gtest.h>

#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app::serve {
namespace {

TEST(ProxyHistoryContext, KeptOnlyWithHistoryAndCarryingThePinnedLogKeys) {
  testing::TempDir dir;
  Config config;
  config.log_keys.origin = "tovrin.example/log";
  config.log_keys.log_key = "key";
  // The key file is made only by the first of this process's tests to need a sealing key.
  const bool key_was_set = sealing_key_ready();
  EXPECT_FALSE(proxy_history_context(dir.path(), config, false).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.key")) << "no key is made for history that isn't kept";
  const std::optional<proxy::ReceiptsSettings> context = proxy_history_context(dir.path(), config, true);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->home, dir.path().string());
  EXPECT_EQ(context->log_keys.origin, "tovrin.example/log");
  EXPECT_EQ(context->log_keys.log_key, "key");
  EXPECT_TRUE(sealing_key_ready());
  if (!key_was_set) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "history.key"));
  }
}

}  // namespace
}  // namespace tovrin::app::serve
