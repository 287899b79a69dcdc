// Every test of this binary runs with HOME set to a fresh temporary folder, so
// nothing reads the person's own git settings or ignore files.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace {

class HermeticHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<tovrin::testing::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<tovrin::testing::TempDir> home_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new HermeticHome);

}  // namespace
