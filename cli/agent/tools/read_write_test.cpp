// Tests of the read tool and the write append on real files in a temporary project.
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/read.hpp"
#include "cli/agent/tools/write.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

// The person's global git excludes are read through HOME: point it at an empty
// temporary home so no test reads the real one.
class Project : public ::testing::Test {
 protected:
  Project() {
    env_.set("HOME", home.path().string());
    ctx.project = fs::canonical(dir.path());
  }
  fs::path put(const std::string& rel, const std::string& text) { return fs::canonical(dir.write(rel, text)); }
  ToolReply read(Json args) { return read_tool_run(ctx, args); }
  testing::TempDir home, dir;
  ToolContext ctx;

 private:
  testing::ScopedEnv env_;
};

TEST_F(Project, ReadsNumberedLinesAndNotesTheFileSeen) {
  auto p = put("a.txt", "x\ny\nz");
  auto r = read({{"path", "a.txt"}});
  EXPECT_EQ(r.text, "1\tx\n2\ty\n3\tz\n");
  EXPECT_EQ(r.summary, "read a.txt");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(file_same_as_seen(ctx, p, "x\ny\nz"));
}

TEST_F(Project, NumberedLinesCases) {
  struct Case { std::string text; std::size_t from, lines; std::string want; };
  std::string long_line(401, 'a');
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  std::vector<Case> cases = {
      {"x\r\ny\r", 1, 250, "1\tx\n2\ty\n"},
      {"x\r\r\ny\r\r", 1, 250, "1\tx\n2\ty\r\n"},
      {"\n", 1, 250, "1\t\n"},
      {"", 1, 250, "(empty)\n"},
      {long_line, 1, 250, "1\t" + std::string(400, 'a') + " \u2026\n"},
      {std::string(400, 'a'), 1, 250, "1\t" + std::string(400, 'a') + "\n"},
      {"e" + wide, 1, 250, "1\te" + wide + "\n"},
      {"a\nb\nc\n", 5, 250, "the file has 3 lines\n"},
      {"a\nb\nc\n", 2, 1, "2\tb\n(1 more lines: read from 3)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_lines(c.text, c.from, c.lines), c.want);
}

TEST_F(Project, LongFilesTitlesAndArgumentForms) {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "l" + std::to_string(i) + "\n";
  put("long.txt", text);
  auto r = read({{"path", "long.txt"}});
  EXPECT_TRUE(r.text.ends_with("250\tl250\n(50 more lines: read from 251)\n"));
  EXPECT_EQ(r.summary, "read long.txt 1 to 250");
  std::string t120;
  for (int i = 0; i < 120; ++i) t120 += "x\n";
  put("short.txt", t120);
  auto past = read({{"path", "short.txt"}, {"from", 400}});
  EXPECT_EQ(past.text, "the file has 120 lines\n");
  EXPECT_EQ(past.summary, "read short.txt 400 to 120");
  EXPECT_TRUE(past.ok);
  EXPECT_EQ(read({{"path", "long.txt"}, {"from", 0}, {"lines", 0}}).text, "1\tl1\n(299 more lines: read from 2)\n");
  EXPECT_TRUE(read({{"path", "long.txt"}, {"from", "5"}}).text.starts_with("1\tl1\n"));
  auto many = read({{"path", "long.txt"}, {"lines", 5000}});
  EXPECT_TRUE(many.text.ends_with("300\tl300\n"));
  auto none = read(Json::object());
  EXPECT_EQ(none.text, "read needs path or paths");
  EXPECT_FALSE(none.ok);
}

TEST_F(Project, SevenPathsReadFiveAndNameTheRest) {
  Json paths = Json::array();
  for (int i = 1; i <= 7; ++i) {
    put("f" + std::to_string(i), "x");
    paths.push_back("f" + std::to_string(i));
  }
  auto r = read({{"paths", paths}});
  EXPECT_TRUE(r.text.starts_with("== f1 ==\n1\tx\n== f2 ==\n"));
  EXPECT_TRUE(r.text.ends_with("(read takes at most 5 paths at once, so these weren't read: f6, f7. Ask for them in another read.)\n"));
  EXPECT_EQ(r.summary, "read f1, f2, f3, f4, f5; not f6, f7: at most 5 at once");
  auto dup = read({{"path", "f1"}, {"paths", {"f1", "f1 "}}});
  EXPECT_EQ(dup.summary, "read f1, f1 ");
}

TEST_F(Project, LineRangesInPathsAreRepaired) {
  std::string text;
  for (int i = 1; i <= 50; ++i) text += std::to_string(i) + "\n";
  put("notes/plan.txt", text);
  auto r = read({{"path", "notes/plan.txt"}, {"paths", {"10-20", "40"}}});
  EXPECT_TRUE(r.text.starts_with("10\t10\n"));
  EXPECT_TRUE(r.text.ends_with(
      "40\t40\n(10 more lines: read from 41)\n(lines are asked for with from and lines: {\"path\": \"notes/plan.txt\", \"from\": 10, \"lines\": 31})\n"));
  // A number may carry any count of leading zeros while it fits in 64 bits.
  auto zeros = read({{"path", "notes/plan.txt"}, {"paths", {"+000000000000000000000049"}}});
  EXPECT_TRUE(zeros.text.starts_with("49\t49\n(1 more lines: read from 50)\n(lines are asked for")) << zeros.text;
  auto bad = read({{"path", "notes/plan.txt"}, {"paths", {"7-3"}}});
  EXPECT_NE(bad.text.find("== 7-3 =="), std::string::npos);
}

TEST_F(Project, FoldersListWithIgnoreRules) {
  put(".gitignore", "build/\n*.log\n!keep.log\n");
  put("src/main.rs", "");
  put("build/out", "");
  put("x.log", "");
  put("keep.log", "");
  put(".hidden", "");
  fs::create_directories(dir.path() / ".git");
  auto r = read({{"path", "."}});
  EXPECT_EQ(r.text, "/ (4 entries)\n.gitignore\n.hidden\nkeep.log\nsrc/\n");
  EXPECT_EQ(r.summary, "read ./");
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(read({{"path", "empty"}}).text, "empty/ (0 entries)\n");
  for (int i = 0; i < 250; ++i) put("big/f" + std::to_string(1000 + i), "");
  auto big = read({{"path", "big"}});
  EXPECT_TRUE(big.text.starts_with("big/ (250 entries)\nf1000\n"));
  EXPECT_TRUE(big.text.ends_with("f1199\n(50 more)\n"));
}

TEST_F(Project, GlobalExcludesAndSecretNames) {
  home.write(".gitconfig", "[core]\n\texcludesFile = ~/ignore-these\n");
  home.write("ignore-these", "*.swp\n");
  put("a.swp", "");
  put("b.txt", "");
  EXPECT_EQ(read({{"path", "."}}).text, "/ (1 entries)\nb.txt\n");
  for (const char* secret : {".env", ".ENV.local", ".npmrc", "credentials", "id_ed25519.pub", "server.PEM", "x.jks"})
    EXPECT_TRUE(secret_file_name(secret)) << secret;
  for (const char* plain : {".env.example", ".env.Template", "env", "notes.txt", "keys.txt", ""})
    EXPECT_FALSE(secret_file_name(plain)) << plain;
  EXPECT_EQ(first_secret_path({"b.txt", "../x/.env", "conf/.env", "id_rsa"}, ctx), "conf/.env");
  EXPECT_EQ(first_secret_path({"b.txt"}, ctx), std::nullopt);
  ctx.added_folders.push_back(fs::canonical(home.path()));
  EXPECT_TRUE(path_in_git_folder(ctx, ctx.project / ".git" / "config"));
  // A nested repository's .git is protected as the top one is.
  EXPECT_TRUE(path_in_git_folder(ctx, ctx.project / "vendor" / "lib" / ".git" / "config"));
  EXPECT_FALSE(path_in_git_folder(ctx, ctx.project / "src" / ".gitignore"));
  EXPECT_TRUE(path_in_git_folder(ctx, fs::canonical(home.path()) / "repo" / ".git" / "x"));
}

TEST_F(Project, RefusalsInTheirWords) {
  put(".git/config", "x");
  put(".env", "K=1");
  put(".env.example", "K=");
  put("bin", std::string("ab\0cd", 5));
  struct Case { std::string path, text; bool ok; };
  std::vector<Case> cases = {
      {".git/config", "the rozadu doesn't read inside .git; run git commands instead\n", false},
      {".env", ".env usually holds secrets, and the computer answering would read it; it's read only with the person's yes\n", false},
      {".env.example", "1\tK=\n", true},
      {"bin", "bin isn't text (5 bytes)\n", false},
      {"nope.txt", "nope.txt doesn't exist\n", false},
      {"../outside", "../outside is outside the project; the rozadu works only in it\n", false},
      {"run:3", "no command ran at step 3\n", false},
      {"run:x", "no command ran at step x\n", false},
      {"run:bg", "no command ran at step bg\n", false},
      {"run:bg1", "there's no background command bg1\n", false},
  };
  for (const auto& c : cases) {
    auto r = read({{"path", c.path}});
    EXPECT_EQ(r.text, c.text) << c.path;
    EXPECT_EQ(r.ok, c.ok) << c.path;
  }
  ctx.yes_for_call = true;
  EXPECT_EQ(read({{"path", ".env"}}).text, "1\tK=1\n");
  EXPECT_FALSE(ctx.seen.contains(fs::canonical(dir.path()) / "bin"));
}

TEST_F(Project, PathsResolveInsideTheProjectOnly) {
  put("docs/readme.txt", "r");
  EXPECT_EQ(read({{"path", "\"docs/readme.txt\""}}).text, "1\tr\n");
  // The text inside the quotes is trimmed too.
  EXPECT_EQ(read({{"path", "' docs/readme.txt '"}}).text, "1\tr\n");
  EXPECT_EQ(read({{"path", "  "}}).text, "read needs path or paths");
  testing::TempDir outside;
  outside.write("secret.txt", "s");
  fs::create_directory_symlink(outside.path(), dir.path() / "away");
  EXPECT_EQ(read({{"path", "away/secret.txt"}}).text,
            "away/secret.txt is outside the project; the rozadu works only in it\n");
  // A quoted path is named without its quotes.
  EXPECT_EQ(std::get<std::string>(resolve_project_path(ctx, " \"../elsewhere\" ")),
            "../elsewhere is outside the project; the rozadu works only in it");
  // A link to nothing outside is no way out either: it is no missing file below the project.
  fs::create_symlink(outside.path() / "not-yet", dir.path() / "gone");
  for (const char* through : {"gone", "gone/new.txt"})
    EXPECT_TRUE(std::holds_alternative<std::string>(resolve_project_path(ctx, through))) << through;
  ctx.added_folders.push_back(fs::canonical(outside.path()));
  EXPECT_EQ(read({{"path", "away/secret.txt"}}).text, "1\ts\n");
  EXPECT_EQ(std::get<std::string>(resolve_project_path(ctx, "")), "give a path");
  for (const char* quoted : {"\"\"", "'  '", "``"})
    EXPECT_EQ(std::get<std::string>(resolve_project_path(ctx, quoted)), "give a path") << quoted;
  // A name that isn't UTF-8 is shown with its bad bytes replaced, inside the project and out.
  EXPECT_EQ(path_shown_in_project(ctx, ctx.project / "a\xff.txt"), "a\xEF\xBF\xBD.txt");
  EXPECT_EQ(path_shown_in_project(ctx, fs::path("/elsewhere/b\xfe")), "/elsewhere/b\xEF\xBF\xBD");
}

TEST_F(Project, KeptOutputsAndBackgroundIds) {
  ctx.kept_outputs[3] = "one\ntwo\n";
  auto r = read({{"path", "run:3"}});
  EXPECT_EQ(r.text, "1\tone\n2\ttwo\n");
  EXPECT_EQ(r.summary, "read the output of step 3");
  // A step number is read as a 32-bit number, whatever zeros lead it.
  EXPECT_EQ(read({{"path", "run:+00000000003"}}).text, "1\tone\n2\ttwo\n");
  EXPECT_EQ(read({{"path", "run:4294967299"}}).text, "no command ran at step 4294967299\n");
  ctx.background_view = [](const std::string& id, std::optional<std::size_t> from, std::size_t lines) {
    return std::optional<std::string>(id + (from ? "+" : "-") + std::to_string(lines));
  };
  for (const char* p : {"run:BG1", "run:bg1", "run: bg1 "}) EXPECT_EQ(read({{"path", p}}).text, "bg1-100\n");
  EXPECT_EQ(read_run_output_ref("BG007"), "bg7");
  EXPECT_EQ(read_run_output_ref("run:bg7"), "bg7");
  EXPECT_EQ(read_run_output_ref("7"), "bg7");
  EXPECT_EQ(read_run_output_ref("bg"), std::nullopt);
  EXPECT_EQ(read_run_output_ref("bg-1"), std::nullopt);
  EXPECT_EQ(read_run_output_ref(""), std::nullopt);
}

// Large files are read in pieces with a second thread hashing behind: the bytes
// and the fingerprint are those of the whole file, at sizes on and off the pieces' edges.
TEST_F(Project, ALargeFileIsReadAndFingerprintedWhole) {
  for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{6} << 20) + 1, (std::size_t{9} << 20) - 7}) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; i += 4093) text[i] = static_cast<char>('0' + i % 10);
    const fs::path p = put("big.txt", text);
    auto read = read_beneath_fingerprinted(ctx, p);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_TRUE(read->bytes == text) << size;
    EXPECT_EQ(read->digest, sha256(text)) << size;
  }
}

