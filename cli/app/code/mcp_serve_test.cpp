// The state `mcp serve` starts with: the two folders as given, and the
// history key loaded for the process first, or a warning when it can't be.
#include "cli/app/code/mcp_serve.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

TEST(McpServeState, LoadsTheHistoryKeyThenKeepsBothFolders) {
  if (sealing_key_ready()) GTEST_SKIP() << "another test in this process set the key";
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "home", project = dir.path() / "odd/../project/";
  const McpServeState state = mcp_serve_state_new(home, project);
  EXPECT_EQ(state.home, home);
  EXPECT_EQ(state.folder, project);  // unchanged, not made canonical
  EXPECT_TRUE(sealing_key_ready());
  struct stat st{};
  ASSERT_EQ(stat((home / "history.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(McpServeState, GoesOnWhenTheKeyCantBeMade) {
  if (sealing_key_ready()) GTEST_SKIP() << "another test in this process set the key";
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "a-file";
  testing::write_file(home, "not a folder");
  ::testing::internal::CaptureStderr();
  const McpServeState state = mcp_serve_state_new(home, "/p");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.home, home);
  EXPECT_EQ(state.folder, "/p");
  EXPECT_FALSE(sealing_key_ready());
  EXPECT_TRUE(said.starts_with("  (-_-)  your history isn't sealed this time: ")) << said;
}

}  // namespace
}  // namespace tovrin::app::code
