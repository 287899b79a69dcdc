// The runtime's folder against its own manifest, and identical files linked.
#include "cli/app/install/runtime_check.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/hex_prefix.hpp"
#include "cli/app/install/release_fetch.hpp"
#include "testing/run.hpp"

namespace tovrin::install {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;

std::string manifest_sha_hex(const std::string& text) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_lower_first_bytes(d, d.size());
}

class RuntimeCheck : public ::testing::Test {
 protected:
  // A runtime folder "rt" with `files` on disk and `manifest` as its manifest.json.
  fs::path lay_out(const std::map<std::string, std::string>& files, const nlohmann::json& manifest) {
    const fs::path folder = dir.path() / ("rt" + std::to_string(n++));
    for (const auto& [path, text] : files) tovrin::testing::write_file(folder / path, text);
    tovrin::testing::write_file(folder / "manifest.json", manifest.dump());
    return folder;
  }
  static nlohmann::json listing(const std::map<std::string, std::string>& files) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [path, text] : files) out[path] = manifest_sha_hex(text);
    return out;
  }
  TempDir dir;
  int n = 0;
};

TEST_F(RuntimeCheck, EveryListedFileMustBeThereAndBeWhatTheManifestSays) {
  const std::map<std::string, std::string> good = {{"lib/a.so", "aaa"}, {"./bin/b", "bb"}};
  struct Case {
    std::map<std::string, std::string> on_disk;
    nlohmann::json manifest;
    std::string error;
  };
  auto with = [&](nlohmann::json files) {
    return nlohmann::json{{"runtime", {{"id", "rt-1"}}}, {"files", std::move(files)}};
  };
  auto wrong = listing(good);
  wrong["lib/a.so"] = manifest_sha_hex("not a");
  const std::vector<Case> cases = {
      {good, {{"files", listing(good)}}, "Quellan's runtime manifest names null, not rt-1"},
      {good,
       {{"runtime", {{"id", "rt-2"}}}, {"files", listing(good)}},
       "Quellan's runtime manifest names \"rt-2\", not rt-1"},
      {good, {{"runtime", {{"id", 5}}}, {"files", listing(good)}}, "Quellan's runtime manifest names 5, not rt-1"},
      {good, with({{"lib//a.so", ""}}), "rt-1's manifest names a file outside it: lib//a.so"},
      {good, with({{"lib/", ""}}), "rt-1's manifest names a file outside it: lib/"},
      {good, with({{"../a.so", ""}}), "rt-1's manifest names a file outside it: ../a.so"},
      {good, with({{"/etc/passwd", ""}}), "rt-1's manifest names a file outside it: /etc/passwd"},
      {good, with({{"", ""}}), "rt-1's manifest names a file outside it: "},
      {good, with({{"lib", ""}}), "rt-1's lib isn't a plain file"},
      {good, with(wrong), "rt-1's lib/a.so isn't the file its manifest names (its SHA-256 differs)"},
      {good, with({{"lib/a.so", 7}}), "rt-1's lib/a.so isn't the file its manifest names (its SHA-256 differs)"},
      {good, with(nlohmann::json::object()), "rt-1's manifest lists no files"},
      {good, {{"runtime", {{"id", "rt-1"}}}}, "rt-1's manifest lists no files"},
  };
  for (const auto& c : cases) {
    auto got = runtime_manifest_check(lay_out(c.on_disk, c.manifest), "rt-1");
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto missing = runtime_manifest_check(lay_out(good, with({{"lib/c.so", manifest_sha_hex("c")}})), "rt-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("rt-1 has no lib/c.so, which its manifest lists: "))
      << missing.error().text();
  // A listed file that can't be opened fails with the system's words alone.
  if (::geteuid() != 0) {
    const fs::path locked = lay_out(good, with(listing(good)));
    fs::permissions(locked / "lib/a.so", fs::perms::none);
    auto unreadable = runtime_manifest_check(locked, "rt-1");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), std::strerror(EACCES));
  }
  auto no_manifest = runtime_manifest_check(dir.path() / "nothing-here", "rt-1");
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().text(), "Quellan's runtime rt-1 has no manifest");
}

TEST_F(RuntimeCheck, ALinkIsRefusedEvenWhenItsTargetIsRight) {
  const nlohmann::json listed = {{"real.so", manifest_sha_hex("x")}, {"alias.so", manifest_sha_hex("x")}};
  const fs::path folder = lay_out({{"real.so", "x"}}, {{"runtime", {{"id", "rt-1"}}}, {"files", listed}});
  fs::create_symlink("real.so", folder / "alias.so");
  auto got = runtime_manifest_check(folder, "rt-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "rt-1's alias.so isn't a plain file");
}

TEST_F(RuntimeCheck, IdenticalFilesEndAsOneCopyCountedOnce) {
  const std::map<std::string, std::string> files = {
      {"lib/a.so", "same bytes"}, {"lib/b.so", "same bytes"}, {"lib/c.so", "other"}};
  nlohmann::json manifest = {{"runtime", {{"id", "rt-1"}}},
                             {"files", listing({{"lib/a.so", "same bytes"}, {"./lib/c.so", "other"}})},
                             {"tools", listing({{"lib/b.so", "same bytes"}})}, {"extra", true}};
  const fs::path folder = lay_out(files, manifest);
  // A link name left by an interrupted earlier check is replaced.
  tovrin::testing::write_file(folder / "lib/b.so.tovrin-link", "left over");
  auto got = runtime_manifest_check(folder, "rt-1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::string("same bytes").size() + std::string("other").size());
  struct stat a {}, b {};
  ASSERT_EQ(::stat((folder / "lib/a.so").c_str(), &a), 0);
  ASSERT_EQ(::stat((folder / "lib/b.so").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_FALSE(fs::exists(folder / "lib/b.so.tovrin-link"));
  // Checked again, the linked files are read once and still count once, and
  // no link name stays behind beside them (a leftover one goes too).
  tovrin::testing::write_file(folder / "lib/b.so.tovrin-link", "left over");
  auto again = runtime_manifest_check(folder, "rt-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_FALSE(fs::exists(folder / "lib/b.so.tovrin-link"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder / "lib")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.so", "b.so", "c.so"}));
}

}  // namespace
}  // namespace tovrin::install
