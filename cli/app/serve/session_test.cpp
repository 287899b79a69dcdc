// The proxy's history context: kept only with history, the sealing key made
// ready first, the home and the pinned log keys handed on.
#include "cli/app/serve/session.hpp"
#include "cli/app/serve/serve_command.hpp"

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

// The lines serve starts with: the public network's limits in their shortest
// form and the lent key's line, or for a private group that it is free.
TEST(ServeStartLines, PublicLimitsOrAFreeGroup) {
  const std::string head =
      "(o_o)  tovrin proxy on http://127.0.0.1:9663/v1\n"
      "       session key: k (also in /h/session-token)\n"
      "       chat completions for opencode and goose, responses for Codex, and messages for Claude Code "
      "(experimental)\n";
  Limits defaults;
  Limits own{0.5, 2.25, std::nullopt, true};
  Limits old_cap{5, 50, 7, false};
  struct Case {
    Limits limits;
    bool delegated;
    bool group;
    std::string rest;
  };
  const Case cases[] = {
      {defaults, false, false, "       budget 5 credits a request, at most 50 credits a day, scrubbing on\n"},
      {own, true, false,
       "       budget 0.5 credits a request, at most 2.25 credits a day, scrubbing off\n"
       "       it spends with a key of its own, not your account's, taken back when it stops\n"},
      {old_cap, false, false, "       budget 5 credits a request, at most 7 credits a day, scrubbing on\n"},
      {defaults, false, true, "       free: no credits; scrubbing on\n"},
      {own, false, true, "       free: no credits; scrubbing off\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serve_start_lines(9663, "k", "/h/session-token", c.limits, c.delegated, c.group), head + c.rest);
}

}  // namespace
}  // namespace tovrin::app::serve
