#include "cli/agent/map/rank.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/agent/map/for_text.hpp"

namespace tovrin::agent {
namespace {

using Strings = std::set<std::string>;

TEST(MapWords, PathsAttachmentsWordsAndKeys) {
  const std::vector<std::string> files = {"lib/a.ts", "src/net/conn.rs", "src/util.rs", "tools/util.rs"};
  JobWords w = job_words("Fix the crash in @src/net/conn.rs, and look at util.rs. Also ./lib/a.ts#L10 and src/app.rs:42",
                         files);
  EXPECT_EQ(w.attached_files, Strings({"src/net/conn.rs"}));
  EXPECT_EQ(w.named_files, Strings({"lib/a.ts", "src/util.rs", "tools/util.rs"}));
  EXPECT_TRUE(w.context_files.empty());
  EXPECT_TRUE(w.words.contains("the") && w.words.contains("Fix") && w.words.contains("conn"));
  EXPECT_FALSE(w.word_keys.contains("the"));
  EXPECT_TRUE(w.word_keys.contains("crash"));
  w = job_words("2fa 404 v2 TheParser getUserName", {});
  EXPECT_FALSE(w.words.contains("2fa") || w.words.contains("404"));
  EXPECT_TRUE(w.words.contains("v2"));
  EXPECT_EQ(w.word_keys, Strings({"getusername", "name", "parser", "theparser", "user"}));
  w = job_words("!!! ???", {});
  EXPECT_TRUE(w.named_files.empty() && w.attached_files.empty() && w.words.empty() && w.word_keys.empty());
  // A vowel sign is alphabetic (Unicode's Alphabetic property), so it stays inside its word.
  w = job_words("नाम सूची", {});
  EXPECT_EQ(w.words, Strings({"नाम", "सूची"}));
  EXPECT_EQ(w.word_keys, Strings({"नाम", "सूची"}));
}

TEST(MapWords, PartsMatchesAndTestPaths) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> parts = {
      {"getUserName", {"get", "user", "name"}},
      {"XMLParser2", {"xmlparser"}},
      {"parse_json_v2", {"parse", "json"}},
      {"utf8Decode", {"utf", "decode"}},
      // Vowel signs are alphabetic; U+00BA is lower-case by its property; U+0130 lowers to two characters.
      {"नामसूची", {"नामसूची"}},
      {"xyzºTail", {"xyzº", "tail"}},
      {"İnfoBox", {"i̇nfo", "box"}},
  };
  for (const auto& [name, want] : parts) EXPECT_EQ(word_parts(name), want) << name;
  EXPECT_TRUE(word_part_matches("user", "users"));
  EXPECT_TRUE(word_part_matches("parser", "parse"));
  EXPECT_FALSE(word_part_matches("get", "gets"));
  EXPECT_FALSE(word_part_matches("config", "configuration"));
  EXPECT_EQ(name_part_match_mask("getUserName", {"users", "nothing", "name"}), 0b101u);
  for (std::string_view yes : {"src/__tests__/a.js", "pkg/foo_test.go", "test_app.py", "web/a.spec.ts", "spec/models/user_spec.rb"})
    EXPECT_TRUE(is_test_path(yes)) << yes;
  for (std::string_view no : {"src/testing/util.rs", "latest.rs"}) EXPECT_FALSE(is_test_path(no)) << no;
}

Tags tags_of(std::vector<std::pair<std::string, std::uint32_t>> defs_at, std::vector<std::pair<std::string, std::uint32_t>> uses) {
  Tags t;
  for (const auto& [name, line] : defs_at) t.outline.defs.push_back(OutlineDef{name, DefKind::function, line, 0, "fn " + name + "()", {}});
  std::sort(uses.begin(), uses.end());
  t.outline.uses = std::move(uses);
  return t;
}

TEST(MapRank, EdgesFamiliesAndFocus) {
  RepoMap map;
  map.files["a.tsx"] = tags_of({}, {{"getUserName", 4}});
  map.files["b.js"] = tags_of({{"getUserName", 1}}, {});
  map.files["c.js"] = tags_of({{"getUserName", 1}}, {});
  map.files["d.py"] = tags_of({{"helper", 1}}, {});
  JobWords words;
  MapRanking unfocused = repo_map_rank(map, words);
  EXPECT_FALSE(unfocused.focused);
  words.attached_files = {"a.tsx"};
  const MapRanking r = repo_map_rank(map, words);
  EXPECT_TRUE(r.focused);
  // a.tsx gives each definer an edge of 10 × √4 ÷ 2 × 50 = 500; they share the teleport's pull equally.
  ASSERT_EQ(r.ranked_files.size(), 4u);
  std::map<std::string, double> rank(r.ranked_files.begin(), r.ranked_files.end());
  EXPECT_NEAR(rank["b.js"], rank["c.js"], 1e-12);
  EXPECT_GT(rank["b.js"], rank["d.py"]);
  EXPECT_EQ(r.ranked_files[0].first == "b.js" || r.ranked_files[0].first == "c.js" || r.ranked_files[0].first == "a.tsx",
            true);
  // Equal scores fall back to path order.
  ASSERT_GE(r.ranked_definitions.size(), 2u);
  EXPECT_EQ(r.ranked_definitions[0].path, "b.js");
  EXPECT_EQ(r.ranked_definitions[1].path, "c.js");
  // A name defined in 26 files of the family gives no edges.
  RepoMap many;
  many.files["use.rs"] = tags_of({}, {{"common", 1}});
  for (int i = 0; i < 26; ++i) many.files["d" + std::to_string(i + 10) + ".rs"] = tags_of({{"common", 1}}, {});
  JobWords named;
  named.named_files = {"use.rs"};
  const MapRanking m = repo_map_rank(many, named);
  for (const auto& d : m.ranked_definitions) EXPECT_LT(d.score, 0.01) << d.path;
}

TEST(MapRank, ShapesByTheUnicodeCaseProperties) {
  // The circled letters are upper- and lower-case by their properties (not their category), so the
  // first name has a camel shape and its edge weighs ten times the plain name's.
  const std::string circled = "Ⓐⓑⓒⓓⓔⓕⓖⓗ";
  RepoMap map;
  map.files["a.rs"] = tags_of({}, {{circled, 1}, {"abcdefgh", 1}});
  map.files["b.rs"] = tags_of({{circled, 1}}, {});
  map.files["c.rs"] = tags_of({{"abcdefgh", 1}}, {});
  JobWords words;
  words.named_files = {"a.rs"};
  const MapRanking r = repo_map_rank(map, words);
  std::map<std::string, double> rank(r.ranked_files.begin(), r.ranked_files.end());
  EXPECT_GT(rank["b.rs"], 5 * rank["c.rs"]);
}

TEST(MapRank, ScoresFollowTheQueryWordsAndTestFiles) {
  const std::vector<std::string> paths = {"src/a.rs", "tests/a.rs"};
  const std::vector<std::pair<std::string, double>> query = {{"user", 2.0}};
  const std::vector<double> weights = {1.0, 0.0};
  const ScoredDefinition a = definition_score({0, "getUser", 1.0}, query, weights, 1.0, paths);
  EXPECT_DOUBLE_EQ(a.score, 1.0 * (1 + 2.0) * (1 + 30.0));
  const ScoredDefinition t = definition_score({1, "getUser", 1.0}, query, weights, 0.0, paths);
  EXPECT_DOUBLE_EQ(t.score, 1.0 * 3.0 * 1 * 0.3);
}

TEST(MapRender, BinarySearchScopesAndLeftOutLines) {
  RepoMap map;
  Tags t;
  t.outline.scopes = {{10, "impl Point"}};
  t.outline.defs = {{"new", DefKind::method, 11, 4, "pub fn new() -> Self", 10u},
                    {"norm", DefKind::method, 14, 4, "pub fn norm(&self) -> f64", 10u},
                    {"new", DefKind::function, 20, 0, "fn new()", std::nullopt}};
  map.files["src/p.rs"] = t;
  const std::vector<ScoredDefinition> ranked = {{"src/p.rs", "norm", 2}, {"src/p.rs", "new", 1}};
  auto one = map_render(map, ranked, {}, 30);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "src/p.rs:\n10\u2502impl Point\n\u22ee\n14\u2502    pub fn norm(&self) -> f64\n\u22ee\n");
  auto both = map_render(map, ranked, {}, 400);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text,
            "src/p.rs:\n10\u2502impl Point\n11\u2502    pub fn new() -> Self\n14\u2502    pub fn norm(&self) -> f64\n"
            "20\u2502fn new()\n");
  EXPECT_EQ(both->shown, std::vector<std::string>{"src/p.rs"});
  EXPECT_FALSE(map_render(map, ranked, {"src/p.rs"}, 400));
  EXPECT_FALSE(map_render(map, ranked, {}, 2));
}