TEST_F(Project, SkillFiles) {
  put("skills/web/SKILL.md", "# web");
  put("skills/web/ref/a.md", "a");
  ctx.skills.push_back({"web", fs::canonical(dir.path() / "skills/web"), std::nullopt});
  EXPECT_EQ(read({{"path", "skill:web"}}).text, "1\t# web\n");
  EXPECT_EQ(read({{"path", "skill:web/"}}).text, "1\t# web\n");
  EXPECT_EQ(read({{"path", "skill:web/."}}).text, "skill:web/./ (2 entries)\nSKILL.md\nref/\n");
  EXPECT_EQ(read({{"path", "skill:"}}).text, "there's no skill ; the skills are web\n");
  EXPECT_EQ(read({{"path", "skill:web/../x"}}).text, "skill:web/../x is outside the skill's folder\n");
  EXPECT_EQ(std::get<std::string>(skill_file_path({}, "x")), "there are no skills here");
  // A skill's own .git is refused as every .git is.
  put("skills/web/.git/config", "[core]");
  EXPECT_EQ(read({{"path", "skill:web/.git/config"}}).text,
            "the rozadu doesn't read inside .git; run git commands instead\n");
  // Only a regular file is read in a skill's folder too: a named pipe with no
  // writer is refused at once instead of holding the read.
  ASSERT_EQ(::mkfifo((dir.path() / "skills/web/pipe.md").c_str(), 0600), 0);
  const ToolReply pipe = read({{"path", "skill:web/pipe.md"}});
  EXPECT_EQ(pipe.text, "skill:web/pipe.md: a named pipe is in its place, not a regular file\n");
  EXPECT_FALSE(pipe.ok);
}

