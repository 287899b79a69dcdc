// Git facts against a real git in a temporary repository, the bounded child
// runs behind them, the picture check and the background checkpoints.
#include "cli/agent/turn/git_facts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/agent/tools/git_run.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  const auto run = tools::run_git(dir, full);
  ASSERT_TRUE(run && run->status == 0) << (run ? run->err : "git didn't start");
}

std::string date_part(const std::string& facts) {
  const std::size_t end = facts.find_first_of(",)");
  return facts.substr(1, end - 1);
}

TEST(GitFacts, DateBranchAndChangedFiles) {
  tovrin::testing::TempDir dir;
  git(dir.path(), {"init", "-q", "-b", "main"});
  std::ofstream(dir.path() / "a.txt") << "a\n";
  git(dir.path(), {"add", "a.txt"});
  git(dir.path(), {"commit", "-q", "-m", "one"});
  const std::string clean = prompt_git_facts_blocking(dir.path());
  EXPECT_TRUE(std::regex_match(date_part(clean), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << clean;
  EXPECT_EQ(clean, "(" + date_part(clean) + ", branch main, 0 files with changes)");
  std::ofstream(dir.path() / "a.txt") << "b\n";
  EXPECT_EQ(prompt_git_facts_blocking(dir.path()), "(" + date_part(clean) + ", branch main, 1 file with changes)");
  std::ofstream(dir.path() / "b.txt") << "new\n";
  EXPECT_EQ(prompt_git_facts_blocking(dir.path()), "(" + date_part(clean) + ", branch main, 2 files with changes)");
  git(dir.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(prompt_git_facts_blocking(dir.path()), "(" + date_part(clean) + ", 2 files with changes)");
}

TEST(GitFacts, OutsideARepositoryOnlyTheDate) {
  tovrin::testing::TempDir dir;
  const std::string facts = prompt_git_facts_blocking(dir.path());
  EXPECT_EQ(facts, "(" + date_part(facts) + ")");
  EXPECT_FALSE(git_output(dir.path(), "status", "--porcelain"));
}

TEST(GitFacts, ChildrenEndAtTheirLimitOrTheStop) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools::run_program_limited("sleep", {"30"}, std::nullopt, tools::ChildLimits{200ms, {}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // A child that leaves a grandchild holding its output still ends at the limit.
  EXPECT_FALSE(tools::run_program_limited("sh", {"-c", "sleep 30 & exec sleep 30"}, std::nullopt,
                                          tools::ChildLimits{200ms, {}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // One that shuts its output and goes on is not waited for past the limit.
  EXPECT_FALSE(tools::run_program_limited("sh", {"-c", "exec >/dev/null 2>&1; exec sleep 30"}, std::nullopt,
                                          tools::ChildLimits{200ms, {}}));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(
      tools::run_program_limited("sleep", {"30"}, std::nullopt, tools::ChildLimits{30s, [] { return true; }}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const auto ok = tools::run_program_limited("sh", {"-c", "echo hi; exit 3"}, std::nullopt, tools::ChildLimits{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "hi\n");
  EXPECT_EQ(ok->status, 3);
}

TEST(GitFacts, AQuietChildWritesToTheNullDeviceAndStillEndsAtItsLimits) {
  tovrin::testing::TempDir dir;
  const fs::path said = dir.path() / "said";
  const auto ran = tools::run_program_quiet(
      "sh", {"-c", "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); printf '%s\\n%s\\n' \"$o\" \"$e\" > \"$1\"; "
             "echo lost; echo lost >&2; exit 4", "sh",
             said.string()},
      std::nullopt, tools::ChildLimits{});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 4);
  EXPECT_EQ(ran->out + ran->err, "");
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "/dev/null\n/dev/null\n");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools::run_program_quiet("sleep", {"30"}, std::nullopt, tools::ChildLimits{200ms, {}}));
  EXPECT_FALSE(tools::run_program_quiet("sleep", {"30"}, std::nullopt, tools::ChildLimits{30s, [] { return true; }}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(tools::run_program_quiet("no-such-program-here", {}, std::nullopt, tools::ChildLimits{}));
}

TEST(GitFacts, TheStopEndsTheFactsWithWhatTheyHave) {
  tovrin::testing::TempDir dir;
  const std::string facts = prompt_git_facts_blocking(dir.path(), [] { return true; });
  EXPECT_EQ(facts, "()");
}

TEST(PictureCheck, GptOssNeverReadsPictures) {
  struct Case {
    const char* model;
    std::optional<std::string> family;
    bool answer, reads;
  };
  const Case cases[] = {
      {"GPT-OSS-20B", std::nullopt, true, false},
      {"mine", std::string(" GPT-OSS "), true, false},
      {"mine", std::string(41, 'a') + "gpt-oss", true, true},  // a family too long is ignored
      {"llava", std::nullopt, true, true},
      {"llava", std::nullopt, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(model_reads_pictures(c.model, c.family, c.answer), c.reads) << c.model;
}

TEST(BackgroundCheckpoints, OnlyBackgroundRecordsWithATextAfter) {
  std::set<std::string> taken;
  for (const char* line : {R"({"background":true,"after":"t1"})", R"({"background":true,"after":3})",
                           R"({"background":false,"after":"t2"})", R"({"background":"yes","after":"t3"})",
                           R"({"after":"t4"})", R"([1])"})
    checkpoint_background_note(taken, json::Json::parse(line));
  EXPECT_EQ(taken, (std::set<std::string>{"t1"}));
}

}  // namespace
}  // namespace tovrin::agent
