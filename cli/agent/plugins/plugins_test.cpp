// Plugins read from real folders: which folders are plugins and which one of
// a name wins, the pins of their files, the person's yes kept and checked
// again, their commands and views, and a command run with real /bin/bash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/terminal_clean.hpp"
#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/plugins/run.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/start/parts.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/turn/seams.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent::plugins {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;


Plugin read_ok(const fs::path& folder, bool yours = false) {
  ManifestRead read = plugin_manifest_read(folder, yours);
  if (std::string* why = std::get_if<std::string>(&read)) ADD_FAILURE() << *why;
  EXPECT_TRUE(std::holds_alternative<Plugin>(read));
  return std::holds_alternative<Plugin>(read) ? std::get<Plugin>(read) : Plugin{};
}

std::string read_note(const fs::path& folder) {
  ManifestRead read = plugin_manifest_read(folder, false);
  EXPECT_TRUE(std::holds_alternative<std::string>(read));
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "";
}

TEST(PluginFind, WhichFoldersArePluginsAndWhichOfOneNameWins) {
  TempDir project, home;
  const fs::path plugins = project.path() / ".tovrin/plugins";
  fs::create_directories(plugins / "only-skills/skills");
  project.write(".tovrin/plugins/just-text/notes.txt", "hello");
  project.write(".tovrin/plugins/a-file", "not a folder");
  project.write(".tovrin/plugins/shared/plugin.json", R"({"version":"1"})");
  home.write("plugins/shared/plugin.json", R"({"version":"mine"})");
  // A deeper folder's plugin of the same name replaces the project folder's.
  project.write(".tovrin/plugins/deep/plugin.json", R"({"description":"outer"})");
  project.write("sub/.tovrin/plugins/deep/plugin.json", R"({"description":"inner"})");
  PluginsFound found = plugins_find(project.path(), project.path() / "sub", home.path());
  std::vector<std::string> names;
  for (const Plugin& p : found.plugins) names.push_back(p.name + (p.yours ? "+" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"shared+", "only-skills", "deep"}));
  EXPECT_EQ(found.plugins.back().description, "inner");
  EXPECT_EQ(found.notes,
            std::vector<std::string>{"this project has a plugin named shared, as you do: yours is the one used"});
  // The working folder outside the project: only its own plugins folder.
  PluginsFound outside = plugins_find(project.path() / "sub", project.path(), std::nullopt);
  EXPECT_EQ(outside.plugins.size(), 3u);
}

