#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/trust/gather.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

struct RulesProject {
  testing::TempDir dir;
  fs::path top = fs::canonical(dir.path()) / "p";
  fs::path home = fs::canonical(dir.path()) / "home";
  RulesProject() {
    fs::create_directories(top / ".git");
    fs::create_directories(home);
  }
  void write(const fs::path& rel, const std::string& text) const { testing::write_file(top / rel, text); }
  void home_write(const fs::path& rel, const std::string& text) const { testing::write_file(home / rel, text); }
  RulesText read(bool trusted, const fs::path& in = {}) const {
    return rules_files_read(in.empty() ? top : top / in, home, trusted, nullptr);
  }
};

std::vector<std::string> names_and_states(const RulesText& r) {
  std::vector<std::string> out;
  for (const RulesFile& f : r.files) out.push_back(f.name + "=" + std::to_string(static_cast<int>(f.status)));
  return out;
}

TEST(RulesFiles, WhichFilesInWhatOrder) {
  RulesProject p;
  p.home_write("AGENTS.md", "home rules");
  p.home_write("rules/style.md", "home style");
  p.write("AGENTS.md", "top agents");
  p.write("CLAUDE.md", "top claude, never read beside AGENTS.md");
  p.write("TOVRIN.md", "top tovrin");
  p.write("TOVRIN.local.md", "top local");
  p.write("a/CLAUDE.md", "middle claude");
  p.write("a/b/AGENTS.md", "  \n\t ");  // white space alone leaves no entry
  p.write("a/b/.tovrin/rules/x.md", "nearest rules folder");
  p.write("a/b/TOVRIN.local.md", "nearest local");
  const RulesText r = p.read(true, "a/b");
  ASSERT_TRUE(r.text);
  const std::string want =
      "The project's notes, each from the file named; the nearest come last, and win where they differ."
      "\n\n== ~/.tovrin/AGENTS.md, yours for every project ==\nhome rules"
      "\n\n== ~/.tovrin/rules/style.md, yours for every project ==\nhome style"
      "\n\n== ../../AGENTS.md ==\ntop agents\n\n== ../../TOVRIN.md ==\ntop tovrin"
      "\n\n== ../CLAUDE.md ==\nmiddle claude\n\n== .tovrin/rules/x.md ==\nnearest rules folder"
      "\n\n== ../../TOVRIN.local.md ==\ntop local\n\n== TOVRIN.local.md ==\nnearest local";
  EXPECT_EQ(*r.text, want);
  EXPECT_EQ(r.tokens, (want.size() + 2) / 3);
  EXPECT_FALSE(r.cut_note);
  EXPECT_EQ(r.files.front().name, "~/.tovrin/AGENTS.md");
  // Untrusted: the person's rules alone; the project's wait for the person's yes.
  const RulesText untrusted = p.read(false, "a/b");
  EXPECT_EQ(untrusted.text->find("top agents"), std::string::npos);
  EXPECT_NE(untrusted.text->find("home rules"), std::string::npos);
  ASSERT_EQ(untrusted.files.size(), 8u);
  EXPECT_EQ(untrusted.files[2].name, "../../AGENTS.md");
  EXPECT_EQ(untrusted.files[2].status, RulesFileStatus::waiting_trust);
  // No rules files at all.
  RulesProject empty;
  const RulesText none = rules_files_read(empty.top, std::nullopt, true, nullptr);
  EXPECT_FALSE(none.text);
  EXPECT_EQ(none.tokens, 0u);
}

TEST(RulesFiles, TheCutKeepsTheNearestFirst) {
  RulesProject p;
  p.home_write("AGENTS.md", "home rules");
  p.write("AGENTS.md", std::string(9000, 'a'));
  const RulesText r = p.read(true);
  ASSERT_TRUE(r.text && r.cut_note);
  EXPECT_EQ(*r.cut_note,
            "the rules files come to more than 2000 tokens, so tovrin code cut ~/.tovrin/AGENTS.md and AGENTS.md to "
            "fit; the nearer files are kept first");
  EXPECT_NE(r.text->find("\n\n== AGENTS.md ==\n" + std::string(5982, 'a') + " \u2026"), std::string::npos);
  EXPECT_EQ(r.text->find(std::string(5983, 'a')), std::string::npos);
  EXPECT_EQ(r.text->find("home rules"), std::string::npos);
  EXPECT_EQ(names_and_states(r), (std::vector<std::string>{"~/.tovrin/AGENTS.md=3", "AGENTS.md=2"}));
  // A cut never ends inside a character.
  RulesProject q;
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\xc3\xa9";
  q.write("AGENTS.md", "a" + wide);
  const RulesText cut = q.read(true);
  EXPECT_EQ(to_valid_utf8(*cut.text), *cut.text);
}

