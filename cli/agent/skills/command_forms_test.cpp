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

// A word names a file once the quotes at its ends are off; a name whose only
// "." is its first character (".py", ".md") is no file name.
TEST(CommandForms, WordsThatNameFiles) {
  struct Case {
    std::string_view word;
    bool file;
  };
  const Case cases[] = {
      {"main.rs", true},        {"SRC.PY", true},          {"tests/", true},        {"\"tests/a.py\"", true},
      {"'main.py'", true},      {"\"main.py\"", true},     {"'\"notes.md\"'", true}, {"'-x.py'", false},
      {".py", false},           {"'.md'", false},          {"a.b.json", true},      {".gitignore", false},
      {"Makefile", false},      {"https://x.org/a.rs", false}, {"--out=a.py", false}, {"", false},
      {"''", false},            {"main.py'x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_file_name(c.word), c.file) << "[" << c.word << "]";
  EXPECT_EQ(word_file_form("'main.py'"), "FILE");
  EXPECT_EQ(word_file_form(".py"), ".py");
  EXPECT_EQ(word_file_form("--out='a.json'"), "--out=FILE");
  EXPECT_EQ(growing_skill_name({"python 'main.py'"}), "main");
  EXPECT_EQ(growing_skill_name({"python main.py"}), "main");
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

// The generated-files skill is written from its template, without the model.
TEST(SkillDrafts, AGeneratedFilesSkillFromItsTemplate) {
  const SkillDraftText one =
      generated_files_skill("  tree-sitter   generate\n", {"src/grammar.rs"}, {"grammar.js"}, std::string("cargo test"));
  EXPECT_EQ(one.name, "grammar-is-generated");
  EXPECT_EQ(one.description,
            "src/grammar.rs is generated by `tree-sitter generate`: change grammar.js and run it; never edit it by hand.");
  EXPECT_EQ(one.instructions,
            "# src/grammar.rs is generated\n\n`tree-sitter generate` writes src/grammar.rs. To change what it hold:\n\n"
            "1. Change the source: grammar.js.\n2. Run `tree-sitter generate`.\n3. Run the tests: `cargo test`.\n\n"
            "Edits made to src/grammar.rs by hand are lost the next time `tree-sitter generate` runs.");
  EXPECT_EQ(one.lines_left_out, 0u);

  const SkillDraftText four =
      generated_files_skill("protoc --out=\"gen\" api.proto", {"gen/a.pb.h", "gen/b.pb.h", "gen/c.pb.h", "gen/d.pb.h"}, {},
                            std::nullopt);
  EXPECT_EQ(four.name, "a-pb-is-generated");
  EXPECT_EQ(four.description,
            "gen/a.pb.h, gen/b.pb.h and gen/c.pb.h and 1 more are generated by `protoc --out='gen' api.proto`; never "
            "edit them by hand.");
  EXPECT_NE(four.instructions.find("To change what they hold:\n\n1. Change what the generator reads.\n"),
            std::string::npos)
      << four.instructions;
  EXPECT_NE(four.instructions.find("3. Run the tests.\n"), std::string::npos) << four.instructions;

  const SkillDraftText long_one = generated_files_skill(std::string(130, 'g'), {"Makefile.in"}, {}, std::nullopt);
  EXPECT_EQ(long_one.name, "makefile-is-generated");
  EXPECT_NE(long_one.instructions.find("`" + std::string(120, 'g') + "` writes"), std::string::npos);
  EXPECT_EQ(generated_files_skill("make", {}, {}, std::nullopt).name, "is-generated");
  EXPECT_EQ(generated_files_skill("make", {"...."}, {}, std::nullopt).name, "is-generated");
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
  // With its closing line gone, the front matter runs to the end: no instructions follow it.
  for (std::string_view text : {"---\nname: x\ndescription: d\n---\n  \n", "---\nname: x\ndescription: d\n1. Run `make`\n"})
    EXPECT_EQ(std::get<std::string>(skill_draft_check(text)), "the draft's file has no instructions after its front matter")
        << text;
}

}  // namespace
}  // namespace tovrin::agent
