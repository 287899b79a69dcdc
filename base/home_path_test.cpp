// Tests of a path shown with "~" for the home folder.
#include "base/home_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin {
namespace {

// One rule for every caller: the home compared part by part after "." parts,
// ".." steps and trailing "/" are set aside, a home at the root holding every
// absolute path, and the text made valid UTF-8.
TEST(HomePath, APathInsideTheHomeIsShownFromTilde) {
  const struct {
    std::optional<std::string> home;
    std::string path, shown;
  } cases[] = {
      {"/home/me", "/home/me", "~"},
      {"/home/me", "/home/me/", "~"},
      {"/home/me/", "/home/me/p", "~/p"},
      {"/home/./me", "/home/me/p/src", "~/p/src"},
      {"/home/me/.", "/home/me", "~"},
      {"/home/x/../me", "/home/me/p", "~/p"},
      {"/home/me", "/home/me/./p/../q", "~/q"},
      {"/home/me", "/home/meadow", "/home/meadow"},
      {"/home/me", "/home", "/home"},
      {"/home/me", "relative/p", "relative/p"},
      {"/", "/", "~"},
      {"/", "/etc/hosts", "~/etc/hosts"},
      {"/home/me", "/home/me/caf\xe9", "~/caf\xef\xbf\xbd"},
      {"/home/caf\xe9", "/home/caf\xe9/p", "~/p"},
      {"/home/me", "/srv/caf\xe9", "/srv/caf\xef\xbf\xbd"},
      {"", "/home/me/p", "/home/me/p"},
      {std::nullopt, "/home/me/p", "/home/me/p"},
  };
  for (const auto& c : cases) {
    const std::optional<std::filesystem::path> home =
        c.home ? std::optional<std::filesystem::path>(*c.home) : std::nullopt;
    EXPECT_EQ(path_with_tilde(c.path, home), c.shown) << c.home.value_or("(none)") << " " << c.path;
  }
}

}  // namespace
}  // namespace tovrin
