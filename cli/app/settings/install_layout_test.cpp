// The installer's layout as the program reads it from its own path.
#include "cli/app/settings/install_layout.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(InstallLayout, OnlyAReleaseFolderUnderVersionsCounts) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;  // root, version
  };
  const std::vector<Case> cases = {
      {"/home/ana/.tovrin-install/versions/0.1.1/bin/tovrin", std::pair{"/home/ana/.tovrin-install", "0.1.1"}},
      {"/versions/0.2.0/bin/tovrin", std::pair{"/", "0.2.0"}},
      {"/opt/t/versions/anything at all/bin/tovrin", std::pair{"/opt/t", "anything at all"}},
      {"/opt/t/bin/tovrin", std::nullopt},
      {"/opt/t/versions/0.1.1/sbin/tovrin", std::nullopt},
      {"/opt/t/version/0.1.1/bin/tovrin", std::nullopt},
      {"/opt/t/versions/bin/tovrin", std::nullopt},
      {"/opt/t/versions/\xff/bin/tovrin", std::nullopt},
      {"/bin/tovrin", std::nullopt},
      {"tovrin", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = install_layout_of_path(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->root, c.want->first) << c.path;
    EXPECT_EQ(got->version, c.want->second) << c.path;
    EXPECT_EQ(install_versions_folder(*got), std::filesystem::path(c.want->first) / "versions");
  }
  // The test program itself was not put in place by the installer.
  EXPECT_FALSE(install_layout());
}

}  // namespace
}  // namespace tovrin::app
