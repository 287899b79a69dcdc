// Reading receipts.jsonl back: one line per entry, the line with a job winning,
// odd lines left out, largest entry first; and counting its lines.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli/app/central/receipts.hpp"
#include "network/rings-core/ledger.hpp"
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
      "{\"record\":\"receipt\",\"entry\":5}\n"
      " \t\xC2\xA0\xE2\x80\x83\xE3\x80\x80\n";
  ASSERT_TRUE(files::write_private_file(dir.path() / "receipts.jsonl", text));
  auto lines = receipts_read(dir.path());
  EXPECT_EQ(entries_of(lines), (std::vector<std::uint64_t>{12, 9, 5}));
  EXPECT_EQ(lines[0]["job"]["model"], "a") << "the first line with a job stays";
  EXPECT_EQ(lines[1]["job"]["model"], "b") << "a line with a job replaces one without";
  EXPECT_EQ(receipts_count(dir.path()), 12u)
      << "every line with anything in it, sealed and odd ones too; one of Unicode spaces holds nothing";
}

// However large the file has grown, every line is read: a run of 65 MiB of zero
// bytes (no JSON, but a line with something in it) stands between the receipts.
TEST(ReceiptsFile, AFileOfAnySizeIsReadWhole) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "receipts.jsonl";
  ASSERT_TRUE(files::write_private_file(file, "{\"record\":\"receipt\",\"entry\":9}\n"
                                              "{\"record\":\"receipt\",\"entry\":12}\r\n"));
  std::error_code ec;
  std::filesystem::resize_file(file, std::filesystem::file_size(file) + (std::uintmax_t(65) << 20), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(files::append_line(file, ""));  // the end of the zeros' line
  ASSERT_TRUE(files::append_line(file, "{\"record\":\"receipt\",\"entry\":7}"));
  EXPECT_EQ(entries_of(receipts_read(dir.path())), (std::vector<std::uint64_t>{12, 9, 7}));
  EXPECT_EQ(receipts_count(dir.path()), 4u);
}

TEST(ReceiptsFile, AMissingFileIsNoReceipts) {
  testing::TempDir dir;
  EXPECT_TRUE(receipts_read(dir.path()).empty());
  EXPECT_EQ(receipts_count(dir.path()), 0u);
}

// A file that can't be opened for appending names the open, and nothing is
// written in its place.
TEST(ReceiptsFile, AFileThatCantBeOpenedSaysSo) {
  rings::LedgerEntry entry;
  entry.index = 7;
  entry.op = rings::ledger_op_bytes(rings::LedgerOp{rings::OpSettle{}});
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path& file);
    const char* system_words;
  } cases[] = {
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }, "Is a directory"},
      {"a link",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink(file.parent_path() / "elsewhere", file); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.path() / "receipts.jsonl";
    c.make(file);
    Status kept = receipt_keep(dir.path(), ReceiptView{}, entry, nullptr);
    ASSERT_FALSE(kept) << c.what;
    EXPECT_EQ(kept.error().text(), "opening " + file.string() + ": " + c.system_words) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere")) << c.what;
  }
  // A home folder that can't be made is the system's error alone.
  {
    testing::TempDir dir;
    ASSERT_TRUE(files::write_private_file(dir.path() / "plain", "x"));
    Status kept = receipt_keep(dir.path() / "plain" / "home", ReceiptView{}, entry, nullptr);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), Error::from_errno(ENOTDIR).text());
  }
  // The same line lands once the file can be opened.
  testing::TempDir dir;
  ASSERT_TRUE(receipt_keep(dir.path(), ReceiptView{}, entry, nullptr));
  EXPECT_EQ(receipts_count(dir.path()), 1u);
}

}  // namespace
}  // namespace tovrin::app::central
