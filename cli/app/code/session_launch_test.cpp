// The launch's wait for its screen: what the screen's thread ends with is the
// launch's result, a screen that throws included.
#include "cli/app/code/session_launch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/boxed_task.hpp"

namespace tovrin::app::code {
namespace {

// The session's signals as the launch races them: nothing ends it but the race.
Task<void> sl_never() {
  StopSignal never;
  (void)co_await never.wait();
}

TEST(SessionLaunch, TheScreensThreadEndingIsTheLaunchsResultAThrowIncluded) {
  auto runtime = Runtime::create().value();
  const struct {
    const char* name;
    std::function<Status()> screen;
    std::optional<std::string> error;  // none: the launch goes on as a success
  } cases[] = {
      {"ended", [] { return Status{}; }, std::nullopt},
      {"its own error", [] { return Status(fail("the terminal went away")); }, "the terminal went away"},
      // Before, the race dropped the throw and the launch went on as a success.
      {"threw", []() -> Status { throw std::runtime_error("a bad row"); }, "an unexpected failure: a bad row"},
  };
  for (const auto& c : cases) {
    auto got = runtime->block_on(testing::boxed(launch_screen_await(c.screen, sl_never())));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    if (!c.error) {
      EXPECT_TRUE(got->has_value()) << c.name << ": " << got->error().text();
      continue;
    }
    ASSERT_FALSE(got->has_value()) << c.name;
    EXPECT_EQ(got->error().text(), *c.error) << c.name;
  }
}

}  // namespace
}  // namespace tovrin::app::code
