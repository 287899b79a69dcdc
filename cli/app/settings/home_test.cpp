#include "cli/app/settings/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "cli/app/settings/folder_name.hpp"

namespace tovrin::app {
namespace {

// Restores the two variables this test changes.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TOVRIN_HOME", "HOME"})
      if (const char* v = std::getenv(name)) saved_[name] = v;
  }
  void TearDown() override {
    for (const char* name : {"TOVRIN_HOME", "HOME"}) {
      if (saved_.count(name)) setenv(name, saved_[name].c_str(), 1);
      else unsetenv(name);
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(HomeEnv, TovrinHomeWinsUnchanged) {
  setenv("TOVRIN_HOME", "/nowhere/at/all", 1);
  setenv("HOME", "/home/x", 1);
  EXPECT_EQ(tovrin_home().value(), "/nowhere/at/all");
  EXPECT_EQ(config_path(*tovrin_home()), "/nowhere/at/all/config.json");
}

TEST_F(HomeEnv, HomeThenTheUserDatabase) {
  unsetenv("TOVRIN_HOME");
  setenv("HOME", "/home/x", 1);
  EXPECT_EQ(tovrin_home().value(), "/home/x/.tovrin");
  setenv("HOME", "", 1);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(tovrin_home().value(), std::filesystem::path(pw->pw_dir) / ".tovrin");
}

TEST_F(HomeEnv, PathFolderNameIsTheLastComponentOrTheWholePathAsShown) {
  setenv("HOME", "/home/ana", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ana/src/tovrin", "tovrin"},
      {"/home/ana/src/tovrin/", "tovrin"},
      {"/srv/./app/.", "app"},
      {"relative/dir", "dir"},
      {"/", "/"},  // a root has no last component
      {"//", "//"},
      {"/home/ana/..", "~/.."},  // the whole path in its display form
      {"/srv/..", "/srv/.."},
      {"", ""},
      {"/data/caf\xe9", "caf\xef\xbf\xbd"},  // a byte that isn't UTF-8 becomes U+FFFD
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_folder_name(path), want) << path;
}

TEST_F(HomeEnv, PathsUnderTheHomeFolderShowFromTilde) {
  struct Case {
    std::string home, path, shown;
  };
  const std::vector<Case> cases = {
      {"/home/ann", "/home/ann/.tovrin/config.json", "~/.tovrin/config.json"},
      {"/home/ann", "/home/ann", "~/"},
      {"/home/ann", "/home/ann/", "~/"},
      {"/home/ann/", "/home/ann/x", "~/x"},
      {"/home/ann", "/home//ann//x/", "~/x"},
      {"/home/ann", "/home/anna/x", "/home/anna/x"},
      {"/home/ann", "/home", "/home"},
      {"/home/ann", "relative/x", "relative/x"},
      {"/home/ann", "/home/ann/caf\xe9", "~/caf\xef\xbf\xbd"},
      {"/home/ann", "/srv/caf\xe9", "/srv/caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(path_for_display(c.path), c.shown) << c.home << " " << c.path;
  }
  // Without HOME, the user database's home folder.
  setenv("HOME", "", 1);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(path_for_display(std::filesystem::path(pw->pw_dir) / "x"), "~/x");
}

}  // namespace
}  // namespace tovrin::app