class Append : public Project {
 protected:
  ToolReply append(const std::string& rel, const std::string& part) {
    return write_append(ctx, rel, fs::canonical(dir.path()) / rel, part, std::nullopt);
  }
  void seen(const std::string& rel) { read({{"path", rel}}); }
};

TEST_F(Append, AddsLinesKeepingLineEnds) {
  put("a.txt", "a\nb");
  seen("a.txt");
  auto r = append("a.txt", "x\ny");
  EXPECT_EQ(testing::read_file(dir.path() / "a.txt"), "a\nb\nx\ny");
  EXPECT_EQ(r.text, "added 2 lines to a.txt, which has 4 now");
  EXPECT_EQ(r.summary, "added 2 lines to a.txt");
  ASSERT_EQ(r.changes.size(), 1u);
  ASSERT_EQ(r.changes[0].preview.size(), 2u);
  EXPECT_EQ(r.changes[0].preview[0].line, 3u);
  EXPECT_FALSE(r.changes[0].final);
  auto again = append("a.txt", "\nz\n");
  EXPECT_TRUE(again.ok);

  put("c.txt", "a\r\nb\r\n");
  seen("c.txt");
  append("c.txt", "x\ny\n");
  EXPECT_EQ(testing::read_file(dir.path() / "c.txt"), "a\r\nb\r\nx\r\ny\r\n");
  seen("c.txt");
  append("c.txt", "p\r\nq\n");
  EXPECT_EQ(testing::read_file(dir.path() / "c.txt"), "a\r\nb\r\nx\r\ny\r\np\r\nq\n");

  put("e.txt", "");
  seen("e.txt");
  EXPECT_EQ(append("e.txt", "").text, "added 0 lines to e.txt, which has 0 now");
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "l\n";
  EXPECT_EQ(append("e.txt", thirty).changes[0].preview.size(), 12u);
}

