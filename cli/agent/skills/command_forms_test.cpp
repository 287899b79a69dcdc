// The forms commands are compared in, the small texts of drafts, the names
// made from commands, and the alignment that finds one run in two tasks.
#include "cli/agent/skills/command_forms.hpp"

#include <gtest/gtest.h>

#include "cli/agent/skills/drafts.hpp"

namespace tovrin::agent {
namespace {

TEST(CommandForms, FiltersFilesAndKeys) {
  EXPECT_EQ(command_without_output_filters("make test 2>&1 | tail -20 | grep FAIL"), "make test 2>&1");
  EXPECT_EQ(command_without_output_filters("make test  | tail -5"), "make test");
  EXPECT_EQ(command_without_output_filters("make test | xargs echo"), "make test | xargs echo");
  EXPECT_EQ(command_without_output_filters("make test | tee log.txt"), "make test | tee log.txt");
  EXPECT_EQ(command_without_output_filters("a|tail  -2"), "a|tail -2");

  EXPECT_EQ(word_file_form("--out=build/x"), "--out=FILE");
  EXPECT_EQ(word_file_form("main.rs"), "FILE");
  EXPECT_EQ(word_file_form("https://x.org/a.rs"), "https://x.org/a.rs");
  EXPECT_EQ(word_file_form("--release"), "--release");
  EXPECT_EQ(word_file_form("-v"), "-v");
  EXPECT_EQ(word_file_form(".gitignore"), ".gitignore");
  EXPECT_EQ(command_file_form("cargo  test src/lib.rs --out=a.json"), "cargo test FILE --out=FILE");

  EXPECT_EQ(command_key("pytest -x  -q tests"), command_key("pytest -q tests -x"));
  EXPECT_NE(command_key("pytest tests"), command_key("pytest other"));
}

TEST(CommandForms, ListsInWordsAndChangedLines) {
  EXPECT_EQ(list_in_words({}), "");
  EXPECT_EQ(list_in_words({"a"}), "a");
  EXPECT_EQ(list_in_words({"a", "b"}), "a and b");
  EXPECT_EQ(list_in_words({"a", "b", "c", "d", "e"}), "a, b and c and 2 more");
  EXPECT_EQ(lines_changed("a\nb\nc", "a\nb\nx\nc"), std::vector<std::string>{"+ x"});
  EXPECT_EQ(lines_changed("a\nb", "a\nc"), (std::vector<std::string>{"- b", "+ c"}));
  EXPECT_EQ(lines_changed("a\na", "a\na\na"), std::vector<std::string>{"+ a"});
}

TEST(CommandForms, RepeatedCommandsAcrossTwoRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> earlier, now;
    std::optional<std::vector<std::string>> shown;
  };
  const std::vector<Case> cases = {
      {"same commands, options in another order", {"cargo build", "cargo test -q --lib"},
       {"cargo build", "cargo test --lib -q"}, std::vector<std::string>{"cargo build", "cargo test --lib -q"}},
      {"other files", {"black a.py", "pytest tests/a.py"}, {"black b.py", "pytest tests/a.py"},
       std::vector<std::string>{"black FILE", "pytest tests/a.py"}},
      {"one shared command", {"make", "make test"}, {"make lint", "make test"}, std::nullopt},
      {"a command repeated three times counts once", {"make test", "make test", "make test"},
       {"make test", "make test"}, std::nullopt},
      {"an extra command in the middle", {"npm ci", "npm test"}, {"npm ci", "git status", "npm test"},
       std::vector<std::string>{"npm ci", "npm test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> es, ns;
    for (const std::string& x : c.earlier) es.push_back(command_file_form(x));
    for (const std::string& x : c.now) ns.push_back(command_file_form(x));
    const auto got = repeated_commands(c.earlier, es, c.now, ns);
    ASSERT_EQ(got.has_value(), c.shown.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->second, *c.shown) << c.what;
    }
  }
}

TEST(SkillNames, SlugsAndNamesFromCommands) {
  EXPECT_EQ(skill_name_slug("Tidy The Imports!"), "tidy-the-imports");
  EXPECT_EQ(skill_name_slug("!!!"), std::nullopt);
  EXPECT_EQ(skill_name_slug(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(skill_name_slug("alpha-beta-gamma-delta-epsilon-zeta-eta-theta"), "alpha-beta-gamma-delta-epsilon-zeta-eta");
  EXPECT_EQ(growing_skill_name({"cargo build", "cargo test"}), "cargo-build-cargo-test");
  EXPECT_EQ(growing_skill_name({"python -m pytest"}), "pytest");
  EXPECT_EQ(growing_skill_name({"bash scripts/deploy.sh"}), "deploy");
  EXPECT_EQ(growing_skill_name({"./scripts/deploy.sh FILE"}), "deploy-sh");
  EXPECT_EQ(growing_skill_name({"npm run build", "npm run lint"}), "npm-run");
  EXPECT_EQ(growing_skill_name({"cargo test", "cargo test --release"}), "cargo-test");
  EXPECT_EQ(growing_skill_name({"!!! ???"}), "steps");
  EXPECT_EQ(description_one_line(std::string(300, 'd')), std::string(239, 'd') + "…");
  EXPECT_EQ(description_one_line("say  \"hi\"\n now"), "say 'hi' now");
}

TEST(SkillDrafts, TheDraftFilesCheck) {
  const auto ok = skill_draft_check("---\nname: Tidy Imports\ndescription: When imports\n  need tidying\n---\n\n1. Run `isort .`\n");
  ASSERT_TRUE(std::holds_alternative<SkillDraftText>(ok));
  EXPECT_EQ(std::get<SkillDraftText>(ok).name, "tidy-imports");
  EXPECT_EQ(std::get<SkillDraftText>(ok).description, "When imports need tidying");
  EXPECT_EQ(std::get<SkillDraftText>(ok).instructions, "1. Run `isort .`");
  EXPECT_EQ(std::get<std::string>(skill_draft_check("---\nname: x\n---\nbody")),
            "the draft's file has no front matter with its description: put it back, or drop the draft");
  EXPECT_EQ(std::get<std::string>(skill_draft_check("---\ndescription: d\n---\nbody")),
            "the draft's file has no name in its front matter: put one back, or drop the draft");
  EXPECT_EQ(std::get<std::string>(skill_draft_check("---\nname: x\ndescription: d\n---\n  \n")),
            "the draft's file has no instructions after its front matter");
}

}  // namespace
}  // namespace tovrin::agent
