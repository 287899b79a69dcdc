// The history context a proxy session records its answers with.
#include "cli/app/code/proxy_history.hpp"
#include "cli/app/secrets/sealing_key.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

TEST(ProxyHistory, KeptOnlyWhenHistoryIsAndNamingTheAccount) {
  testing::TempDir dir;
  boost::asio::io_context io;
  rings::Fixed<32> seed{};
  seed[0] = 7;
  rings::Id16 account{};
  account[15] = 0xab;
  const central::ServerClient client(io.get_executor(), "https://tovrin.example/", rings::KeyPair::from_seed(seed), account);
  // The key file is made only by the first of this process's tests to need a sealing key.
  const bool key_was_set = sealing_key_ready();
  EXPECT_FALSE(proxy_history_context(dir.path(), client, false).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history"));  // no key is made for history that isn't kept
  const auto context = proxy_history_context(dir.path(), client, true);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->home, dir.path());
  EXPECT_EQ(context->server, "https://tovrin.example");
  EXPECT_EQ(context->account, "000000000000000000000000000000ab");
  EXPECT_EQ(context->key.size(), 32u);
  if (!key_was_set) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "history.key"));
  }
}

}  // namespace
}  // namespace tovrin::app::code
