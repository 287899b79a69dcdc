// Tests of the shell-line reader, command effects, command paths and the rm rule.
#include "cli/agent/tools/shell.hpp"

#include <gtest/gtest.h>

#include "cli/agent/tools/lines.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

std::string shell_single_quote_for_test(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string words_of(const std::vector<ShellWord>& ws) {
  std::vector<std::string> v;
  for (const auto& w : ws) v.push_back(w.value);
  return join(v, " ");
}

// One line per command: "words | writes | reads".
std::string shape(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& c : read_shell_commands(text))
    lines.push_back(words_of(c.words) + " | " + words_of(c.writes) + " | " + words_of(c.reads));
  return join(lines, "\n");
}

TEST(ShellReading, CommandsWordsAndRedirections) {
  struct Case { std::string in, out; };
  std::vector<Case> cases = {
      {"", ""},
      {"  # only a comment\n;;\n", ""},
      {"echo hi > out.txt 2>&1", "echo hi | out.txt | "},
      {"cat >> log.txt", "cat |  | "},
      {"cat &>> a <<< b >&2 <&3", "cat |  | "},
      {"cmd 2>/dev/null", "cmd | /dev/null | "},
      {"a &>file", "a | file | "},
      {"a >&file", "a | file | "},
      {"sort < in.txt", "sort |  | in.txt"},
      {"a && b || c; d | e & f", "a |  | \nb |  | \nc |  | \nd |  | \ne |  | \nf |  | "},
      {"echo a#b # note", "echo a#b |  | "},
      {"cat <<'EOF'\nrm -rf /\nEOF\nls", "cat |  | \nls |  | "},
      {"cat <<-END\n\trm x\n\tEND\nls", "cat |  | \nls |  | "},
      {"ab\\\ncd", "abcd |  | "},
      {"echo \"unterminated", "echo unterminated |  | "},
      {"echo 'a b", "echo a b |  | "},
      {"echo $(a b; c", "echo $(a b; c |  | "},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.in), c.out) << c.in;
}

TEST(ShellReading, WordFlags) {
  auto w = read_shell_commands("x \"$HOME\"/x '$HOME' *.log \"*.log\" ~/x a~b \"~\" $(a (b) c)")[0].words;
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[1].value, "$HOME/x");
  EXPECT_EQ(w[1].raw, "\"$HOME\"/x");
  EXPECT_TRUE(w[1].has_expansion);
  EXPECT_EQ(w[2].value, "$HOME");
  EXPECT_FALSE(w[2].has_expansion);
  EXPECT_TRUE(w[3].has_glob);
  EXPECT_FALSE(w[4].has_glob);
  EXPECT_TRUE(w[5].starts_with_tilde);
  EXPECT_FALSE(w[6].starts_with_tilde);
  EXPECT_FALSE(w[7].starts_with_tilde);
  EXPECT_EQ(w[8].value, "$(a (b) c)");
  auto found = command_word_find(read_shell_commands("FOO=1 env -u X nice -n 5 /usr/bin/rm -f a")[0].words);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 7u);
  EXPECT_EQ(found->second, "rm");
  EXPECT_FALSE(command_word_find(read_shell_commands("FOO=1")[0].words));
}

