// The small callbacks of the command bodies: the yes-or-no question and the
// quiet reading of a text file.
#include "cli/app/groups/command_callbacks.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/run.hpp"

namespace tovrin::app::groups {
namespace {

// The answer to the question with `typed` on standard input, and what was asked.
std::pair<std::optional<bool>, std::string> answered(std::string typed, bool terminal) {
  std::FILE* in = fmemopen(typed.data(), typed.size(), "r");
  char* asked = nullptr;
  std::size_t asked_size = 0;
  std::FILE* err = open_memstream(&asked, &asked_size);
  auto answer = ask_yes_no_on("go on? ", in, err, terminal);
  std::fclose(in);
  std::fclose(err);
  std::string question(asked, asked_size);
  std::free(asked);
  return {answer, question};
}

TEST(CommandCallbacks, OnlyYOrYesIsYes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true}, {"  YES \n", true}, {"Yes", true}, {"yep\n", false}, {"\n", false}, {"", false}, {"no\n", false}};
  for (const auto& [typed, yes] : cases) {
    auto [answer, asked] = answered(typed, true);
    ASSERT_TRUE(answer) << typed;
    EXPECT_EQ(*answer, yes) << typed;
    EXPECT_EQ(asked, "       go on? ");
  }
  // Without a terminal nothing is asked and there is no answer.
  auto [answer, asked] = answered("y\n", false);
  EXPECT_FALSE(answer);
  EXPECT_EQ(asked, "");
}

TEST(CommandCallbacks, ReadTextFileQuietGivesUtf8TextOrNothing) {
  testing::TempDir dir;
  EXPECT_EQ(read_text_file_quiet(dir.write("plain.txt", "h\u00e9llo\n")), "h\u00e9llo\n");
  EXPECT_EQ(read_text_file_quiet(dir.write("empty.txt", "")), "");
  EXPECT_EQ(read_text_file_quiet(dir.write("latin1.txt", "h\xe9llo")), std::nullopt);
  EXPECT_EQ(read_text_file_quiet(dir.path() / "missing.txt"), std::nullopt);
  EXPECT_EQ(read_text_file_quiet(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::groups