TEST(MapRender, OtherFilesListingOrFolderView) {
  const std::vector<std::string> walked = {"README.md", "src/a/x.rs", "src/b/y.rs", "src/main.rs"};
  EXPECT_EQ(map_other_files(walked, {"src/main.rs"}, 1600),
            "The other files:\n./: README.md\nsrc/a/: x.rs\nsrc/b/: y.rs\n");
  std::vector<std::string> long_names = {"README.md"};
  for (int i = 0; i < 200; ++i) long_names.push_back("src/a/file_" + std::to_string(100 + i) + ".rs");
  long_names.push_back("src/b/y.rs");
  EXPECT_EQ(map_other_files(long_names, {"src/main.rs"}, 1600),
            "The other files' folders (202 files; search or read to see inside):\nsrc/ (201 files)\n./: README.md\n");
  EXPECT_EQ(map_other_files({"a"}, {"a"}, 1600), std::nullopt);
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("d\xc3\xa9" + std::to_string(100 + i) + "/x.rs");
  const std::string cut = *map_other_files(many, {}, 1600);
  EXPECT_TRUE(cut.ends_with(" \u2026\n"));
  EXPECT_LE(cut.size(), 1600u + 5);
  EXPECT_EQ(to_valid_utf8(cut), cut);
}

TEST(MapFilesParagraph, FullListOrFolderView) {
  const std::vector<std::string> files = {"README.md", "src/main.rs", "src/lib.rs"};
  const std::string full = *project_files_paragraph(files, 1600);
  EXPECT_EQ(full, "The project's files, so you needn't list folders to find them:\n./: README.md\nsrc/: main.rs, lib.rs");
  const std::size_t list = full.size() - full.find('\n') - 1;
  EXPECT_EQ(project_files_paragraph(files, list), full);
  std::vector<std::string> more = files;
  for (int i = 0; i < 40; ++i) more.push_back("src/module_" + std::to_string(10 + i) + ".rs");
  const std::string longer = *project_files_paragraph(more, 1600);
  ASSERT_TRUE(longer.starts_with("The project's files,")) << longer;
  EXPECT_EQ(project_files_paragraph(more, longer.size() - longer.find('\n') - 2),
            "The project's folders (43 files in all; search or read to see inside):\nsrc/ (42 files)\n./: README.md");
  EXPECT_EQ(project_files_paragraph({}, 1600), std::nullopt);
  std::vector<std::string> top;
  for (int i = 0; i < 400; ++i) top.push_back("fil\xc3\xa9" + std::to_string(1000 + i) + ".txt");
  const std::string cut = *project_files_paragraph(top, 1600);
  EXPECT_TRUE(cut.starts_with("The project's folders (400 files in all; search or read to see inside):\n./: "));
  EXPECT_TRUE(cut.ends_with(" \u2026"));
  EXPECT_LE(cut.size(), 1604u);
  EXPECT_EQ(to_valid_utf8(cut), cut);
}

}  // namespace
}  // namespace tovrin::agent
