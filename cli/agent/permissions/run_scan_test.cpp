// The walk for run files over real folders: what it keeps and leaves out, the
// digest of what matters in each, the limits, a core.hooksPath folder inside
// and outside the project; and the snapshot's record written and put back.
#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/agent/permissions/run_scan.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::permissions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(RunScan, KeepsRunFilesWithTheirKindsAndLeavesOutWhatIsntOneOrIsntEntered) {
  TempDir dir;
  const fs::path p = dir.path();
  for (const char* name : {"Makefile", "src/.husky/pre-commit", ".github/workflows/ci.yml", "README.md", "MAKEFILE",
                           "node_modules/x/package.json", "venv/lib/setup.py", "venv/pyvenv.cfg",
                           "cache/Makefile", "cache/CACHEDIR.TAG", "marked/Makefile", "marked/pyvenv.cfg/x", ".git/hooks/pre-commit", "requirements-dev.txt",
                           ".yarn/releases/yarn-4.cjs", ".yarn/cache/x.zip", "a\\.vscode/settings.json"})
    write_file(p / name, "x\n");
  fs::create_symlink("build/Makefile", p / "justfile");
  const RunFileScan scan = runfiles_scan(p, std::nullopt);
  EXPECT_FALSE(scan.partial);
  std::vector<std::pair<std::string, RunFileKind>> kept;
  for (const auto& [key, file] : scan.files) kept.emplace_back(key, file.kind);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, RunFileKind>>{
                      {".github/workflows/ci.yml", RunFileKind::ci},
                      {".yarn/releases/yarn-4.cjs", RunFileKind::package_code},
                      {"Makefile", RunFileKind::build},
                      // A folder's backslash reads as a slash, as in the classification.
                      {"a\\.vscode/settings.json", RunFileKind::editor},
                      {"justfile", RunFileKind::build},
                      {"requirements-dev.txt", RunFileKind::manifest},
                      {"src/.husky/pre-commit", RunFileKind::git_hook}}));
  // A link is kept as what it leads to, never read through.
  EXPECT_EQ(scan.files.at("justfile").text, "a link to build/Makefile");
}

TEST(RunScan, APackageJsonIsKnownByItsRunKeysAndBigOrBinaryFilesKeepNoText) {
  TempDir dir;
  const fs::path p = dir.path();
  auto digest_of = [&](const std::string& text) {
    write_file(p / "package.json", text);
    return runfiles_scan(p, std::nullopt).files.at("package.json").sha256;
  };
  const RunFileDigest first = digest_of(R"({"name":"a","version":"1.0.0","scripts":{"test":"jest"}})");
  EXPECT_EQ(digest_of(R"({"version":"2.0.0","name":"a","scripts":{"test":"jest"}})"), first);
  EXPECT_NE(digest_of(R"({"name":"a","version":"1.0.0","scripts":{"test":"jest","postinstall":"x"}})"), first);
  EXPECT_EQ(package_json_run_text("not json"), "not json");
  EXPECT_EQ(package_json_run_text(R"({"scripts":{"b":1,"a":2},"name":"x","dependencies":{}})"),
            R"({"dependencies":{},"scripts":{"a":2,"b":1}})");

  write_file(p / "Makefile", std::string(300 * 1024, 'a'));
  write_file(p / ".husky/pre-commit", std::string("\xff\xfe", 2));
  const RunFileScan scan = runfiles_scan(p, std::nullopt);
  EXPECT_FALSE(scan.files.at("Makefile").text);
  EXPECT_FALSE(scan.files.at(".husky/pre-commit").text);
  EXPECT_TRUE(scan.files.at("package.json").text);
}

TEST(RunScan, StopsAtItsEntryLimitAndReadsAHooksFolderInsideOrOutside) {
  TempDir dir;
  const fs::path p = dir.path() / "p", hooks = dir.path() / "hooks";
  write_file(p / "tools/hooks/anything", "x");
  write_file(p / "pre-commit", "x");
  write_file(hooks / "pre-push", "x");
  RunScanLimits small;
  small.entries = 1;
  EXPECT_TRUE(runfiles_scan(p, std::nullopt, small).partial);

  const RunFileScan inside = runfiles_scan(p, fs::path("tools/hooks"));
  EXPECT_TRUE(inside.files.contains("tools/hooks/anything"));
  EXPECT_FALSE(inside.files.contains("pre-commit"));
  EXPECT_TRUE(runfiles_scan(p, fs::path(".")).files.contains("pre-commit"));
  const RunFileScan outside = runfiles_scan(p, hooks);
  EXPECT_EQ(outside.files.at((hooks / "pre-push").string()).kind, RunFileKind::git_hook);
}

TEST(RunScan, TheRecordKeepsDigestsAndPutsBackKindsAndTextsThatStillMatch) {
  TempDir dir;
  const fs::path p = dir.path();
  write_file(p / "Makefile", "all:\n");
  write_file(p / "go.mod", "module x\n");
  RunFilesSnapshot fresh;
  fresh.watch.folder = p;
  fresh.files = runfiles_scan(p, std::nullopt).files;
  const json::Json record = run_files_record_json(fresh);
  EXPECT_TRUE(record.at("hooks").is_null());
  EXPECT_EQ(record.at("files").at("Makefile").get<std::string>().size(), 64u);

  json::Json saved = record;
  saved["files"]["go.mod"] = "short";  // skipped
  saved["files"]["Cargo.toml"] = std::string(64, 'A');  // capitals read; kind from the name
  saved["files"]["Makefile"] = std::string(64, '0');    // changed while the task was away: no text
  saved["hooks"] = "hooks";
  saved["partial"] = true;
  const RunFilesSnapshot back = run_files_restore(saved, fresh);
  EXPECT_FALSE(back.files.contains("go.mod"));
  EXPECT_EQ(back.files.at("Cargo.toml").kind, RunFileKind::manifest);
  EXPECT_FALSE(back.files.at("Makefile").text);
  EXPECT_EQ(back.watch.hooks_path, "hooks");
  EXPECT_TRUE(back.partial);
  const RunFilesSnapshot same = run_files_restore(record, fresh);
  EXPECT_EQ(same.files, fresh.files);
}

TEST(RunScan, PackageKeysNameEachChangedRunKeyAndEachChangedScript) {
  struct Case {
    std::string was, now;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1"})", R"({"version":"2"})", {}},
      {R"({"scripts":{"test":"jest"}})", R"({"scripts":{"test":"jest","postinstall":"x"}})", {"scripts.postinstall"}},
      {"", R"({"scripts":{"a":"1"},"dependencies":{"x":"1"}})", {"dependencies", "scripts"}},
      {R"({"scripts":"x"})", R"({"scripts":{"a":"1"}})", {"scripts"}},
      {R"({"husky":{"a":1}})", R"({"husky":{"a":2}})", {"husky"}},
  };
  for (const Case& c : cases) EXPECT_EQ(package_json_changed_keys(c.was, c.now), c.keys) << c.was << " -> " << c.now;
}

}  // namespace
}  // namespace tovrin::agent::permissions
