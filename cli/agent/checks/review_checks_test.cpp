// Check files read, a helper's job text, and its report read into findings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/agent/checks/review_checks.hpp"
#include "cli/agent/tools/front_matter.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

TEST(ReviewChecks, ReportLinesBecomeFindings) {
  struct Case {
    const char* line;
    const char* location;  // "" for no finding
    const char* text;
  };
  const Case cases[] = {
      {"1. src/main.rs:42: the loop never ends", "src/main.rs:42", "the loop never ends"},
      {"**src/main.rs:42**: the loop never ends", "src/main.rs:42", "the loop never ends"},
      {"- src/app.rs:42: the words", "src/app.rs:42", "the words"},
      {"1. src/app.rs:42: the words", "src/app.rs:42", "the words"},
      {"Here src/app.rs:42:7 drops the error", "src/app.rs:42", "Here src/app.rs:42:7 drops the error"},
      {"- in `lib/db.py:10-12` the query joins text", "lib/db.py:10", "in `lib/db.py:10-12` the query joins text"},
      {"see **src/a.rs:3** for the leak", "src/a.rs:3", "see src/a.rs:3 for the leak"},
      {"the *second* call in src/a.rs:3 leaks", "src/a.rs:3", "the second call in src/a.rs:3 leaks"},
      {"src/a.rs:3: the *second* call leaks", "src/a.rs:3", "the second call leaks"},
      {"- 1. src/app.rs:42: a list inside a list", "src/app.rs:42", "1. src/app.rs:42: a list inside a list"},
      {"\u2022 Makefile/x:3 \u2013 breaks", "Makefile/x:3", "breaks"},
      {"the version is 1.2:3 apart", "1.2:3", "the version is 1.2:3 apart"},
      // A line number, and a column, in other decimal digits.
      {"src/app.rs:\u0664\u0662: the words", "src/app.rs:\u0664\u0662", "the words"},
      {"Here src/app.rs:\u0968:\u096d drops it", "src/app.rs:\u0968", "Here src/app.rs:\u0968:\u096d drops it"},
      {"nothing here at line 42", "", ""},
  };
  for (const Case& c : cases) {
    CheckFindings f = check_findings_read(c.line);
    if (*c.location == '\0') {
      EXPECT_TRUE(f.findings.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(f.findings.size(), 1u) << c.line;
    EXPECT_EQ(f.findings[0], (CheckFinding{c.location, c.text})) << c.line;
    EXPECT_FALSE(f.said_no_findings);
  }
  EXPECT_TRUE(check_findings_read("No Findings. I read the changed files.").said_no_findings);
  EXPECT_FALSE(check_findings_read("a.rs:1: bad\nno findings otherwise").said_no_findings);
  EXPECT_EQ(check_findings_read("a.rs:1: one\r\n\r\nb/c:2: two\n").findings.size(), 2u);
}

TEST(ReviewChecks, CheckFilesAndTheirSentences) {
  testing::TempDir dir;
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  auto plain = review_check_read(put("look-for-sql.md", "Find raw SQL.\n"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->name, "look-for-sql");
  EXPECT_EQ(plain->body, "Find raw SQL.");
  EXPECT_EQ(plain->description, std::nullopt);
  EXPECT_EQ(review_check_whose(*plain), "this project's");

  auto named = review_check_read(put("x.md", "---\nname: \"tests\"\ndescription: 'the tests'\n---\n\n Check tests.\n"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "tests");
  EXPECT_EQ(named->description, "the tests");
  EXPECT_EQ(named->body, "Check tests.");

  auto spaced = review_check_read(put("fallback.md", "---\nname: two words\n---\nBody\n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, "fallback");

  EXPECT_EQ(review_check_read(put("a.b.md", "Body")).error(),
            "the check a.b.md has no name tovrin code can use: letters, digits, - and _");
  EXPECT_EQ(review_check_read(put("empty.md", "---\nname: e\n---\n  \n")).error(), "the check empty.md says nothing to look for");
  EXPECT_EQ(review_check_read(put("big.md", std::string(300'000, 'x'))).error(),
            "the check big.md is 292 KB, more than tovrin code reads as one");
  auto cut = review_check_read(put("long.md", std::string(8'001, 'y')));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, std::string(8'000, 'y') + "\n(cut here, for space)");
  EXPECT_TRUE(review_check_read(dir.path() / "missing.md").error().starts_with("the check missing.md couldn't be read: "));
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(review_check_read(dir.path() / "pipe.md").error(), "the check pipe.md couldn't be read: it isn't a regular file");

  const auto files = check_files_in(dir.path());
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_TRUE(check_files_in(dir.path() / "nowhere").empty());
}

// The size asked first is no cap on the read: a file whose size says less than
// it holds (as the kernel's files do, or one that grew meanwhile) is refused
// once the read passes the limit, never read whole.
TEST(ReviewChecks, ACheckThatHoldsMoreThanItsSizeSaidIsRefused) {
  const auto big = tovrin::testing::sizeless_file_holding_more_than(262'144);
  if (!big) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  auto read = review_check_read(*big);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the check kallsyms is 256 KB, more than tovrin code reads as one");
}

TEST(ReviewChecks, TheHelpersJobText) {
  const ReviewCheck security = review_builtin_check(true);
  EXPECT_EQ(review_check_whose(security), "tovrin code's own");
  const std::string text = review_check_request(security, {"a.rs", "b.rs"}, std::string(20'000, 'd'));
  EXPECT_TRUE(text.starts_with("Review what this task changed, by the check below."));
  EXPECT_NE(text.find("\n\nThe check, security (tovrin code's own):\nLook for security problems"), std::string::npos);
  EXPECT_NE(text.find("\n\nWhat the task changed (a.rs, b.rs), as a diff of the whole task:\n" + std::string(12'000, 'd') +
                      "\n(cut here, for space: read the files for the rest)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("for the rest)"));
  ReviewCheck own{"sql", "  Find SQL.  ", std::nullopt, std::filesystem::path("/p/.agents/checks/sql.md")};
  EXPECT_NE(review_check_request(own, {"x"}, "diff\n\n").find("The check, sql (this project's, from sql.md):\nFind SQL.\n"),
            std::string::npos);
  // The diff reaches the helper as the driver gave it.
  EXPECT_TRUE(review_check_request(own, {"x"}, "diff\n\n").ends_with("whole task:\ndiff\n\n"));
}

TEST(FrontMatter, LinesBodyAndThePlainReader) {
  const std::string text = "---\r\nname:  ''x''\nname: y\n---\nbody\n";
  const auto lines = tools::front_matter_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(tools::front_matter_plain_value(lines, "name"), "x");
  EXPECT_EQ(tools::front_matter_split(text), "body\n");
  EXPECT_EQ(tools::front_matter_split("---\nname: open\nbody"), "---\nname: open\nbody");
  EXPECT_EQ(tools::front_matter_plain_value({"name: \"\"", "name : z"}, "name"), "z");
  EXPECT_EQ(tools::front_matter_plain_value({"names: a"}, "name"), std::nullopt);
  // White space is any of Unicode's: before the colon, and around the value and its quotes.
  EXPECT_EQ(tools::front_matter_plain_value({"name\u00a0: \u3000\"x\"\u2003"}, "name"), "x");
  EXPECT_EQ(tools::front_matter_plain_value({"name: '\u00a0'", "name: w"}, "name"), "w");
}

}  // namespace
}  // namespace tovrin::agent