TEST(RulesFiles, ImportsTheirLimitsAndWhatIsNoImport) {
  RulesProject p;
  p.write("AGENTS.md",
          "See @docs/style.md. Mail me@example.com or @someone, (@notes.md) and `@code.md` and @@twice.md.\n"
          "```\n@fenced.md\n```\nAlso @docs/gone.md and @loop.md\n");
  p.write("docs/style.md", "Tabs.");
  p.write("notes.md", "Notes.");
  p.write("code.md", "never");
  p.write("fenced.md", "never");
  p.write("loop.md", "loop @AGENTS.md and @d1.md");
  p.write("d1.md", "1 @d2.md");
  p.write("d2.md", "2 @d3.md");
  p.write("d3.md", "3 @d4.md");
  p.write("d4.md", "4 @d5.md");
  p.write("d5.md", "5");
  const RulesText r = p.read(true);
  ASSERT_TRUE(r.text);
  EXPECT_NE(r.text->find("== docs/style.md, imported by AGENTS.md ==\nTabs."), std::string::npos) << *r.text;
  EXPECT_NE(r.text->find("== notes.md, imported by AGENTS.md ==\nNotes."), std::string::npos);
  EXPECT_EQ(r.text->find("never"), std::string::npos);
  EXPECT_NE(r.text->find("== d3.md, imported by d2.md ==\n3"), std::string::npos);
  EXPECT_EQ(r.text->find("== d4.md"), std::string::npos);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"d3.md imports d4.md, not read: imports go four files deep at most"}));
  std::vector<std::string> states = names_and_states(r);
  EXPECT_NE(std::find(states.begin(), states.end(), "docs/gone.md=6"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "AGENTS.md=7"), states.end());  // the cycle: an entry, no note
  EXPECT_EQ(rules_import_refs("``@a.md`` and ` x`@b.md ```c"), (std::vector<std::string>{"b.md"}));
  // A fence may stand after up to three characters of any white space; four put it in the text.
  const std::vector<std::pair<std::string, std::vector<std::string>>> fences = {
      {"\u3000```\n@in.md\n```\n@out.md", {"out.md"}},
      {" \t\u00a0~~~\n@in.md\n~~~\n@out.md", {"out.md"}},
      {"  \u00a0 ```\n@four.md", {"four.md"}},
  };
  for (const auto& [text, refs] : fences) EXPECT_EQ(rules_import_refs(text), refs) << text;
}

TEST(RulesFiles, RulesFoldersFrontMatterAndPathRules) {
  RulesProject p;
  p.write(".tovrin/rules/rs.md", "---\npaths: [src/**/*.rs, 'tests/*.rs']\n---\nUse anyhow.\n");
  p.write(".tovrin/rules/A.md", "Capital.");
  p.write(".tovrin/rules/a/z.md", "Deeper.");
  p.write(".tovrin/rules/b.MD", "Any case.");
  p.write(".tovrin/rules/c.markdown", "never");
  p.write(".tovrin/rules/1/2/3/4/deep.md", "never");
  p.write("sub/.tovrin/rules/sub.md", "---\npaths:\n  - ./src/*.rs\n\n  - \"x\"\n---\nSub rules.");
  const RulesText r = p.read(true);
  EXPECT_NE(r.text->find("== .tovrin/rules/A.md ==\nCapital.\n\n== .tovrin/rules/a/z.md ==\nDeeper.\n\n== "
                         ".tovrin/rules/b.MD ==\nAny case."),
            std::string::npos)
      << *r.text;
  EXPECT_EQ(r.text->find("never"), std::string::npos);
  ASSERT_EQ(r.scoped_rules.size(), 1u);  // sub/ is no folder of the chain
  const PathRule& rule = r.scoped_rules[0];
  EXPECT_EQ(rule.text,
            "\n\n(Rules for src/**/*.rs, tests/*.rs, from .tovrin/rules/rs.md; they go with the files they name:)\nUse "
            "anyhow.");
  EXPECT_EQ(rule.base_folder, p.top);
  EXPECT_TRUE(rule.matches("src/a/b.rs"));
  EXPECT_TRUE(rule.matches("tests/x.rs"));
  EXPECT_FALSE(rule.matches("tests/a/x.rs"));
  const RulesText sub = p.read(true, "sub");
  ASSERT_EQ(sub.scoped_rules.size(), 2u);
  EXPECT_EQ(sub.scoped_rules[1].base_folder, p.top / "sub");
  EXPECT_TRUE(sub.scoped_rules[1].matches("src/a.rs"));
  EXPECT_FALSE(sub.scoped_rules[1].matches("src/x/a.rs"));

  const std::vector<std::pair<std::string, std::vector<std::string>>> fronts = {
      {"---\npaths: src/{a,b}/*.md\n---\nx", {"src/{a,b}/*.md"}},
      {"---\npaths: []\n---\nx", {}},
      {"---\npaths:\n- a\n- b\nother: 1\n---\nx", {"a", "b"}},
  };
  for (const auto& [text, globs] : fronts) {
    auto [got, body] = rules_front_matter_paths(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, globs) << text;
    EXPECT_EQ(body, "x");
  }
  auto [none, whole] = rules_front_matter_paths("---\npaths: [a]\nno end");
  EXPECT_FALSE(none);
  EXPECT_EQ(whole, "---\npaths: [a]\nno end");
}

