// Tests of script fingerprints on a temporary repository.
#include "cli/agent/project/fingerprints.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/context.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

std::string hex_sha(const std::string& s) {
  auto d = sha256(s);
  return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

class Scripts : public ::testing::Test {
 protected:
  Scripts() : root(fs::canonical(dir.path())) {}
  ScriptScan scan(std::vector<ScriptCandidate> c, const TrustPins& pins = {}) {
    auto req = script_scan_request_new(root, root);
    req.candidates = std::move(c);
    return script_scan(req, root, root, pins);
  }
  std::vector<std::string> shown(const ScriptScan& s) {
    std::vector<std::string> out;
    for (const auto& r : s.records) out.push_back(r.shown + (r.fingerprint ? "" : " (none)"));
    return out;
  }
  testing::TempDir dir;
  fs::path root;
};

TEST_F(Scripts, HooksFolderComesWhole) {
  dir.write(".tovrin/hooks/check.sh", "echo check");
  dir.write(".tovrin/hooks/lib/util.sh", "echo util");
  dir.write(".tovrin/hooks/node_modules/x.js", "x");
  auto s = scan({{".tovrin/hooks/check.sh", false, false}});
  EXPECT_EQ(shown(s), (std::vector<std::string>{".tovrin/hooks/check.sh", ".tovrin/hooks/lib/util.sh"}));
  EXPECT_EQ(s.records[0].fingerprint, hex_sha("echo check"));
  dir.write(".claude/hooks/a.sh", "a");
  EXPECT_EQ(shown(scan({{".claude/hooks/a.sh", false, false}})), (std::vector<std::string>{".claude/hooks/a.sh"}));
}

TEST_F(Scripts, ProgramsArgumentsLinksAndMissingFiles) {
  dir.write("script.sh", "s");
  dir.write("tool", "t");
  dir.write("conf/x.yml", "c");
  EXPECT_EQ(shown(script_scan_files("bash", {"script.sh"}, root, root, {})), (std::vector<std::string>{"script.sh"}));
  EXPECT_EQ(shown(script_scan_files("./tool", {"--config=conf/x.yml", "-v"}, root, root, {})),
            (std::vector<std::string>{"tool", "--config=conf/x.yml (none)", "conf/x.yml", "-v (none)"}));
  // A server's argument that is a command of its own (bash -c) is read as one:
  // the scripts it runs are pinned, each word otherwise taken as it is.
  dir.write("serve.sh", "v");
  dir.write("b.sh", "b");
  EXPECT_EQ(shown(script_scan_files("bash", {"-c", "./serve.sh --stdio && ./b.sh"}, root, root, {})),
            (std::vector<std::string>{"-c (none)", "serve.sh --stdio && ./b.sh (none)", "serve.sh", "--stdio (none)",
                                      "b.sh"}));
  EXPECT_EQ(shown(script_scan_files("node", {"$HOME/x.js"}, root, root, {})), (std::vector<std::string>{"$HOME/x.js (none)"}));

  fs::create_symlink("script.sh", root / "link.sh");
  auto l = scan({{"link.sh", false, false}});
  ASSERT_EQ(shown(l), (std::vector<std::string>{"link.sh", "script.sh"}));
  // A link is pinned by where it leads and by what it leads to.
  EXPECT_EQ(l.records[0].fingerprint, hex_sha("link to script.sh\n" + hex_sha("s")));
  fs::create_symlink("nowhere", root / "dangling.sh");
  EXPECT_EQ(file_pin_sha256(root / "dangling.sh"), hex_sha("link to nowhere"));
  EXPECT_EQ(file_pin_sha256(root / "missing"), std::nullopt);

  testing::TempDir outside;
  outside.write("o.sh", "o");
  fs::create_symlink(outside.path() / "o.sh", root / "out.sh");
  EXPECT_EQ(shown(scan({{"out.sh", false, false}})), (std::vector<std::string>{"out.sh"}));

  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  auto loop = scan({{"loop1", false, false}});
  EXPECT_FALSE(loop.error);
  EXPECT_EQ(shown(scan({{"missing.sh", false, false}, {"missing.sh", false, false}})),
            (std::vector<std::string>{"missing.sh (none)"}));
  EXPECT_TRUE(scan({{(outside.path() / "o.sh").string(), false, false}}).records.empty());
}

// The digest of a file as it was read covers the bytes the read gave, whatever
// the file holds by the time the digest is made: a yes to it is a yes to those.
TEST_F(Scripts, ThePinDigestOfAReadCoversTheBytesRead) {
  dir.write("hooks.json", "now");
  fs::create_symlink("hooks.json", root / "link.json");
  EXPECT_EQ(file_pin_sha256_of_read(root / "hooks.json", "read"), hex_sha("read"));
  EXPECT_EQ(file_pin_sha256_of_read(root / "link.json", "read"), hex_sha("link to hooks.json\n" + hex_sha("read")));
  // Unchanged since the read: the same digest as the file's own.
  EXPECT_EQ(file_pin_sha256_of_read(root / "hooks.json", "now"), file_pin_sha256(root / "hooks.json"));
  EXPECT_EQ(file_pin_sha256_of_read(root / "link.json", "now"), file_pin_sha256(root / "link.json"));
}

TEST_F(Scripts, PinsAndLimits) {
  dir.write(".tovrin/hooks/a.sh", "a");
  TrustPins pins = {{".tovrin/hooks/gone.sh", "abc"}};
  EXPECT_EQ(shown(scan({{".tovrin/hooks/a.sh", false, false}}, pins)),
            (std::vector<std::string>{".tovrin/hooks/a.sh", ".tovrin/hooks/gone.sh (none)"}));
  for (int i = 0; i < 501; ++i) dir.write(".claude/hooks/f" + std::to_string(i), "x");
  auto big = scan({{".claude/hooks/f1", false, false}});
  EXPECT_EQ(big.error, ".claude/hooks holds more than 500 files");
  // A link's digest reads the file it leads to, so that file's bytes count in the
  // 16 MiB as well, also when it lies outside the repository.
  testing::TempDir outside;
  outside.write("big.bin", "");
  fs::resize_file(outside.path() / "big.bin", 16 * 1024 * 1024 + 1);
  fs::create_symlink(outside.path() / "big.bin", root / "big.sh");
  auto linked = scan({{"big.sh", false, false}});
  EXPECT_EQ(shown(linked), (std::vector<std::string>{"big.sh (none)"}));
  EXPECT_EQ(linked.error, "what it runs holds more than 16 MB");
  EXPECT_EQ(agent::display_path_from_folder("/w/p", "/w/q/x"), "../q/x");
  EXPECT_EQ(agent::display_path_from_folder("/w/p", "/w/p/x"), "x");
}

// A file's size is read before its bytes, and is no cap on them: one that holds
// more than its size said (as the kernel's files do, or one that grew
// meanwhile) counts what it holds in the 16 MiB, and is not hashed past them.
TEST(ScriptBytes, AFileHoldingMoreThanItsSizeSaidCountsWhatItHolds) {
  const fs::path kernel = "/proc/kallsyms";
  if (!tovrin::testing::sizeless_file_holding_more_than(1u << 20, kernel)) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  testing::TempDir dir;
  const fs::path big = fs::canonical(dir.path()) / "big.bin";
  dir.write("big.bin", "");
  fs::resize_file(big, 15 * 1024 * 1024);  // with more than 1 MiB more, past 16 MiB
  const ScriptScan scan = script_scan_files(big.string(), {kernel.string()}, "/", "/", {});
  EXPECT_EQ(scan.error, "what it runs holds more than 16 MB");
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_TRUE(scan.records[0].fingerprint);
  EXPECT_EQ(scan.records[1].fingerprint, std::nullopt);
}

TEST_F(Scripts, GlobsReachTheirHooksFolder) {
  dir.write(".tovrin/hooks/a.sh", "a");
  dir.write(".tovrin/hooks/b.py", "b");
  auto s = scan({{".tovrin/hooks/*.sh", true, false}});
  EXPECT_EQ(shown(s), (std::vector<std::string>{".tovrin/hooks/a.sh", ".tovrin/hooks/b.py"}));
}

TEST_F(Scripts, CommandLinesAndSettingsFiles) {
  dir.write("tools/run.sh", "r");
  dir.write("lib/x.py", "x");
  auto req = script_scan_request_new(root, root);
  pin_command_scripts(req, "cd tools && bash ./run.sh $1; python3 lib/*.py", 0);
  ASSERT_EQ(req.search_folders, (std::vector<fs::path>{root, root / "tools"}));
  // cd, tools, bash, ./run.sh, $1 (only running it could tell), python3, lib/*.py
  ASSERT_EQ(req.candidates.size(), 7u);
  EXPECT_TRUE(req.candidates[2].is_program);
  EXPECT_EQ(req.candidates[4].text, std::nullopt);
  EXPECT_EQ(req.candidates[4].written, "$1");
  EXPECT_TRUE(req.candidates[6].is_glob);
  const ScriptScan found = script_scan(req, root, root, {});
  EXPECT_EQ(found.unresolved, (std::vector<std::string>{"$1"}));

  dir.write(".tovrin/hooks.json", "unused: the reader below stands in for the hooks settings reader");
  dir.write(".mcp.json", "unused");
  fs::create_directories(root / ".git");
  SettingsReaders readers;
  readers.hook_commands = [](std::string_view) {
    return std::optional<std::vector<std::string>>({"bash tools/run.sh", "sh missing.sh"});
  };
  readers.mcp_commands = [](std::string_view) {
    return std::optional<std::vector<McpCommand>>({{"files", "python3", {"lib/x.py"}}});
  };
  auto listing = code_files_of_settings(root, root / ".tovrin/hooks.json", root / ".mcp.json",
                                        {{"missing.sh", "old"}}, readers);
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].record.shown, "tools/run.sh");
  EXPECT_EQ(listing[0].runner, std::nullopt);
  EXPECT_EQ(listing[1].record.shown, "missing.sh");
  EXPECT_EQ(listing[1].record.fingerprint, std::nullopt);
  EXPECT_EQ(listing[2].record.shown, "lib/x.py");
  EXPECT_EQ(listing[2].runner, "files");
}

