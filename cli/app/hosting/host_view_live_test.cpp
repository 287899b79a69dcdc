#include "cli/app/hosting/host_view_live.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

using Clock = std::chrono::steady_clock;

// The refresher on a made-up clock whose view closes once CLOSE_AT has gone
// by: how often it asked tovrin' server for the record, and the feed.
struct RefresherRun {
  int records = 0;
  std::shared_ptr<HostViewFeed> feed = std::make_shared<HostViewFeed>();
};
RefresherRun refresher_until_closed(const std::filesystem::path& home, std::chrono::seconds close_at) {
  RefresherRun out;
  auto runtime = Runtime::create();
  EXPECT_TRUE(runtime);
  if (!runtime) return out;
  auto feed = out.feed;
  auto clock = std::make_shared<Clock::time_point>(Clock::time_point{});
  auto records = std::make_shared<int>(0);
  HostViewRefreshHooks hooks;
  hooks.now = [clock] { return *clock; };
  hooks.sleep = [clock, feed, close_at](Clock::duration d) -> Task<Status> {
    *clock += d;
    if (*clock - Clock::time_point{} >= close_at) feed->closed.store(true);
    co_return Status{};
  };
  hooks.record = [records](std::filesystem::path) -> Task<Result<central::HostRecordView>> {
    ++*records;
    co_return fail("tovrin' server didn't answer within 3 s");
  };
  auto ran = (*runtime)->block_on([&]() -> Task<Status> {
    co_await host_view_refresher(home, feed, hooks);
    co_return Status{};
  }());
  EXPECT_TRUE(ran);
  out.records = *records;
  return out;
}

// Every 2 s a new version, every 30 s the record again, until the view
// closes; a view closed during the sleep that brings the record's turn ends
// without asking tovrin' server again or building another version.
TEST(HostViewLive, RebuildsEveryTwoSecondsAndTheRecordEveryThirtyUntilClosed) {
  struct Case {
    int close_at;
    int records;
    std::uint64_t versions;
  } cases[] = {
      {65, 3, 33},  // the record at the start, after 30 s and after 60 s; a version every 2 s from 0 to 64 s
      {30, 1, 15},  // closed in the sleep that ends at 30 s: the record only at the start, versions 0 to 28 s
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    (void)files::write_file_atomic(dir.path() / "host-log.jsonl",
                                   R"({"at_ms":)" + std::to_string(unix_now_ms()) +
                                       R"(,"kind":"started","forest":true,"groves":[]})" "\n");
    const RefresherRun run = refresher_until_closed(dir.path(), std::chrono::seconds(c.close_at));
    EXPECT_EQ(run.records, c.records) << c.close_at;
    EXPECT_EQ(run.feed->content.version(), c.versions) << c.close_at;
    const auto latest = run.feed->content.get();
    ASSERT_TRUE(latest) << c.close_at;
    EXPECT_EQ(latest->offline, "tovrin' server didn't answer within 3 s");
    ASSERT_EQ(latest->moments.size(), 1u) << c.close_at;
    EXPECT_EQ(host_event_words(latest->moments.front().event), "began hosting");
  }
}

}  // namespace
}  // namespace tovrin::app::hosting