TEST_F(Append, SaysWhereTheWholeFileStopsParsing) {
  put("m.py", "def f():\n    return 1\n");
  seen("m.py");
  auto r = append("m.py", "def g(:\n");
  EXPECT_EQ(r.text,
            "added 1 lines to m.py, which has 3 now\nIt doesn't parse yet (line 3): if more parts follow, carry on; if "
            "this was the last part, look there.");
  EXPECT_EQ(write_append(ctx, "m.py", fs::canonical(dir.path() / "m.py"), "x = 1\n", "line numbers removed").text,
            "added 1 lines to m.py, which has 4 now (line numbers removed)\nIt doesn't parse yet (line 3): if more "
            "parts follow, carry on; if this was the last part, look there.");
}

TEST_F(Append, RefusesWhatTheModelDidNotSee) {
  EXPECT_EQ(append("none.txt", "x").text,
            "none.txt doesn't exist yet, so there's nothing to add to: write its first part without append");
  put("a.txt", "a\n");
  EXPECT_EQ(append("a.txt", "x").text, "a.txt exists; read it first, then add to it");
  seen("a.txt");
  put("a.txt", "changed\n");
  auto r = append("a.txt", "x");
  EXPECT_EQ(r.text, "a.txt changed since you read it; read it again first");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(testing::read_file(dir.path() / "a.txt"), "changed\n");
}

TEST_F(Append, NeverWritesThroughALinkSwappedIn) {
  testing::TempDir outside;
  auto target = outside.write("secret.txt", "keep\n");
  put("sub/a.txt", "a\n");
  seen("sub/a.txt");
  auto resolved = fs::canonical(dir.path() / "sub/a.txt");
  fs::remove_all(dir.path() / "sub");
  fs::create_directory_symlink(outside.path(), dir.path() / "sub");
  auto r = write_append(ctx, "sub/a.txt", resolved, "x", std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(testing::read_file(target), "keep\n");
  EXPECT_FALSE(write_beneath(ctx, resolved, "x", false));
  EXPECT_FALSE(fs::exists(outside.path() / "a.txt"));
}

}  // namespace
}  // namespace tovrin::tools
