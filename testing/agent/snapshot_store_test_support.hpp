// A snapshot store over an empty project in a fresh home, for the review's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/agent/snapshots/store.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project_);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    auto s = checkpoint_store_open(home_.path() / "snapshots", project_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  void put(const std::string& name, const std::string& text) { testing::write_file(project_ / name, text); }
  std::string snap() {
    auto tree = checkpoint_snapshot_tree(*store_);
    EXPECT_TRUE(tree) << tree.error().text();
    return tree ? *tree : std::string();
  }

  testing::TempDir home_, work_;
  std::filesystem::path project_ = work_.path() / "p";
  std::optional<CheckpointStore> store_;
};

}  // namespace tovrin::agent
