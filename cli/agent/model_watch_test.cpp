// The model-change watch: waits end at the first change after they subscribe,
// once however many changes come, and when the handle goes.
#include "cli/agent/model_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;

Task<Result<bool>> ended(Task<void> wait) {
  co_await std::move(wait);
  co_return true;
}

// Whether `wait` ends before `then` (run after the wait has subscribed) and a
// generous limit; `then` runs on the same strand once the wait is suspended.
Task<Result<bool>> ends_after(Task<void> wait, std::function<void()> then) {
  auto done = std::make_shared<bool>(false);
  auto waiter = [](Task<void> w, std::shared_ptr<bool> d) -> Task<void> {
    co_await std::move(w);
    *d = true;
  };
  auto actor = [](std::function<void()> act) -> Task<void> {
    act();
    co_return;
  };
  std::vector<Task<void>> both;
  both.push_back(waiter(std::move(wait), done));
  both.push_back(actor(std::move(then)));
  auto joined = [](std::vector<Task<void>> tasks) -> Task<Result<bool>> {
    co_await join_all(std::move(tasks));
    co_return true;
  };
  auto r = co_await with_timeout(joined(std::move(both)), 20s);
  if (!r) co_return false;
  co_return *done;
}

class Watching : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(Watching, AChangeAfterSubscribingEndsTheWaitOnce) {
  ModelHandle handle;
  auto got = runtime->block_on(ends_after(model_changed_wait(handle), [&] {
    handle.stop_step();
    handle.stop_step();
  }));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST_F(Watching, AChangeBeforeTheFirstPollDoesNotCount) {
  ModelHandle handle;
  Task<void> wait = model_changed_wait(handle);
  handle.stop_step();  // before the wait is first polled
  auto got = runtime->block_on(with_timeout(ended(std::move(wait)), 100ms));
  EXPECT_FALSE(got.has_value()) << "the wait should still be waiting";
  // A wait from a version seen earlier ends at once.
  const std::uint64_t before = handle.watch().version();
  handle.stop_step();
  auto since = runtime->block_on(with_timeout(ended(handle.watch().changed_since(before)), 20s));
  EXPECT_TRUE(since.has_value());
}

TEST_F(Watching, TheHandleGoingEndsEveryWait) {
  auto handle = std::make_unique<ModelHandle>();
  Task<void> first = model_changed_wait(*handle);
  Task<void> second = model_changed_wait(*handle);
  auto both = [](Task<void> a, Task<void> b) -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(std::move(a));
    tasks.push_back(std::move(b));
    co_await join_all(std::move(tasks));
  };
  auto got = runtime->block_on(ends_after(both(std::move(first), std::move(second)), [&] { handle.reset(); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST_F(Watching, AHandleGoneBeforeTheFirstPollEndsTheWaitAtOnce) {
  auto handle = std::make_unique<ModelHandle>();
  Task<void> wait = model_changed_wait(*handle);
  handle.reset();  // before the wait is first polled
  auto got = runtime->block_on(with_timeout(ended(std::move(wait)), 20s));
  EXPECT_TRUE(got.has_value()) << "nothing will ever change: the wait must not wait";
}

}  // namespace
}  // namespace tovrin::agent