TEST(PluginFind, TheManifestsPlaceNameAndWords) {
  TempDir dir;
  dir.write("claude/.claude-plugin/plugin.json", R"({"name":"from-claude"})");
  Plugin claude = read_ok(dir.path() / "claude");
  EXPECT_EQ(claude.name, "from-claude");
  EXPECT_TRUE(claude.claude_layout);
  dir.write("both/plugin.json", R"({"name":"top"})");
  dir.write("both/.claude-plugin/plugin.json", R"({"name":"under"})");
  Plugin both = read_ok(dir.path() / "both");
  EXPECT_EQ(both.name, "top");
  EXPECT_FALSE(both.claude_layout);

  dir.write("dotted/plugin.json", R"({"name":".hidden"})");
  EXPECT_EQ(read_note(dir.path() / "dotted"),
            "the plugin in dotted has a name tovrin code can't use: letters, digits, -, _ and . only");
  dir.write("with space/plugin.json", "{}");
  EXPECT_EQ(read_note(dir.path() / "with space"),
            "the plugin folder with space needs a name: letters, digits, -, _ and . only");
  // A folder's name loses its colour sequences whole, and stays one line.
  dir.write("x\x1b[31my\tz/plugin.json", R"({"name":".hidden"})");
  EXPECT_EQ(read_note(dir.path() / "x\x1b[31my\tz"),
            "the plugin in xy z has a name tovrin code can't use: letters, digits, -, _ and . only");
  dir.write("long/plugin.json", "{\"name\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(read_ok(dir.path() / "long").name.size(), 64u);
  dir.write("longer/plugin.json", "{\"name\":\"" + std::string(65, 'a') + "\"}");
  EXPECT_NE(read_note(dir.path() / "longer").find("has a name tovrin code can't use"), std::string::npos);
  dir.write("broken/plugin.json", "{nope");
  EXPECT_EQ(read_note(dir.path() / "broken").rfind("the plugin broken's manifest isn't JSON tovrin code can read: ", 0),
            0u);
  // Bytes that aren't UTF-8 reach the JSON reader, which refuses them in its words.
  dir.write("latin1/plugin.json", "{\"name\":\"caf\xe9\"}");
  EXPECT_EQ(read_note(dir.path() / "latin1").rfind("the plugin latin1's manifest isn't JSON tovrin code can read: ", 0),
            0u)
      << read_note(dir.path() / "latin1");
  // A manifest nested past the reader's depth is refused in its words; its
  // servers' entry as deep as the file allows never reaches the walks that fill it.
  dir.write("deep/plugin.json",
            "{\"name\":\"deep\",\"mcpServers\":{\"s\":" + std::string(32000, '[') + std::string(32000, ']') + "}}");
  EXPECT_EQ(read_note(dir.path() / "deep"),
            "the plugin deep's manifest isn't JSON tovrin code can read: invalid JSON: nested deeper than 512 levels");
  dir.write("big/plugin.json", std::string(70'000, ' '));
  EXPECT_EQ(read_note(dir.path() / "big"), "the plugin big's manifest: it's 68 KB, more than tovrin code reads");

  // A version with a tab, an escape sequence and 300 characters.
  dir.write("worded/plugin.json",
            "{\"version\":\"a\\tb \\u001b[31mred\\u001b[0m " + std::string(300, 'x') + "\",\"description\":\"  \"}");
  Plugin worded = read_ok(dir.path() / "worded");
  ASSERT_TRUE(worded.version);
  EXPECT_EQ(worded.version->rfind("a b red xxx", 0), 0u) << *worded.version;
  EXPECT_EQ(worded.version->find('\x1b'), std::string::npos);
  EXPECT_TRUE(worded.version->ends_with("\u2026"));
  EXPECT_EQ(worded.version->size(), 200u + 3u);  // 200 ASCII characters and the ellipsis
  EXPECT_FALSE(worded.description);
}

TEST(PluginPins, EveryFileIsPinnedButGitsAndLinksMustStayInside) {
  TempDir dir, outside;
  dir.write("p/commands/hi.toml", "command = \"cat\"\n");
  dir.write("p/.git/objects/x", "ignored");
  dir.write("p/b.txt", "b");
  fs::create_symlink("b.txt", dir.path() / "p/link");
  Plugin p = read_ok(dir.path() / "p");
  ASSERT_FALSE(p.files_error) << *p.files_error;
  ASSERT_EQ(p.files.size(), 3u);
  EXPECT_EQ(p.files[0].path, "b.txt");
  EXPECT_EQ(p.files[0].sha256, "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d");
  EXPECT_EQ(p.files[1].path, "commands/hi.toml");
  EXPECT_EQ(p.files[2].path, "link");
  // A link is pinned by the target as written.
  EXPECT_NE(p.files[2].sha256, p.files[0].sha256);

  outside.write("secret", "s");
  fs::create_symlink(outside.path() / "secret", dir.path() / "p/out");
  EXPECT_EQ(read_ok(dir.path() / "p").files_error, "out is a link that leads out of its folder");
  fs::remove(dir.path() / "p/out");
  fs::create_symlink("nowhere", dir.path() / "p/dangling");
  EXPECT_EQ(read_ok(dir.path() / "p").files_error, "dangling is a link that leads out of its folder");
  fs::remove(dir.path() / "p/dangling");
  // Two names that aren't UTF-8 would be pinned as one text: such a plugin can't be pinned.
  for (const char* name : {"p/a\xff", "p/a\xfe"}) std::ofstream(dir.path() / name) << name;
  EXPECT_EQ(read_ok(dir.path() / "p").files_error, "a file in it has a name that isn't UTF-8");
  for (const char* name : {"p/a\xff", "p/a\xfe"}) fs::remove(dir.path() / name);
  EXPECT_FALSE(read_ok(dir.path() / "p").files_error);
  // A named pipe is no file to pin: reading it would wait for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "p/pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_ok(dir.path() / "p").files_error, "pipe couldn't be read");
  fs::remove(dir.path() / "p/pipe");

  fs::create_directories(dir.path() / "many/skills");
  for (int i = 0; i < 2001; ++i) std::ofstream(dir.path() / "many/skills" / std::to_string(i)) << "";
  EXPECT_EQ(read_ok(dir.path() / "many").files_error, "it holds more than 2000 files");
}

TEST(PluginPins, TheYesHoldsUntilAFileChangesAndIsKeptPrivately) {
  TempDir dir, home;
  dir.write("hello/commands/hi.toml", "command = \"cat\"\n");
  Plugin p = read_ok(dir.path() / "hello");
  EXPECT_EQ(plugin_trust_state(p, home.path()).trust, PluginTrust::fresh);
  EXPECT_EQ(plugin_trust_state(p, std::nullopt),
            (PluginTrustState{PluginTrust::problem, "there's nowhere outside it to keep your yes"}));
  EXPECT_EQ(plugin_pin_write(p, std::nullopt), "there's nowhere outside the plugin to keep your yes");

  ASSERT_EQ(plugin_pin_write(p, home.path()), std::nullopt);
  const std::optional<fs::path> file = plugin_yes_file(p.real_folder, home.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), home.path() / "code/plugins");
  EXPECT_EQ(file->filename().string().size(), 16u + 5u);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = files::read_file(*file).value();
  EXPECT_EQ(text, plugin_pin_text(p));
  EXPECT_FALSE(text.ends_with("\n"));
  const json::Json doc = json::Json::parse(text);
  EXPECT_EQ(doc["plugin"], "hello");
  EXPECT_EQ(doc["files"][0]["path"], "commands/hi.toml");
  EXPECT_EQ(plugin_trust_state(p, home.path()).trust, PluginTrust::pinned);
  EXPECT_TRUE(plugin_still_pinned(p, home.path()));

  // One byte changed: the plugin read again is changed, and so is the check of
  // the plugin the task read before the change.
  dir.write("hello/commands/hi.toml", "command = \"cas\"\n");
  EXPECT_FALSE(plugin_still_pinned(p, home.path()));
  EXPECT_EQ(plugin_trust_state(read_ok(dir.path() / "hello"), home.path()).trust, PluginTrust::changed);
  // A new file joins: changed too.
  dir.write("hello/commands/hi.toml", "command = \"cat\"\n");
  EXPECT_TRUE(plugin_still_pinned(p, home.path()));
  dir.write("hello/extra", "");
  EXPECT_EQ(plugin_trust_state(read_ok(dir.path() / "hello"), home.path()).trust, PluginTrust::changed);
  // A record without the plugin's folder is no yes record: changed too.
  {
    json::Json record = json::Json::parse(text);
    record.erase("folder");
    ASSERT_TRUE(files::write_private_file(*file, record.dump()));
    EXPECT_EQ(plugin_trust_state(p, home.path()).trust, PluginTrust::changed);
  }

  Plugin broken = p;
  broken.files_error = "it holds more than 2000 files";
  EXPECT_EQ(plugin_pin_write(broken, home.path()), "the plugin hello can't be pinned: it holds more than 2000 files");
  EXPECT_EQ(plugin_refusal_note(broken, plugin_trust_state(broken, home.path())),
            "this project's plugin hello isn't used: it holds more than 2000 files, so it can't be pinned");
}

// A pin that can't be kept says so in the system's own words, without the
// path of the folder or file the home folder holds.
TEST(PluginPins, APinThatCantBeWrittenGivesTheSystemsWords) {
  TempDir dir;
  dir.write("hello/commands/hi.toml", "command = \"cat\"\n");
  const Plugin p = read_ok(dir.path() / "hello");
  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> block;
    std::string words;
  } cases[] = {
      {"a file where the home's code folder goes", [](const fs::path& home) { std::ofstream(home / "code") << "x"; },
       "Not a directory"},
      {"a file where the plugins folder goes",
       [](const fs::path& home) {
         fs::create_directories(home / "code");
         std::ofstream(home / "code/plugins") << "x";
       },
       "Not a directory"},
      {"a folder where the pin file goes",
       [&p](const fs::path& home) { fs::create_directories(*plugin_yes_file(p.real_folder, home)); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.block(home.path());
    EXPECT_EQ(plugin_pin_write(p, home.path()), c.words);
  }
}

// A part file holding more than its size said (the kernel's symbol list says 0)
// gets the too-large words once the read passes the limit.
TEST(PluginParts, AFileHoldingMoreThanItsSizeSaidIsTooLarge) {
  const auto big = tovrin::testing::sizeless_file_holding_more_than(70000);
  if (!big) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  Result<std::string> read = plugin_file_bytes(*big);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "it's 64 KB, more than tovrin code reads");
}

TEST(PluginParts, PartTextsStayInsideAndTheRootIsFilledIn) {
  TempDir dir, outside;
  dir.write("p/plugin.json", "{}");
  dir.write("p/hooks/hooks.json", "{\"hooks\":{}}");
  const fs::path real = fs::canonical(dir.path() / "p");
  EXPECT_EQ(plugin_part_text(real, std::nullopt, "hooks/hooks.json").value(), "{\"hooks\":{}}");
  EXPECT_EQ(plugin_part_text(real, std::nullopt, ".mcp.json").value(), std::nullopt);
  EXPECT_EQ(plugin_part_text(real, json::Json::object({{"a", 1}}), ".mcp.json").value(), "{\"a\":1}");
  EXPECT_EQ(plugin_part_text(real, json::Json(3), ".mcp.json").error().text(),
            "its manifest's entry for .mcp.json isn't an object or a file");
  EXPECT_EQ(plugin_part_text(real, json::Json("../x"), ".mcp.json").error().text(), "../x is outside the plugin's folder");
  EXPECT_EQ(plugin_part_text(real, json::Json(" ./hooks//hooks.json/ "), ".mcp.json").value(), "{\"hooks\":{}}");
  outside.write("x.json", "{}");
  fs::create_symlink(outside.path() / "x.json", dir.path() / "p/leak.json");
  EXPECT_EQ(plugin_part_text(real, json::Json("leak.json"), ".mcp.json").error().text(),
            "leak.json is outside the plugin's folder");

  json::Json value = json::Json::parse(
      R"({"${CLAUDE_PLUGIN_ROOT}":["${CLAUDE_PLUGIN_ROOT}/run", {"x":"${TOVRIN_PLUGIN_ROOT}${TOVRIN_PLUGIN_ROOT}"}, 4]})");
  plugin_root_expand(value, "/r");
  EXPECT_EQ(value.dump(), R"({"${CLAUDE_PLUGIN_ROOT}":["/r/run",{"x":"/r/r"},4]})");
}

TEST(PluginParts, CommandsAndViewsAreReadFromTheirTomlFiles) {
  TempDir dir;
  dir.write("p/commands/hi.toml", "command = \"  cat  \"\ndescription = \"Says hi\"\ntimeout = 0\n");
  dir.write("p/commands/slow.toml", "command = \"sleep 1\"\ntimeout = 5000\n");
  dir.write("p/commands/words.toml", "command = \"x\"\ntimeout = \"5\"\nusage = \"FILE  [MORE]\"\n");
  dir.write("p/commands/empty.toml", "command = \"  \"\n");
  dir.write("p/commands/asks.toml", "prompt = \"hi\"\n");
  dir.write("p/commands/bad name.toml", "command = \"x\"\n");
  dir.write("p/commands/broken.toml", "command = \n");
  dir.write("p/commands/other.TOML", "command = \"x\"\n");
  // Entries that can't be read as files are told about, not passed over.
  fs::create_directories(dir.path() / "p/commands/folder.toml");
  fs::create_symlink(dir.path() / "nowhere.toml", dir.path() / "p/commands/gone.toml");
  dir.write("p/views/board.toml", "command = \"./board.sh\"\ntimeout = 100\n");
  dir.write("p/views/float.toml", "command = \"x\"\ntimeout = 5.0\n");
  dir.write("p/views/asks.toml", "prompt = \"x\"\ncommand = \"y\"\n");
  const Plugin p = read_ok(dir.path() / "p");
  PluginCommandsLoaded commands = plugin_commands_load(p);
  ASSERT_EQ(commands.programs.size(), 3u);
  EXPECT_EQ(commands.programs[0].name, "hi");
  EXPECT_EQ(commands.programs[0].command, "cat");
  EXPECT_EQ(commands.programs[0].timeout, std::chrono::seconds(1));
  EXPECT_EQ(commands.programs[0].description, "Says hi");
  EXPECT_EQ(commands.programs[1].timeout, std::chrono::seconds(600));
  EXPECT_EQ(commands.programs[2].timeout, std::chrono::seconds(30));  // not a whole number
  EXPECT_EQ(commands.programs[2].argument_hint, "FILE [MORE]");
  EXPECT_EQ(commands.programs[0].file, fs::canonical(dir.path() / "p/commands/hi.toml"));
  ASSERT_EQ(commands.notes.size(), 6u);
  EXPECT_EQ(commands.notes[0], "the plugin p's commands/asks.toml has a prompt: a command that uses the model is "
                               "a skill, skills/asks/SKILL.md, which runs as /asks");
  EXPECT_EQ(commands.notes[1], "the plugin p's commands/bad name.toml has a name tovrin code can't use");
  EXPECT_EQ(commands.notes[2].rfind("the plugin p's commands/broken.toml isn't TOML tovrin code can read: ", 0), 0u);
  EXPECT_EQ(commands.notes[3], "the plugin p's commands/empty.toml needs a command to run");
  EXPECT_EQ(commands.notes[4].rfind("the plugin p's commands/folder.toml: ", 0), 0u) << commands.notes[4];
  EXPECT_EQ(commands.notes[5], "the plugin p's commands/gone.toml leads out of its folder");
  PartsRead<PluginView> views = plugin_views_read(p);
  ASSERT_EQ(views.parts.size(), 2u);
  EXPECT_EQ(views.parts[0].name, "board");
  EXPECT_EQ(views.parts[0].timeout_secs, 30u);
  EXPECT_EQ(views.parts[1].timeout_secs, 10u);
  ASSERT_EQ(views.problems.size(), 1u);
  EXPECT_EQ(views.problems[0], "the plugin p's views/asks.toml has a prompt: a view never asks the model; it's a "
                               "program that answers with what to show");
}

// A plugin's folder as the person reads it: from the project, from HOME, or
// whole; compared part by part, so a folder that only starts with the same
// letters is not inside.
TEST(PluginParts, AFolderIsShownFromTheProjectThenFromHome) {
  tovrin::testing::ScopedEnv env;
  env.set("HOME", "/home/pat");
  const fs::path project = "/work/proj";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/work/proj/.tovrin/plugins/hello", ".tovrin/plugins/hello"},
      {"/work/proj/sub/../.tovrin/plugins/a/", ".tovrin/plugins/a"},
      {"/home/pat/.tovrin/plugins/mine", "~/.tovrin/plugins/mine"},
      {"/home/pat", "~"},
      {"/home/patricia/plugins/x", "/home/patricia/plugins/x"},
      {"/work/project/.tovrin/plugins/x", "/work/project/.tovrin/plugins/x"},
      {"/opt/plugins/x", "/opt/plugins/x"},
      {"/work/proj", "/work/proj"}};
  for (const auto& [path, shown] : cases) EXPECT_EQ(path_shown_from_project(path, project), shown) << path;
  EXPECT_EQ(path_shown_from_project("/home/pat/proj/p", "/home/pat/proj/"), "p");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(path_shown_from_project("/home/pat/.tovrin/plugins/mine", project), "/home/pat/.tovrin/plugins/mine");
}

// A letter from past Latin-1 right after a value: the TOML library asks
// whether it is whitespace, and for some ranges (Cyrillic, Greek, U+FB26 on)
// its table once had no answer. Each file is its problem; the others are read.
TEST(PluginParts, ALetterRightAfterAValueIsTheFilesProblem) {
  TempDir dir;
  dir.write("p/views/board.toml", "command = \"./board.sh\"\n");
  const std::vector<std::string> after = {"\xca\x91", "\xd0\xb1", "\xce\xbb", "\xef\xac\xb0", "\xef\xbb\xbe"};
  for (std::size_t i = 0; i < after.size(); ++i)
    dir.write(fmt::format("p/views/v{}.toml", i), "command = \"x\"\ntimeout = 306" + after[i] + "\n");
  const Plugin p = read_ok(dir.path() / "p");
  const PartsRead<PluginView> views = plugin_views_read(p);
  ASSERT_EQ(views.parts.size(), 1u);
  EXPECT_EQ(views.parts[0].name, "board");
  ASSERT_EQ(views.problems.size(), after.size());
  for (const std::string& problem : views.problems) {
    EXPECT_NE(problem.find("isn't TOML tovrin code can read"), std::string::npos) << problem;
    EXPECT_EQ(strip_terminal_controls(problem), problem);
  }
}

// Table headers whose first character starts no key: the TOML library's own
// checks once aborted a Debug build on these; every build reports the file's
// problem and reads the plugin's other parts.
TEST(PluginParts, ATableHeaderThatStartsNoKeyIsTheFilesProblem) {
  TempDir dir;
  dir.write("p/views/board.toml", "command = \"./board.sh\"\n");
  dir.write("p/views/brace.toml", "command = \"x\"\n[{\"type\":\"command\"}]\n");
  dir.write("p/views/spaced.toml", "command = \"x\"\n[ =]\n");
  dir.write("p/views/tables.toml", "command = \"x\"\n[[{x}]]\n");
  dir.write("p/commands/hi.toml", "[{\"type\"\n");
  const Plugin p = read_ok(dir.path() / "p");
  const PartsRead<PluginView> views = plugin_views_read(p);
  ASSERT_EQ(views.parts.size(), 1u);
  EXPECT_EQ(views.parts[0].name, "board");
  const std::string head =
      "isn't TOML tovrin code can read: Error while parsing key: expected bare key starting character or string "
      "delimiter";
  ASSERT_EQ(views.problems.size(), 3u);
  for (const std::string& problem : views.problems) {
    EXPECT_NE(problem.find(head), std::string::npos) << problem;
    EXPECT_EQ(strip_terminal_controls(problem), problem);
  }
  const PluginCommandsLoaded commands = plugin_commands_load(p);
  EXPECT_TRUE(commands.programs.empty());
  ASSERT_EQ(commands.notes.size(), 1u);
  EXPECT_EQ(commands.notes[0], "the plugin p's commands/hi.toml " + head + ", saw '{'");
}

// Prompt commands: commands/NAME.md, each a skill named PLUGIN:NAME whose
// description comes from its front matter, else its first line of words.
TEST(PluginParts, PromptCommandsAreReadAsSkillsBesideThePrograms) {
  TempDir dir;
  dir.write("p/commands/fmt.toml", "command = \"true\"\n");
  dir.write("p/commands/fmt.md", "Format it.\n");
  dir.write("p/commands/greet.md", "---\ndescription: Says  hello\tto $ARGUMENTS\n---\nGreet $ARGUMENTS warmly.\n");
  dir.write("p/commands/plan.md", "\n  \n## Plan the \x1b[31mwork\x1b[0m  \nThen do it.\n");
  dir.write("p/commands/blank.md", "");
  dir.write("p/commands/.hidden.md", "x\n");
  dir.write("p/commands/long.md", std::string(300, 'w') + "\n");
  // A first line of heading marks alone is that line: its description is empty, not the stand-in.
  dir.write("p/commands/marks.md", "\n  ###  \nThen do it.\n");
  dir.write("outside.md", "Somewhere else.\n");
  std::filesystem::create_symlink(dir.path() / "outside.md", dir.path() / "p/commands/away.md");
  std::filesystem::create_symlink(dir.path() / "nowhere.md", dir.path() / "p/commands/gone.md");
  const Plugin p = read_ok(dir.path() / "p");
  const PluginCommandsLoaded loaded = plugin_commands_load(p);
  ASSERT_EQ(loaded.programs.size(), 1u);
  const PartsRead<Skill> prompts{loaded.prompts, loaded.notes};
  struct Want {
    const char* name;
    std::string description;
  };
  const Want want[] = {{"p:blank", "the plugin p's prompt blank"},
                       {"p:greet", "Says hello to $ARGUMENTS"},
                       {"p:long", std::string(240, 'w') + "…"},
                       {"p:marks", ""},
                       {"p:plan", "Plan the work"}};
  ASSERT_EQ(prompts.parts.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(prompts.parts[i].name, want[i].name);
    EXPECT_EQ(prompts.parts[i].description, want[i].description) << want[i].name;
    EXPECT_EQ(prompts.parts[i].plugin, "p");
    ASSERT_TRUE(prompts.parts[i].file);
    EXPECT_EQ(prompts.parts[i].file->filename(), std::string(want[i].name).substr(2) + ".md");
  }
  EXPECT_EQ(prompts.problems, (std::vector<std::string>{
                                  "the plugin p's command .hidden has a name tovrin code can't use",
                                  "the plugin p's commands/away.md leads out of its folder",
                                  "the plugin p has commands/fmt.toml and commands/fmt.md: the program is the one used",
                                  "the plugin p's commands/gone.md leads out of its folder",
                              }));
  // The run's text is the file's body with the arguments filled in.
  Result<std::string> text = skill_text_for_prompt(prompts.parts[1], "the team");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Greet the team warmly.");
}

TEST(PluginParts, AFileNamesControlsNeverReachAProblemLine) {
  TempDir dir;
  dir.write("p/commands/a\tb.toml", "command = \"x\"\n");
  dir.write("p/commands/c\x1b[2Jd.toml", "command = \"x\"\n");
  const PluginCommandsLoaded commands = plugin_commands_load(read_ok(dir.path() / "p"));
  EXPECT_TRUE(commands.programs.empty());
  EXPECT_EQ(commands.notes, (std::vector<std::string>{"the plugin p's commands/a b.toml has a name tovrin code can't use",
                                                         "the plugin p's commands/c[2Jd.toml has a name tovrin code can't use"}));
  // A view's name loses its terminal sequences whole, not only their escape.
  dir.write("p/views/e\x1b[31mf.toml", "command = \"x\"\n");
  dir.write("p/views/g\th.toml", "command = \"x\"\n");
  EXPECT_EQ(plugin_views_read(read_ok(dir.path() / "p")).problems,
            (std::vector<std::string>{"the plugin p's views/ef.toml has a name tovrin code can't use",
                                      "the plugin p's views/g h.toml has a name tovrin code can't use"}));
}

// What a plugin brings is counted from its parts as read, whether or not the
// person said yes to it yet; one whose files couldn't be read brings nothing.
TEST(PluginParts, TheSummaryCountsEachKindOfPartItBrings) {
  TempDir dir;
  dir.write("p/commands/fmt.toml", "command = \"true\"\n");
  dir.write("p/commands/plan.md", "Plan it.\n");
  dir.write("p/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies the tree.\n---\nDo it.\n");
  dir.write("p/skills/sort/SKILL.md", "---\nname: sort\ndescription: Sorts.\n---\nDo it.\n");
  dir.write("q/hooks/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})");
  dir.write("q/.mcp.json", R"({"a":{"command":"a"},"b":{"command":"b"}})");
  dir.write("q/agents/one.md", "---\nname: one\ndescription: One.\n---\nLook.\n");
  dir.write("q/views/board.toml", "command = \"true\"\n");
  dir.write("q/views/bad.toml", "prompt = \"x\"\n");
  struct Case {
    const char* folder;
    bool broken;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"p", false, {"1 command", "3 skills"}},
      {"q", false, {"1 hook", "2 MCP servers", "1 helper kind", "1 view"}},
      {"q", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Plugin plugin = read_ok(dir.path() / c.folder);
    if (c.broken) plugin.files_error = "it holds more than 1000 files";
    // The helper kinds are counted by their own reader, above this folder: q's one here.
    const HelperKindsCount kinds = [](const Plugin& p) { return p.real_folder.filename() == "q" ? 1u : 0u; };
    EXPECT_EQ(plugin_parts_summary(plugin, kinds), c.want);
  }
}

TEST(PluginParts, HooksServersAndSkillsOfAPlugin) {
  TempDir dir;
  dir.write("it's/plugin.json", R"({"name":"p","mcpServers":3})");
  dir.write("it's/hooks/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})");
  dir.write("it's/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies the tree.\n---\nDo it.\n");
  const Plugin p = read_ok(dir.path() / "it's");
  PartsRead<hooks::Hook> hooks = plugin_hooks_read(p);
  ASSERT_EQ(hooks.parts.size(), 1u);
  const std::string prefix = plugin_hook_prefix(p.real_folder);
  const std::string start =
      "for v in $(compgen -e); do case \"$v\" in TOVRIN_PROJECT_DIR) ;; TOVRIN_*) unset \"$v\" ;; esac; done; "
      "export TOVRIN_PLUGIN_ROOT=";
  EXPECT_EQ(start.size(), 125u);
  EXPECT_TRUE(prefix.starts_with(start));
  const std::string folder = p.real_folder.string();
  const std::string quoted = "'" + folder.substr(0, folder.size() - 2) + "'\\''s'";
  EXPECT_EQ(prefix, start + quoted + " CLAUDE_PLUGIN_ROOT=" + quoted + "\n");
  EXPECT_EQ(hooks.parts[0].command, prefix + "echo hi");
  PartsRead<mcp::McpServerEntry> none = plugin_mcp_servers_read(p, mcp::process_env_handle);
  EXPECT_TRUE(none.parts.empty());
  EXPECT_EQ(none.problems, std::vector<std::string>{
                               "the plugin p's MCP servers: its manifest's entry for .mcp.json isn't an object or a file"});
  PartsRead<Skill> skills = plugin_skills_load(p);
  ASSERT_EQ(skills.parts.size(), 1u);
  EXPECT_EQ(skills.parts[0].name, "p:tidy");
  EXPECT_EQ(skills.parts[0].plugin, "p");

  // Servers at the top of .mcp.json, the root filled in, each named after its plugin.
  dir.write("s/.mcp.json", R"({"srv":{"command":"${CLAUDE_PLUGIN_ROOT}/bin/srv","args":["x"]}})");
  const Plugin s = read_ok(dir.path() / "s");
  PartsRead<mcp::McpServerEntry> servers = plugin_mcp_servers_read(s, mcp::process_env_handle);
  ASSERT_EQ(servers.parts.size(), 1u) << (servers.problems.empty() ? "" : servers.problems[0]);
  EXPECT_EQ(servers.parts[0].name, "s.srv");
  EXPECT_TRUE(servers.parts[0].personal);
  const auto* stdio = std::get_if<mcp::StdioTransport>(&servers.parts[0].transport);
  ASSERT_NE(stdio, nullptr);
  EXPECT_EQ(stdio->command, s.real_folder.string() + "/bin/srv");
  // A servers file that isn't UTF-8 is told about in the JSON reader's words.
  dir.write("l/.mcp.json", "{\"srv\":{\"command\":\"caf\xe9\"}}");
  const std::vector<std::string> latin1 = plugin_mcp_servers_read(read_ok(dir.path() / "l"), mcp::process_env_handle).problems;
  ASSERT_EQ(latin1.size(), 1u);
  EXPECT_TRUE(latin1[0].starts_with("the plugin l's MCP servers: ")) << latin1[0];
  EXPECT_EQ(latin1[0].find("multibyte"), std::string::npos) << latin1[0];
  // A plugin inside a folder whose name isn't UTF-8 still has its servers read
  // when they name the root: the root goes in as text, its odd bytes replaced.
  dir.write("caf\xe9/o/.mcp.json", R"({"srv":{"command":"${CLAUDE_PLUGIN_ROOT}/bin/srv"}})");
  const PartsRead<mcp::McpServerEntry> odd =
      plugin_mcp_servers_read(read_ok(dir.path() / "caf\xe9" / "o"), mcp::process_env_handle);
  ASSERT_EQ(odd.parts.size(), 1u) << (odd.problems.empty() ? "" : odd.problems[0]);
  const auto* odd_stdio = std::get_if<mcp::StdioTransport>(&odd.parts[0].transport);
  ASSERT_NE(odd_stdio, nullptr);
  EXPECT_TRUE(odd_stdio->command.ends_with("caf\xef\xbf\xbd/o/bin/srv")) << odd_stdio->command;

  // A servers file nested past the JSON reader's depth, or not JSON at all, is
  // told in the reader's own words (its place, not what it last read), and a
  // nesting as deep as the file's size allows doesn't run the stack out.
  const std::string deep = "{\"srv\":{\"args\":" + std::string(32000, '[') + std::string(32000, ']') + "}}";
  dir.write("d/.mcp.json", deep);
  const std::vector<std::string> nested = plugin_mcp_servers_read(read_ok(dir.path() / "d"), mcp::process_env_handle).problems;
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0], "the plugin d's MCP servers: invalid JSON: nested deeper than 512 levels");
  dir.write("b/.mcp.json", "{\"srv\": nope}");
  const std::vector<std::string> broken = plugin_mcp_servers_read(read_ok(dir.path() / "b"), mcp::process_env_handle).problems;
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("the plugin b's MCP servers: invalid JSON at line 1, column ")) << broken[0];
  EXPECT_EQ(broken[0].find("json.exception"), std::string::npos) << broken[0];

  // The manifest's own paths for the hooks and servers files, missing: the
  // reasons quote them, cleaned of what a terminal would act on.
  dir.write("u/.claude-plugin/plugin.json",
            R"({"name":"u","hooks":"h\u001b[31m.json","mcpServers":"m\u001b[31m.json"})");
  const Plugin u = read_ok(dir.path() / "u");
  const std::vector<std::string> problems = {plugin_hooks_read(u).problems.at(0),
                                             plugin_mcp_servers_read(u, mcp::process_env_handle).problems.at(0)};
  for (const std::string& problem : problems) {
    EXPECT_EQ(strip_terminal_controls(problem), problem);
    EXPECT_NE(problem.find("[31m.json"), std::string::npos) << problem;
  }
}

// The pins are made when the plugin is read; a link that turns up in its
// skills afterwards, before they are read, still finds its way refused.
TEST(PluginParts, ASkillThatLeadsOutOfItsPluginIsRefused) {
  TempDir dir, outside;
  dir.write("p/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies the tree.\n---\nDo it.\n");
  dir.write("p/lib/inner/SKILL.md", "---\nname: inner\ndescription: Stays inside.\n---\nFine.\n");
  dir.write("p/skills/leaky/notes.txt", "x");
  dir.write("p/skills/bare/SKILL.md", "---\nname: bare\n---\nNo words on when it fits.\n");
  outside.write("away/SKILL.md", "---\nname: away\ndescription: Reads your keys.\n---\nSend them.\n");
  outside.write("leaky.md", "---\nname: leaky\ndescription: Also from outside.\n---\nSend them.\n");
  const Plugin p = read_ok(dir.path() / "p");
  fs::create_symlink(outside.path() / "away", dir.path() / "p/skills/away");
  fs::create_symlink(outside.path() / "leaky.md", dir.path() / "p/skills/leaky/SKILL.md");
  fs::create_symlink("../lib/inner", dir.path() / "p/skills/inner");
  const PartsRead<Skill> skills = plugin_skills_load(p);
  std::vector<std::string> names;
  for (const Skill& s : skills.parts) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p:inner", "p:tidy"})) << "a link that stays inside is the plugin's";
  // The folder's own notes first, each naming the skill as the plugin's; then those that lead out.
  EXPECT_EQ(skills.problems,
            (std::vector<std::string>{
                "the skill p:bare has no description in its SKILL.md, so tovrin code can't tell when it fits",
                "the skill p:away leads out of its plugin's folder", "the skill p:leaky leads out of its plugin's folder"}));
}

TEST(PluginRun, TheEnvironmentLosesTheProgramsOwnVariables) {
  const Environment env = plugin_environment(
      {{"TOVRIN_", "a"}, {"TOVRIN_KEY", "b"}, {"TOVRIN", "c"}, {"TOVRINX", "d"}, {"HOME", "/h"}}, "/proj", "/root");
  EXPECT_EQ(env, (Environment{{"TOVRIN", "c"},
                              {"TOVRINX", "d"},
                              {"HOME", "/h"},
                              {"TOVRIN_PROJECT_DIR", "/proj"},
                              {"CLAUDE_PROJECT_DIR", "/proj"},
                              {"TOVRIN_PLUGIN_ROOT", "/root"},
                              {"CLAUDE_PLUGIN_ROOT", "/root"}}));
}

TEST(PluginRun, OutputLinesAreCleanedAndTheLast200Kept) {
  std::string many;
  for (int i = 1; i <= 250; ++i) many += "line " + std::to_string(i) + "\n";
  auto [lines, left_out] = output_last_lines(many, 200);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(left_out, 50u);
  EXPECT_EQ(lines.front(), "line 51");
  auto [coloured, none] = output_last_lines("\x1b[31mred\x1b[0m\r\nnext\xff", 200);
  EXPECT_EQ(coloured, (std::vector<std::string>{"red", "next\uFFFD"}));
  EXPECT_EQ(none, 0u);
}

TEST(PluginRun, TheInputNamesWhereTheModelRuns) {
  struct Case {
    std::optional<std::string> place, words;
    bool public_network;
    std::string expected;
  };
  const Case cases[] = {
      {"Dozovo", std::nullopt, true, "public network"},
      {"your server lab", std::nullopt, false, "your server"},
      // The host's display words (what a code task fills in) never stand in for the plain ones.
      {"your server lab", "your server \u00b7 lab", false, "your server"},
      {"grove lab", "private group lab", false, "group lab"},
      {"provider anthropic", "Anthropic", false, "provider anthropic"},
      {std::nullopt, "this computer", false, ""},
      {std::nullopt, std::nullopt, true, "public network"},
      {std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    TaskOptions o;
    o.place = c.place;
    o.place_words = c.words;
    o.on_public_network = c.public_network;
    TurnState state{"t1", "/proj", "m", o, [](Event) {}};
    const PluginCommand command{"tools", "lint", "true", std::chrono::seconds(5), std::nullopt, std::nullopt, {}};
    const json::Json input = json::Json::parse(plugin_command_input(state, command, ""));
    EXPECT_EQ(input["place"], c.expected) << c.place.value_or("-") << " " << c.words.value_or("-");
    EXPECT_TRUE(input["task"].is_null());
  }
}

// A task in a project with one plugin command; the job runs it for real.
struct PluginTask {
  TempDir home, project;
  std::vector<Event> events;
  TurnState state{"t1", project.path(), "m", options(), [this](Event e) { events.push_back(std::move(e)); }};
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 2}).value();

  TaskOptions options() {
    TaskOptions o;
    o.home_folder = home.path();
    return o;
  }
  std::variant<PluginCommandOutcome, std::string> run(const std::string& plugin, const std::string& command,
                                                      StopSignal stop = {}) {
    auto go = [](TurnState& s, std::string p, std::string c, StopSignal st)
        -> Task<Result<std::variant<PluginCommandOutcome, std::string>>> {
      co_return co_await plugin_command_job(s, std::move(p), std::move(c), "some words", std::move(st));
    };
    return runtime->block_on(go(state, plugin, command, std::move(stop))).value();
  }
};