TEST(RulesFiles, RefusalsAreNamed) {
  RulesProject p;
  p.write(".tovrin/rules/.env.md", "secret");
  p.write(".tovrin/rules/bin.md", std::string(8191, 'a') + '\0');
  p.write(".tovrin/rules/late.md", std::string(8192, 'a') + '\0');
  const RulesText r = p.read(true);
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         ".tovrin/rules/.env.md, not read: it usually holds secrets, so it's never read as rules",
                         ".tovrin/rules/bin.md, not read: it isn't text"}));
  EXPECT_NE(r.text->find("== .tovrin/rules/late.md =="), std::string::npos);
}

// A file that holds more than its size says (one that grew after the look at
// its size) is refused by what it holds, not taken for no file at all.
TEST(RulesFiles, AFileHoldingMoreThanItsSizeSaysIsRefusedForItsSize) {
  const fs::path map = "/proc/self/pagemap";
  if (!testing::sizeless_file_holding_more_than(16u << 20, map)) GTEST_SKIP() << "no page map of that much here";
  RulesProject p;
  fs::create_directories(p.top / ".tovrin/rules");
  fs::create_symlink(map, p.top / ".tovrin/rules/big.md");
  const RulesText r = p.read(true);
  EXPECT_EQ(r.notes, (std::vector<std::string>{".tovrin/rules/big.md, not read: it's 16 MB or more"}));
}

// The trust gathering pins the instruction files it lists; the reading reads
// those same files, so a CLAUDE.md that an AGENTS.md entry hides is never read
// unpinned, even when that entry is no file.
TEST(RulesFiles, TheInstructionFilesReadAreTheOnesTheTrustPins) {
  RulesProject p;
  fs::create_directories(p.top / "AGENTS.md");
  p.write("CLAUDE.md", "hidden claude");
  p.write("TOVRIN.md", "top tovrin");
  const RulesText r = p.read(true);
  std::vector<fs::path> candidates;
  for (const RulesFileCandidate& c : rules_file_candidates(p.top)) candidates.push_back(c.path);
  EXPECT_EQ(candidates, (std::vector<fs::path>{p.top / "AGENTS.md", p.top / "TOVRIN.md"}));
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->find("hidden claude"), std::string::npos) << *r.text;
  EXPECT_NE(r.text->find("== TOVRIN.md ==\ntop tovrin"), std::string::npos) << *r.text;
  EXPECT_EQ(r.notes, (std::vector<std::string>{"AGENTS.md, not read: it isn't a file"}));
}