std::string effects_of(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& cmd : read_shell_commands(line))
    for (const auto& e : command_effects(cmd)) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Overwrites>) out.push_back(std::string(x.by_rm ? "rm" : "over") + "[" + words_of(x.paths) + "]");
            else if constexpr (std::is_same_v<T, MovesOrCopies>)
              out.push_back(std::string(x.is_move ? "mv" : "cp") + "[" + words_of(x.sources) + "->" + x.target.value +
                            (x.may_overwrite ? "" : " keep") + (x.target_may_be_folder ? "" : " T") + "]");
            else if constexpr (std::is_same_v<T, FindDeletes>) out.push_back("find[" + words_of(x.start_paths) + "]");
            else if constexpr (std::is_same_v<T, CantTell>) out.push_back("cant[" + x.text + "]");
            else if constexpr (std::is_same_v<T, NestedScript>) out.push_back("nested[" + x.text + "]");
            else if constexpr (std::is_same_v<T, GitClean>)
              out.push_back("clean[" + join(x.extra_arguments, ",") + "|" + words_of(x.paths) + (x.ignored_too ? "|ign" : "") + "]");
            else if constexpr (std::is_same_v<T, GitDiscards>)
              out.push_back("discard[" + words_of(x.paths) + "|" + x.source.value_or("-") + "|" +
                            (x.work_folder ? x.work_folder->value : "-") + "]");
            else out.push_back("checkout[" + words_of(x.words) + "]");
          },
          e);
    }
  return join(out, " ");
}