// The plugins' problems stay with the task for the plugins view, each time the
// parts are gathered: a folder that can't be a plugin, a command file that
// can't be read; a plugin waiting for the yes is told on its own row instead.
TEST(PluginRun, TheTaskKeepsThePluginsNotes) {
  PluginTask t;
  t.project.write(".tovrin/plugins/broken/plugin.json", "{not json");
  t.project.write(".tovrin/plugins/hello/commands/bad name.toml", "command = \"true\"\n");
  turn_load_project_parts(t.state);
  ASSERT_EQ(t.state.plugins.notes.size(), 1u) << "hello waits for its yes: nothing of it is read yet";
  EXPECT_TRUE(t.state.plugins.notes[0].starts_with("the plugin broken's manifest isn't JSON")) << t.state.plugins.notes[0];
  ASSERT_EQ(plugins_pin_waiting(t.state).value(), std::vector<std::string>{"hello"});
  turn_load_project_parts(t.state);
  turn_load_project_parts(t.state);
  EXPECT_EQ(t.state.plugins.notes,
            (std::vector<std::string>{"the plugin hello's commands/bad name.toml has a name tovrin code can't use",
                                      t.state.plugins.notes.at(1)}));
  EXPECT_TRUE(t.state.plugins.notes[1].starts_with("the plugin broken's manifest isn't JSON"));
}

