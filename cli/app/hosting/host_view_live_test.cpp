#include "cli/app/hosting/host_view_live.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HostViewLive, RebuildsEveryTwoSecondsAndTheRecordEveryThirtyUntilClosed) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir dir;
  (void)files::write_file_atomic(dir.path() / "host-log.jsonl", R"({"at_ms":)" + std::to_string(unix_now_ms()) +
                                                                     R"(,"kind":"started","forest":true,"groves":[]})" "\n");
  auto feed = std::make_shared<HostViewFeed>();
  auto clock = std::make_shared<Clock::time_point>(Clock::time_point{});
  auto records = std::make_shared<int>(0);
  HostViewRefreshHooks hooks;
  hooks.now = [clock] { return *clock; };
  hooks.sleep = [clock, feed](Clock::duration d) -> Task<Status> {
    *clock += d;
    if (*clock - Clock::time_point{} >= std::chrono::seconds(65)) feed->closed.store(true);
    co_return Status{};
  };
  hooks.record = [records](std::filesystem::path) -> Task<Result<central::HostRecordView>> {
    ++*records;
    co_return fail("tovrin' server didn't answer within 3 s");
  };
  auto ran = (*runtime)->block_on([&]() -> Task<Status> {
    co_await host_view_refresher(dir.path(), feed, hooks);
    co_return Status{};
  }());
  ASSERT_TRUE(ran);
  EXPECT_EQ(*records, 3);                       // at the start, after 30 s and after 60 s
  EXPECT_EQ(feed->content.version(), 33u);      // every 2 s from 0 to 64 s
  const auto latest = feed->content.get();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->offline, "tovrin' server didn't answer within 3 s");
  ASSERT_EQ(latest->moments.size(), 1u);
  EXPECT_EQ(host_event_words(latest->moments.front().event), "began hosting");
}

// A view closed during the sleep that brings the record's turn ends without
// asking tovrin' server again or building another version.
TEST(HostViewLive, ClosingDuringTheSleepEndsBeforeTheNextLookup) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  testing::TempDir dir;
  auto feed = std::make_shared<HostViewFeed>();
  auto clock = std::make_shared<Clock::time_point>(Clock::time_point{});
  auto records = std::make_shared<int>(0);
  HostViewRefreshHooks hooks;
  hooks.now = [clock] { return *clock; };
  hooks.sleep = [clock, feed](Clock::duration d) -> Task<Status> {
    *clock += d;
    if (*clock - Clock::time_point{} >= std::chrono::seconds(30)) feed->closed.store(true);
    co_return Status{};
  };
  hooks.record = [records](std::filesystem::path) -> Task<Result<central::HostRecordView>> {
    ++*records;
    co_return fail("tovrin' server didn't answer within 3 s");
  };
  auto ran = (*runtime)->block_on([&]() -> Task<Status> {
    co_await host_view_refresher(dir.path(), feed, hooks);
    co_return Status{};
  }());
  ASSERT_TRUE(ran);
  EXPECT_EQ(*records, 1);                   // only at the start
  EXPECT_EQ(feed->content.version(), 15u);  // every 2 s from 0 to 28 s
}

}  // namespace
}  // namespace tovrin::app::hosting