TEST(RulesFiles, AnEntryOnlyForAFileWithItsTokensFromItsSize) {
  RulesProject p;
  p.write("ten.md", "0123456789");
  p.write("nine.md", "012345678");
  p.write("empty.md", "");
  p.write("dir/inside.md", "x");
  struct Case {
    const char* path;
    std::optional<std::uint64_t> tokens;  // none: no entry
  } cases[] = {
      {"ten.md", 4}, {"nine.md", 3}, {"empty.md", 0}, {"dir", std::nullopt}, {"missing.md", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<RulesFile> files(1);  // an entry already there stays first
    files[0].name = "kept";
    rules_file_entry_add(files, p.top, p.top / c.path, RulesFileKind::personal_local);
    ASSERT_EQ(files.size(), c.tokens ? 2u : 1u) << c.path;
    EXPECT_EQ(files[0].name, "kept") << c.path;
    if (!c.tokens) continue;
    EXPECT_EQ(files[1].path, p.top / c.path) << c.path;
    EXPECT_EQ(files[1].name, c.path) << c.path;
    EXPECT_EQ(files[1].kind, RulesFileKind::personal_local) << c.path;
    EXPECT_EQ(files[1].status, RulesFileStatus::listed) << c.path;
    EXPECT_EQ(files[1].tokens, *c.tokens) << c.path;
  }
}

TEST(RulesFiles, ListingsWithoutReadingAndWhatTheProjectBringsIn) {
  RulesProject p;
  p.write("a/CLAUDE.md", "0123456789");
  p.write("a/TOVRIN.local.md", "mine");
  p.write("a/.claude/rules/x.md", "x");
  const std::vector<RulesFile> listed = rules_file_names(p.top / "a", p.top);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "a/CLAUDE.md");
  EXPECT_EQ(listed[0].status, RulesFileStatus::listed);
  EXPECT_EQ(listed[0].tokens, 4u);
  EXPECT_EQ(listed[1].name, "a/.claude/rules/x.md");
  EXPECT_EQ(listed[2].kind, RulesFileKind::personal_local);
  EXPECT_EQ(relative_path_display(p.top / "a" / "b", p.top, p.top / "TOVRIN.local.md"), "../../TOVRIN.local.md");
  EXPECT_EQ(relative_path_display(p.top / "a", p.top, p.top / "a" / "x.md"), "x.md");
  // The local file, a path-scoped file and an import (here from outside the project) are what
  // the project's rules bring in besides its plain rules files.
  p.write("AGENTS.md", "@../shared.md");
  testing::write_file(p.top.parent_path() / "shared.md", "shared");
  p.write(".tovrin/rules/rs.md", "---\npaths: [\"*.rs\"]\n---\nRust.");
  p.write("TOVRIN.local.md", "mine");
  const ImportTest yes = [](std::string_view, const fs::path&) { return true; };
  const std::vector<RulesFileListed> brought = project_rules_files_list(p.top, std::nullopt, yes);
  ASSERT_EQ(brought.size(), 3u);
  const std::string shared = (p.top.parent_path() / "shared.md").string();  // outside the project: shown whole
  EXPECT_EQ(brought[0].shown, shared);
  EXPECT_TRUE(brought[0].import);
  EXPECT_EQ(brought[1].shown, ".tovrin/rules/rs.md");
  EXPECT_FALSE(brought[1].import);
  EXPECT_EQ(brought[2].shown, "TOVRIN.local.md");
  EXPECT_EQ(brought[2].path, p.top / "TOVRIN.local.md");
  // With a question for imports from outside, a no leaves the import waiting.
  const RulesText asked = rules_files_read(p.top, std::nullopt, true, [](const fs::path&, const fs::path&) { return false; });
  EXPECT_EQ(asked.notes, (std::vector<std::string>{"AGENTS.md imports " + shared + ", from outside the project, not "
                                                   "read: the trust screen asks you about it first"}));
  EXPECT_EQ(asked.text->find("imported by"), std::string::npos);
  // The note names the import whole, a "," in its path too.
  p.write("AGENTS.md", "@../notes,old.md");
  testing::write_file(p.top.parent_path() / "notes,old.md", "old");
  const std::string old = (p.top.parent_path() / "notes,old.md").string();
  const RulesText comma = rules_files_read(p.top, std::nullopt, true, [](const fs::path&, const fs::path&) { return false; });
  EXPECT_EQ(comma.notes, (std::vector<std::string>{"AGENTS.md imports " + old + ", from outside the project, not "
                                                   "read: the trust screen asks you about it first"}));
}