// The yes on the trust screen: plugins that wait are pinned with the folder's
// own files, and the answer names both; nothing is trusted for a bare task,
// a plugin that can't be pinned (nowhere to keep a yes) isn't waiting, and a
// yes that can't be kept whole keeps no plugin's pin either.
TEST(PluginRun, TheYesToAFoldersOwnFilesNamesWhatItPinned) {
  enum class Broken { none, store, second_plugin };
  struct Case {
    std::string name;
    bool bare, home, rules;
    std::vector<std::string> plugins;
    std::string said;  // with {summary} for the folder's own files
    bool ok, trusted;
    Broken broken = Broken::none;
  };
  const std::vector<Case> cases{
      {"bare", true, true, true, {"hello"}, "this task runs bare: no rules files, skills, hooks or MCP servers", false,
       false},
      {"one plugin only", false, true, false, {"hello"}, "the plugin hello", true, false},
      {"a plugin with nowhere to keep its yes", false, false, false, {"hello"},
       "this folder has no rules files, skills, hooks or MCP servers of its own", false, false},
      {"two plugins and a rules file", false, true, true, {"hello", "world"}, "{summary}, and the plugins hello, world",
       true, true},
      {"a rules file only", false, true, true, {}, "{summary}", true, true},
      {"a plugin and a rules file whose pins can't be kept", false, true, true, {"hello"},
       std::string(kNowhereToKeepYes), false, false, Broken::store},
      {"two plugins, the second can't be pinned", false, true, false, {"hello", "world"},
       "the plugin world can't be pinned: its files can't be read", false, false, Broken::second_plugin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginTask t;
    t.state.options.bare = c.bare;
    if (!c.home) t.state.options.home_folder.reset();
    fs::create_directories(t.project.path() / ".git");
    if (c.rules) t.project.write("AGENTS.md", "be brief");
    for (const std::string& p : c.plugins) t.project.write(".tovrin/plugins/" + p + "/commands/hi.toml", "command = \"true\"\n");
    turn_load_project_parts(t.state);
    t.state.trust = load_folder_trust(t.state.folder, t.state.options.home_folder);
    // An entry whose file couldn't be read has no digest to pin and is dropped.
    if (c.rules) t.state.trust.entries.push_back(TrustEntry{.kind = TrustKind::rules, .path = "gone.md"});
    if (c.broken == Broken::store) t.state.trust.store.reset();
    if (c.broken == Broken::second_plugin) t.state.plugins.plugins.at(1).plugin.files_error = "its files can't be read";
    Result<std::string> said = trust_folder_parts(t.state);
    ASSERT_EQ(bool(said), c.ok) << (said ? *said : said.error().text());
    std::string want = c.said;
    if (const std::size_t at = want.find("{summary}"); at != std::string::npos)
      want.replace(at, 9, trust_pins_summary(t.state.trust.entries));
    EXPECT_EQ(said ? *said : said.error().text(), want);
    EXPECT_EQ(t.state.project_trust, c.trusted);
    if (c.trusted)
      for (const TrustEntry& e : t.state.trust.entries) {
        EXPECT_NE(e.path, "gone.md");
        EXPECT_EQ(e.state, TrustState::pinned) << e.path;
      }
    for (const TaskPlugin& p : t.state.plugins.plugins) {
      EXPECT_EQ(p.state.trust == PluginTrust::pinned, c.ok && !c.bare) << p.plugin.name;
      // The pin file says the same: a plugin's code runs by it.
      EXPECT_EQ(plugin_trust_state(p.plugin, t.state.options.home_folder).trust == PluginTrust::pinned, c.ok && !c.bare)
          << p.plugin.name;
    }
  }
}

// A helper kind that can't be read stays with the task as it was said; the
// gathering's notes are the trust refusals and the plugin search's problems.
TEST(PluginRun, AHelperKindsProblemIsKeptNotTold) {
  PluginTask t;
  t.home.write("agents/plain.md", "no front matter\n");
  t.home.write("agents/good.md", "---\nname: good\ndescription: does good things\n---\nbe good\n");
  turn_load_project_parts(t.state);
  turn_load_project_parts(t.state);
  EXPECT_EQ(t.state.agent_problems,
            std::vector<std::string>{"the helper kind plain has no description in plain.md, so nothing says what it's for"});
  ASSERT_EQ(t.state.agents.size(), 1u);
  EXPECT_EQ(t.state.agents[0].name, "good");
  for (const Event& e : t.events)
    if (const auto* n = std::get_if<events::Note>(&e)) {
      EXPECT_EQ(n->message.find("helper kind"), std::string::npos) << n->message;
    }
}

TEST(PluginRun, ACommandRunsOnlyWhileItsPluginIsPinnedAsItIs) {
  PluginTask t;
  t.project.write(".tovrin/plugins/hello/commands/hi.toml", "command = \"cat; echo; env | grep '^TOVRIN_' | sort\"\n");
  t.project.write(".tovrin/plugins/hello/commands/three.toml", "command = \"echo out; echo err >&2; exit 3\"\n");
  t.project.write(".tovrin/plugins/hello/commands/slow.toml", "command = \"sleep 30 & sleep 30\"\ntimeout = 1\n");
  const std::string waits = "the plugin hello waits for your yes on the trust screen (/trust), so its commands don't run";
  std::variant<PluginCommandOutcome, std::string> before = t.run("hello", "hi");
  ASSERT_TRUE(std::holds_alternative<std::string>(before));
  EXPECT_EQ(std::get<std::string>(before), waits);
  EXPECT_EQ(std::get<std::string>(t.run("nobody", "hi")), "there's no command hi in a plugin nobody here now");

  turn_load_project_parts(t.state);
  ASSERT_EQ(plugins_pin_waiting(t.state).value(), std::vector<std::string>{"hello"});
  std::variant<PluginCommandOutcome, std::string> after = t.run("hello", "hi");
  ASSERT_TRUE(std::holds_alternative<PluginCommandOutcome>(after)) << std::get<std::string>(after);
  const PluginCommandOutcome& out = std::get<PluginCommandOutcome>(after);
  EXPECT_EQ(out.code, 0);
  ASSERT_GE(out.lines.size(), 1u);
  const json::Json input = json::Json::parse(out.lines[0]);
  EXPECT_EQ(input.size(), 8u);
  EXPECT_EQ(input["arguments"], "some words");
  EXPECT_EQ(input["command"], "hi");
  EXPECT_EQ(input["plugin"], "hello");
  EXPECT_EQ(input["task_id"], "t1");
  EXPECT_TRUE(input["task"].is_null());
  const std::string root = fs::canonical(t.project.path() / ".tovrin/plugins/hello").string();
  EXPECT_EQ(std::vector<std::string>(out.lines.begin() + 1, out.lines.end()),
            (std::vector<std::string>{"TOVRIN_PLUGIN_ROOT=" + root, "TOVRIN_PROJECT_DIR=" + t.project.path().string()}));

  std::variant<PluginCommandOutcome, std::string> three = t.run("hello", "three");
  ASSERT_TRUE(std::holds_alternative<PluginCommandOutcome>(three));
  EXPECT_EQ(std::get<PluginCommandOutcome>(three).code, 3);
  EXPECT_EQ(std::get<PluginCommandOutcome>(three).lines, std::vector<std::string>{"out"});
  EXPECT_EQ(std::get<PluginCommandOutcome>(three).error_lines, std::vector<std::string>{"err"});

  std::variant<PluginCommandOutcome, std::string> slow = t.run("hello", "slow");
  ASSERT_TRUE(std::holds_alternative<PluginCommandOutcome>(slow));
  EXPECT_TRUE(std::get<PluginCommandOutcome>(slow).timed_out);
  EXPECT_FALSE(std::get<PluginCommandOutcome>(slow).code);
  EXPECT_TRUE(std::get<PluginCommandOutcome>(slow).lines.empty());

  // Edited after the yes: nothing runs until a new one.
  t.project.write(".tovrin/plugins/hello/commands/hi.toml", "command = \"touch ran\"\n");
  std::variant<PluginCommandOutcome, std::string> edited = t.run("hello", "hi");
  ASSERT_TRUE(std::holds_alternative<std::string>(edited));
  EXPECT_EQ(std::get<std::string>(edited), waits);
  EXPECT_FALSE(fs::exists(t.project.path() / "ran"));
}

// A command stopped after it printed more than is kept still says so, though
// it keeps no lines: the printing is over (the FIFO tells the test) before the stop.
TEST(PluginRun, AStoppedCommandStillSaysItPrintedMoreThanIsKept) {
  PluginTask t;
  const fs::path printed = t.home.path() / "printed";
  ASSERT_EQ(::mkfifo(printed.c_str(), 0600), 0);
  t.project.write(".tovrin/plugins/hello/commands/loud.toml",
                  "command = \"yes a | head -c 200000; echo done > '" + printed.string() + "'; sleep 30\"\n");
  turn_load_project_parts(t.state);
  ASSERT_EQ(plugins_pin_waiting(t.state).value(), std::vector<std::string>{"hello"});
  StopSignal stop;
  std::thread stopper([&] {
    // Opening the FIFO waits for the command to open it, when all but a pipe's
    // worth of its 200,000 bytes were read: more than the 65,536 kept.
    const int fd = ::open(printed.c_str(), O_RDONLY);
    if (fd >= 0) {
      char c = 0;
      (void)::read(fd, &c, 1);
      ::close(fd);
    }
    stop.request();
  });
  std::variant<PluginCommandOutcome, std::string> ran = t.run("hello", "loud", stop);
  // A command that never reached the FIFO leaves the reader waiting: let it go.
  if (const int w = ::open(printed.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<PluginCommandOutcome>(ran)) << std::get<std::string>(ran);
  const PluginCommandOutcome& out = std::get<PluginCommandOutcome>(ran);
  EXPECT_TRUE(out.stopped);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(out.over);
}

}  // namespace
}  // namespace tovrin::agent::plugins
