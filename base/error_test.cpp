#include "base/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace tovrin {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd number");
  return n / 2;
}

Result<int> quarter(int n) {
  int h = TOVRIN_TRY(half(n));
  auto q = half(h);
  if (!q) return fail(std::move(q).error().context("halving " + std::to_string(h)));
  return *q;
}

TEST(Error, ChainReadsOutermostFirst) {
  Error e = Error::from_errno(ENOENT).context("reading config.json").context("loading settings");
  EXPECT_EQ(e.message(), "loading settings");
  EXPECT_EQ(e.text(), "loading settings: reading config.json: No such file or directory");
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.http_failure(), nullptr);
}

TEST(Error, HttpFailureIsFoundBehindContext) {
  Error e = Error::from_http({NetFailure::NothingListening, "http://127.0.0.1:9/", "Connection refused", false, true})
                .context("reaching the server");
  ASSERT_NE(e.http_failure(), nullptr);
  EXPECT_EQ(e.http_failure()->kind, NetFailure::NothingListening);
  EXPECT_EQ(e.text(), "reaching the server: Connection refused");
}

TEST(Error, TryPropagatesAndUnwraps) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().text(), "odd number");
  EXPECT_EQ(quarter(6).error().text(), "halving 3: odd number");
}

TEST(Error, EmptyErrorHasEmptyText) {
  EXPECT_EQ(Error().text(), "");
  EXPECT_EQ(Error().message(), "");
}

}  // namespace
}  // namespace tovrin