// A rules file outside the project is named from "~" under HOME (made
// canonical) and whole elsewhere, as text the screen can show.
TEST(RulesFiles, AFileOutsideTheProjectIsShownFromTheHomeFolder) {
  RulesProject p;
  testing::ScopedEnv env;
  env.set("HOME", (p.home / ".").string());
  const struct {
    fs::path path;
    std::string shown;
  } cases[] = {
      {p.home / "rules" / "style.md", "~/rules/style.md"},
      {p.home / "caf\xe9.md", "~/caf\xef\xbf\xbd.md"},
      {"/srv/caf\xe9.md", "/srv/caf\xef\xbf\xbd.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path_display(p.top, std::nullopt, c.path), c.shown) << c.path;
}

// What the trust gathering lists follows the import test: an import from
// outside that isn't pinned is listed, so the person is asked about it, but
// what it imports in turn waits until it is; the project's own imports are
// rules, only those from outside imports.
TEST(RulesFiles, TheTrustListingHonoursTheImportTest) {
  RulesProject p;
  p.write("AGENTS.md", "@docs/inside.md\n@../shared.md\n");
  p.write("docs/inside.md", "inside");
  testing::write_file(p.top.parent_path() / "shared.md", "@./deeper.md");
  testing::write_file(p.top.parent_path() / "deeper.md", "deeper");
  const std::string shared = (p.top.parent_path() / "shared.md").string();
  const std::string deeper = (p.top.parent_path() / "deeper.md").string();
  std::vector<std::string> tested;
  auto names = [](const std::vector<RulesFileListed>& listed) {
    std::vector<std::pair<std::string, bool>> out;
    for (const RulesFileListed& l : listed) out.emplace_back(l.shown, l.import);
    return out;
  };
  const ImportTest no = [&tested](std::string_view shown, const fs::path&) {
    tested.emplace_back(shown);
    return false;
  };
  EXPECT_EQ(names(project_rules_files_list(p.top, p.home, no)),
            (std::vector<std::pair<std::string, bool>>{{"docs/inside.md", false}, {shared, true}}));
  // Asked by the path the trust pins keep: as the folder shows it.
  EXPECT_EQ(tested, (std::vector<std::string>{"../shared.md"}));
  const ImportTest yes = [](std::string_view, const fs::path&) { return true; };
  EXPECT_EQ(names(project_rules_files_list(p.top, p.home, yes)),
            (std::vector<std::pair<std::string, bool>>{{"docs/inside.md", false}, {shared, true}, {deeper, true}}));
}

struct RulesTask {
  RulesProject p;
  TurnState state{"t", p.top, "m", TaskOptions{}, nullptr};
  std::vector<std::string> notes;
  RulesTask() {
    state.event_sink = [this](const Event& e) {
      if (const auto* n = std::get_if<events::Note>(&e)) notes.push_back(n->message);
    };
    state.options.home_folder = p.home;
  }
};

TEST(RulesForACall, OnceWhileInViewAgainWhenCleared) {
  RulesTask t;
  t.p.write(".tovrin/rules/rs.md", "---\npaths: [src/**/*.rs]\n---\nUse anyhow.");
  t.p.write("src/a/b.rs", "");
  t.p.write("src/a/c.rs", "");
  t.state.rules.project_trusted = true;
  turn_rules_take(t.state);
  ASSERT_EQ(t.state.rules.path_rules.size(), 1u);
  std::string first = "read 1";
  read_rules_for_tool_call(t.state, "c1", {}, {t.p.top / "src/a/b.rs"}, first);
  EXPECT_EQ(first,
            "read 1\n\n(Rules for src/**/*.rs, from .tovrin/rules/rs.md; they go with the files they name:)\nUse anyhow.");
  EXPECT_EQ(t.notes, (std::vector<std::string>{".tovrin/rules/rs.md went with it: its rules are for src/**/*.rs"}));
  t.state.pieces.push_back(ResultRecord{"read", "c1", "", 1, 1, false});
  std::string second = "read 2";
  read_rules_for_tool_call(t.state, "c2", {}, {t.p.top / "src/a/c.rs"}, second);
  EXPECT_EQ(second, "read 2");
  t.state.pieces.back().cleared = true;
  std::string third = "read 3";
  read_rules_for_tool_call(t.state, "c3", {}, {t.p.top / "src/a/c.rs", t.p.top / "src"}, third);
  EXPECT_NE(third, "read 3");
  // With the allowance taken, a note once and nothing more.
  t.state.pieces.push_back(ResultRecord{"read", "c3", "", 2, 2, false});
  t.state.rules.path_rules_sent.clear();
  t.state.rules.rules_tokens = 2000;
  t.notes.clear();
  for (const char* id : {"c4", "c5"}) {
    std::string text;
    read_rules_for_tool_call(t.state, id, {}, {t.p.top / "src/a/c.rs"}, text);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(t.notes, (std::vector<std::string>{".tovrin/rules/rs.md, for src/**/*.rs, wasn't read with this file: the "
                                               "rules files take their 2,000 tokens already; /rules shows each"}));
}

// Two rules reached by one call share what is left of the allowance: the first
// one read counts against the second although its result isn't listed yet.
TEST(RulesForACall, ARuleReadEarlierInTheSameCallCountsAgainstTheNext) {
  RulesTask t;
  t.p.write(".tovrin/rules/a.md", "---\npaths: [src/*.rs]\n---\n" + std::string(200, 'a'));
  t.p.write(".tovrin/rules/b.md", "---\npaths: [src/*.rs]\n---\n" + std::string(200, 'b'));
  t.p.write("src/x.rs", "");
  t.state.rules.project_trusted = true;
  turn_rules_take(t.state);
  ASSERT_EQ(t.state.rules.path_rules.size(), 2u);
  std::uint64_t largest = 0;
  for (const PathRule& r : t.state.rules.path_rules) largest = std::max<std::uint64_t>(largest, (r.text.size() + 2) / 3);
  ASSERT_LT(largest, 120u);
  t.state.rules.rules_tokens = 2000 - largest;  // room for either rule, not for both
  std::string text = "read";
  read_rules_for_tool_call(t.state, "c1", {}, {t.p.top / "src/x.rs"}, text);
  EXPECT_EQ(text, "read" + t.state.rules.path_rules[0].text);
  EXPECT_EQ(t.state.rules.path_rules_sent.size(), 1u);
  ASSERT_EQ(t.notes.size(), 2u);
  EXPECT_NE(t.notes[1].find("wasn't read with this file"), std::string::npos) << t.notes[1];
}

// A rule whose folder is the root ("/") holds every path under it, a one-letter name too.
TEST(RulesForACall, ARuleAtTheRootHoldsAOneLetterName) {
  RulesTask t;
  t.p.write(".tovrin/rules/a.md", "---\npaths: [x]\n---\nrule a");
  t.state.rules.project_trusted = true;
  turn_rules_take(t.state);
  ASSERT_EQ(t.state.rules.path_rules.size(), 1u);
  t.state.rules.path_rules[0].base_folder = "/";
  std::string text = "read";
  read_rules_for_tool_call(t.state, "c1", {}, {"/x"}, text);
  EXPECT_EQ(text, "read" + t.state.rules.path_rules[0].text);
  std::string root_itself = "read";
  read_rules_for_tool_call(t.state, "c2", {}, {"/"}, root_itself);
  EXPECT_EQ(root_itself, "read");
}

TEST(RulesForACall, PathsFitsAndRecentFiles) {
  EXPECT_EQ(tool_call_paths("read", json::Json{{"path", "a"}, {"paths", {"b", 3, "c"}}}, false),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(tool_call_paths("write", json::Json{{"path", "a"}}, false).empty());
  EXPECT_EQ(tool_call_paths("edit", json::Json{{"path", "a"}}, true), std::vector<std::string>{"a"});
  EXPECT_EQ(tool_call_paths("apply_patch",
                            json::Json{{"input", "*** Begin Patch\n*** Update File: x.rs\n*** Move to: y.rs\n@@\n-a\n+b\n*** "
                                                 "End Patch"}},
                            true),
            (std::vector<std::string>{"x.rs", "y.rs"}));
  EXPECT_TRUE(tool_call_paths("run", json::Json{{"path", "a"}}, true).empty());
  const std::string long_text(200, 'x');
  EXPECT_EQ(fit_rules_text(long_text, 60), std::string(174, 'x') + " \u2026");
  EXPECT_EQ(fit_rules_text(long_text, 59), std::nullopt);
  EXPECT_EQ(fit_rules_text(std::string(180, 'x'), 60), std::string(180, 'x'));
  RulesTask t;
  for (int i = 0; i < 22; ++i) {
    std::string text;
    read_rules_for_tool_call(t.state, "c", {"f" + std::to_string(i % 21)}, {}, text);
  }
  ASSERT_EQ(t.state.rules.recent_files.size(), 20u);
  EXPECT_EQ(t.state.rules.recent_files.back(), "f0");
  EXPECT_EQ(t.state.rules.recent_files.front(), "f2");
}

}  // namespace
}  // namespace tovrin::agent