// The listing reads the hooks and MCP files as their own readers do: a named
// pipe in a file's place is refused at once instead of waited on, and a file
// over the settings limit, which those readers leave unread, gives no commands.
TEST(SettingsFiles, ReadOnlyAsTheSettingsReadersReadThem) {
  struct Case {
    const char* name;
    std::size_t bytes;  // the file's size, ignored for the pipe
    bool pipe;
    bool read;
  };
  const Case cases[] = {
      {"at the limit", kSettingsFileLargest, false, true},
      {"one byte over", kSettingsFileLargest + 1, false, false},
      {"a named pipe", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / ".git");
    fs::create_directories(root / ".tovrin");
    for (const fs::path& file : {root / ".tovrin/hooks.json", root / ".mcp.json"}) {
      if (c.pipe) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      else dir.write(fs::relative(file, root).string(), std::string(c.bytes, ' '));
    }
    dir.write("run.sh", "echo run");
    int hooks_read = 0, mcp_read = 0;
    SettingsReaders readers;
    readers.hook_commands = [&](std::string_view) {
      ++hooks_read;
      return std::optional<std::vector<std::string>>({"bash run.sh"});
    };
    readers.mcp_commands = [&](std::string_view) {
      ++mcp_read;
      return std::optional<std::vector<McpCommand>>({{"files", "sh", {"run.sh"}}});
    };
    auto listing = code_files_of_settings(root, root / ".tovrin/hooks.json", root / ".mcp.json", {}, readers);
    EXPECT_EQ(hooks_read, c.read ? 1 : 0);
    EXPECT_EQ(mcp_read, c.read ? 1 : 0);
    EXPECT_EQ(listing.size(), c.read ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tovrin::tools
