// Reading receipts.jsonl back: one line per entry, the line with a job winning,
// odd lines left out, largest entry first; and counting its lines.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli/app/central/receipts.hpp"
#include "testing/run.hpp"

namespace tovrin::app::central {
namespace {

std::vector<std::uint64_t> entries_of(const std::vector<json::Json>& lines) {
  std::vector<std::uint64_t> out;
  for (const auto& l : lines) out.push_back(l["entry"].get<std::uint64_t>());
  return out;
}

TEST(ReceiptsFile, OneLinePerEntryLargestFirst) {
  testing::TempDir dir;
  const std::string text =
      "{\"record\":\"receipt\",\"entry\":9,\"job\":null}\n"
      "{\"record\":\"receipt\",\"entry\":12,\"job\":{\"model\":\"a\"}}\r\n"
      "\n"
      "{\"record\":\"receipt\",\"entry\":9,\"job\":{\"model\":\"b\"}}\n"
      "{\"record\":\"receipt\",\"entry\":12,\"job\":{\"model\":\"c\"}}\n"
      "{\"record\":\"receipt\",\"entry\":-1}\n"
      "{\"record\":\"receipt\",\"entry\":1.5}\n"
      "{\"record\":\"receipt\",\"entry\":\"7\"}\n"
      "{\"record\":\"other\",\"entry\":3}\n"
      "~c2VhbGVk\n"
      "not json\n"
      "{\"record\":\"receipt\",\"entry\":5,\"entry\":6}\n"
      "{\"record\":\"receipt\",\"entry\":5}";
  ASSERT_TRUE(files::write_private_file(dir.path() / "receipts.jsonl", text));
  auto lines = receipts_read(dir.path());
  EXPECT_EQ(entries_of(lines), (std::vector<std::uint64_t>{12, 9, 5}));
  EXPECT_EQ(lines[0]["job"]["model"], "a") << "the first line with a job stays";
  EXPECT_EQ(lines[1]["job"]["model"], "b") << "a line with a job replaces one without";
  EXPECT_EQ(receipts_count(dir.path()), 12u) << "every line with anything in it, sealed and odd ones too";
}

TEST(ReceiptsFile, AMissingFileIsNoReceipts) {
  testing::TempDir dir;
  EXPECT_TRUE(receipts_read(dir.path()).empty());
  EXPECT_EQ(receipts_count(dir.path()), 0u);
}

}  // namespace
}  // namespace tovrin::app::central