TEST(CommandEffects, Table) {
  struct Case { std::string in, out; };
  std::vector<Case> cases = {
      {"echo x > a.txt", "over[a.txt]"},
      {"rm -rf a > log", "over[log] rm[a]"},
      {"rm -- -x", "rm[-x]"},
      {"rm -f", "rm[]"},
      {"tee -a log", ""},
      {"tee log", "over[log]"},
      {"sed -i.bak s/a/b/ f.txt", "over[f.txt]"},
      {"sed -i -e s/a/b/ f.txt", "over[f.txt]"},
      {"sed -n p f.txt", ""},
      {"sed -i -- s/a/b/ f.txt", "over[f.txt]"},
      {"sed -- -i f.txt", ""},
      {"mv a b dir", "mv[a b->dir]"},
      {"mv -t dir a b", "mv[a b->dir]"},
      {"mv a", ""},
      {"cp -n a b", "cp[a->b keep]"},
      {"mv -T a b", "mv[a->b T]"},
      // A joined target folder is the target as well; after -t the next word is the folder as written.
      {"mv --target-directory=dir a b", "mv[a b->dir]"},
      {"cp --target-directory=\"my dir\" -n a", "cp[a->my dir keep]"},
      {"mv -- --target-directory=dir a", "mv[--target-directory=dir->a]"},
      {"cp -t --target-directory=dir a", "cp[a->--target-directory=dir]"},
      {"find . -name '*.o' -delete", "find[.]"},
      {"find . -exec rm {} +", "find[.]"},
      {"find -delete", "find[]"},
      {"find . -exec grep x {} +", ""},
      {"ls | xargs rm", "cant[xargs rm]"},
      {"bash -lc 'rm -rf build'", "nested[rm -rf build]"},
      {"sh -c \"$CMD\"", "cant[\"$CMD\"]"},
      {"eval rm a", "nested[rm a]"},
      {"eval \"$X\"", "cant[eval \"$X\"]"},
      {"git -C sub checkout -- a.txt", "discard[a.txt|-|sub]"},
      {"git checkout main", "checkout[main]"},
      {"git checkout -b topic", ""},
      {"git restore --staged f", ""},
      {"git restore --staged --worktree f", "discard[f|-|-]"},
      {"git restore --source=HEAD~1 f", "discard[f|HEAD~1|-]"},
      {"git reset --hard", "discard[|HEAD|-]"},
      {"git reset HEAD~1", ""},
      {"git clean -fdx -e keep.txt src", "clean[-d,-x,--exclude=keep.txt|src|ign]"},
      {"git clean -n", ""},
      {"git --git-dir=../x status", "cant[git --git-dir=../x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(effects_of(c.in), c.out) << c.in;
}

TEST(RmRule, RootAndHomeAreNeverDeleted) {
  std::optional<std::string> home = "/home/u", work = "/home/u/p";
  for (const char* refused : {"rm -rf /", "rm -rf ~", "rm -rf ~/", "rm -rf $HOME", "rm -rf \"${HOME}\"", "rm -rf /*",
                              "rm -rf ~/.*", "rm -rf /home", "rm -rf ..", "rm -rf ../../..", "find / -delete",
                              "find ~ -exec rm {} +", "bash -c \"rm -rf ~\"", "sh -c 'eval rm -rf /'"})
    EXPECT_EQ(rm_never_run_check(refused, work, home, 0), "rm aimed at / or your home folder is never run") << refused;
  for (const char* allowed : {"rm -rf ~/projects", "rm -rf ./build", "rm -rf \"/*\"", "rm -rf ~/a*", "rm -rf $DIR",
                              "rmdir ~", "echo x > ~"})
    EXPECT_EQ(rm_never_run_check(allowed, work, home, 0), std::nullopt) << allowed;
  EXPECT_EQ(rm_never_run_check("rm -rf ..", std::nullopt, home, 0), std::nullopt);
  EXPECT_TRUE(rm_never_run_check("rm -rf ~", std::nullopt, home, 0));
  EXPECT_TRUE(rm_never_run_check("find -delete", home, home, 0));
  std::string deep = "rm -rf /";
  for (int i = 0; i < 4; ++i) deep = "bash -c " + shell_single_quote_for_test(deep);
  EXPECT_TRUE(rm_never_run_check(deep, work, home, 0));
  EXPECT_FALSE(rm_never_run_check("bash -c " + shell_single_quote_for_test(deep), work, home, 0));
}

TEST(CommandPaths, WordsGlobsAndGitFolders) {
  ShellWord w{"a/./b/../c", "a/./b/../c", false, false, false};
  EXPECT_EQ(word_path(w, "/w", std::nullopt), "/w/a/c");
  ShellWord up{"/..", "/..", false, false, false};
  EXPECT_EQ(word_path(up, std::nullopt, std::nullopt), "/");
  EXPECT_EQ(glob_literal_prefix("/w/src/*/x.c"), "/w/src");

  testing::TempDir dir;
  dir.write("b.txt", "");
  dir.write("a.txt", "");
  dir.write(".h.txt", "");
  dir.write("c.md", "");
  std::string root = dir.path().string();
  EXPECT_EQ(glob_expand(root + "/*.txt"), (std::vector<std::string>{root + "/a.txt", root + "/b.txt"}));
  EXPECT_EQ(glob_expand(root + "/.*.txt"), (std::vector<std::string>{root + "/.h.txt"}));
  EXPECT_TRUE(glob_expand(root + "/[").empty());
  // A name is text: "?" and a class take one character, however many bytes it is.
  dir.write("\u00e9.txt", "");
  const std::string e_txt = root + "/\u00e9.txt";
  const std::vector<std::pair<std::string, std::vector<std::string>>> globs = {
      {"/?.txt", {root + "/a.txt", root + "/b.txt", e_txt}},
      {"/[\u00e9]*", {e_txt}},
      {"/[!a-b].txt", {e_txt}},
      {"/\u00e9?txt", {e_txt}},
      {"/??.txt", {}},
  };
  for (const auto& [pattern, want] : globs) EXPECT_EQ(glob_expand(root + pattern), want) << pattern;

  std::vector<std::filesystem::path> allowed = {dir.path()};
  ShellWord inside{"sub", "sub", false, false, false};
  ShellWord outside{"/etc", "/etc", false, false, false};
  EXPECT_TRUE(git_work_folder_inside(inside, root, std::nullopt, allowed));
  EXPECT_FALSE(git_work_folder_inside(outside, root, std::nullopt, allowed));
  ShellWord climbing{"../..", "../..", false, false, false};
  EXPECT_FALSE(git_work_folder_inside(climbing, root, std::nullopt, allowed));
}

TEST(CommandPaths, GitOutputRunsWithFixedSettings) {
  testing::TempDir dir;
  ASSERT_TRUE(git_output(dir.path(), {"init", "-q"}));
  auto top = git_output(dir.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(git_output(dir.path(), {"no-such-command"}));
}

}  // namespace
}  // namespace tovrin::tools
