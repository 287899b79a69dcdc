#include "cli/app/code/record_sealing.hpp"

#include <gtest/gtest.h>

#include "cli/app/secrets/seal.hpp"
#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string text = testing::read_file(p), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

TEST(RecordSealing, LinesAreSealedOnceTheProcessHasAKey) {
  if (sealing_key_ready()) GTEST_SKIP() << "another test in this process set the key";
  testing::TempDir dir;
  auto file = agent::record_file_create(dir.path(), "t", record_line_sealing());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(agent::record_line_append(*file, "message", {{"text", "before the key"}}).has_value());
  SealKey key;
  key.fill(3);
  sealing_key_init(key);
  ASSERT_TRUE(agent::record_line_append(*file, "message", {{"text", "after the key"}}).has_value());

  const auto lines = file_lines(file->path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("{\"at_ms\":"));
  ASSERT_TRUE(lines[1].starts_with("~"));
  EXPECT_EQ(lines[1].find('{'), std::string::npos);
  const auto opened = open_line(key, lines[1]);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ends_with(R"("record":"message","text":"after the key"})"));

  auto records = agent::read_file_lines(file->path(), record_line_sealing().get());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1]["text"], "after the key");
  EXPECT_EQ(agent::read_file_lines(file->path())->size(), 1u);  // without the key: the plain line only
}

}  // namespace
}  // namespace tovrin::app
