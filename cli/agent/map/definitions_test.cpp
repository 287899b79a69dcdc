#include <gtest/gtest.h>

#include "cli/agent/map/rank.hpp"
#include "cli/agent/search/search.hpp"
#include "testing/run.hpp"

namespace tovrin::search {
namespace {

Definitions defs_of(const fs::path& project, std::string_view text, const fs::path& root,
                    std::vector<std::string> context = {}) {
  auto built = build_matcher(text);
  const Matcher& matcher = std::get<Matcher>(built);
  DefinitionsFilter filter{root, std::nullopt, &matcher, std::string(text), nullptr, std::nullopt, std::move(context)};
  return search_definitions(project, filter);
}

std::vector<std::string> lines_of(const Definitions& d) {
  std::vector<std::string> out;
  for (const auto& [path, line] : d.entries) out.push_back(line);
  return out;
}

TEST(MapDefinitions, NarrowingExactNamesFirstAndNoDefinitions) {
  testing::TempDir dir;
  const fs::path p = fs::canonical(dir.path());
  testing::write_file(p / "src/net/a.rs", "fn parse_args() {}\nfn parse() {}\n");
  testing::write_file(p / "src/net/tcp/b.rs", "struct Parser;\n");
  testing::write_file(p / "src/network.rs", "fn parse() {}\n");
  testing::write_file(p / "py/cache.py", "class Cache:\n    def get(self):\n        pass\n");
  EXPECT_EQ(lines_of(defs_of(p, "parse", p / "src/net")),
            (std::vector<std::string>{"src/net/a.rs:2: fn parse()", "src/net/a.rs:1: fn parse_args()",
                                      "src/net/tcp/b.rs:1: struct Parser;"}));
  EXPECT_EQ(lines_of(defs_of(p, "get", p)), std::vector<std::string>{"py/cache.py:2: def get(self):  (in class Cache)"});
  EXPECT_FALSE(defs_of(p, "nothing", p).no_definitions);
  testing::TempDir other;
  testing::write_file(other.path() / "README.md", "# parse\n");
  testing::write_file(other.path() / "run.sh", "parse() { :; }\n");
  const Definitions none = defs_of(fs::canonical(other.path()), "parse", fs::canonical(other.path()));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.no_definitions);
}

TEST(MapDefinitions, ManyHitsAreRankedTheFilesInViewFirst) {
  testing::TempDir dir;
  const fs::path p = fs::canonical(dir.path());
  for (int i = 0; i < 60; ++i)
    testing::write_file(p / ("m" + std::to_string(10 + i) + ".py"), "def handler_" + std::to_string(i) + "():\n    pass\n");
  testing::write_file(p / "zz_used.py", "def handler_zz():\n    pass\n");
  testing::write_file(p / "caller.py", "handler_zz()\nhandler_zz()\n");
  const std::vector<std::string> lines = lines_of(defs_of(p, "handler", p, {"caller.py"}));
  ASSERT_EQ(lines.size(), 61u);
  // The one the file in view uses ranks first; the others keep their line-text order.
  EXPECT_EQ(lines[0], "zz_used.py:1: def handler_zz():");
  EXPECT_EQ(lines[1], "m10.py:1: def handler_0():");
}

}  // namespace
}  // namespace tovrin::search
