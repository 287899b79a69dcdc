// A project's own files as a task finds them, against real folders: the
// gathering with its states, the yes files, links, keeping a yes for what a
// task uses, the yes to everything, the checks for /review, the pin-list
// edits and which skills a task may use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/start/parts.hpp"
#include "cli/agent/start/trust.hpp"
#include "cli/agent/trust/project.hpp"
#include "cli/agent/turn/rules_part.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using K = TrustKind;

struct TrustRepo {
  TempDir dir;
  ScopedEnv env;
  fs::path root;
  fs::path home;
  TrustRepo() {
    env.set("HOME", (dir.path() / "person").string());
    fs::create_directories(dir.path() / "person");
    fs::create_directories(dir.path() / "r" / ".git");
    root = fs::canonical(dir.path() / "r");
    home = dir.path() / "home";
  }
  fs::path put(const std::string& rel, const std::string& text = "x") const { return dir.write("r/" + rel, text); }
  std::string key(const fs::path& folder) const { return *folder_key_hex16(folder); }
  void pin(const fs::path& folder, const std::vector<Pin>& pins) const {
    json::Json files = json::Json::array();
    for (const Pin& p : pins) files.push_back({{"kind", trust_item_kind_text(p.kind)}, {"path", p.path}, {"sha256", p.sha256}});
    dir.write("home/code/trust/" + key(folder) + ".json", json::Json{{"folder", folder.string()}, {"files", files}}.dump());
  }
  std::string sha(const std::string& rel) const { return *tools::file_pin_sha256(root / rel); }
};

std::vector<std::string> listed(const std::vector<TrustEntry>& entries) {
  std::vector<std::string> out;
  for (const TrustEntry& e : entries)
    out.push_back(std::string(trust_item_kind_text(e.kind)) + " " + e.path + (e.skill ? " (" + *e.skill + ")" : "") +
                  (e.server ? " [" + *e.server + "]" : "") + " " + std::string(trust_state_word(e.state)));
  return out;
}

TEST(ProjectTrust, AProjectWithoutSuchFilesIsAllPinned) {
  TrustRepo r;
  ProjectTrust t = project_trust_load(r.root, r.home, r.home);
  EXPECT_TRUE(t.trust.entries.empty());
  EXPECT_TRUE(t.all_pinned);
  // No saved rules: three empty lists, and no file written for them.
  ASSERT_TRUE(t.permissions.has_value());
  EXPECT_TRUE(t.permissions->allow.empty() && t.permissions->ask.empty() && t.permissions->deny.empty());
  EXPECT_FALSE(fs::exists(r.home / "code" / "permissions" / (r.key(r.root) + ".json")));
  EXPECT_EQ(t.permissions_warning, std::nullopt);
  EXPECT_EQ(t.git_toplevel, r.root);
}

TEST(ProjectTrust, AProjectAnOlderBuildKeptBringsItsAllowedRules) {
  TrustRepo r;
  const std::string name = r.key(r.root) + ".json";
  r.dir.write("home/code/rules/" + name, R"({"folder":"x","allow":["git status"],"ask":["make"],"deny":["rm *"]})");
  ProjectTrust t = project_trust_load(r.root, r.home, r.home);
  EXPECT_EQ(t.permissions_warning, std::nullopt);
  ASSERT_TRUE(t.permissions.has_value());
  EXPECT_EQ(t.permissions->allow, std::vector<std::string>{"git status"});
  EXPECT_TRUE(t.permissions->ask.empty() && t.permissions->deny.empty());
  // Saved at once in the new place, the older file left where it was.
  auto saved = permissions::permissions_file_read(r.home / "code" / "permissions" / name);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->allow, std::vector<std::string>{"git status"});
  EXPECT_EQ((*saved)->folder, r.root.string());
  EXPECT_TRUE(fs::exists(r.home / "code" / "rules" / name));

  // An older file that can't be read is told, not taken for no rules.
  TrustRepo damaged;
  damaged.dir.write("home/code/rules/" + damaged.key(damaged.root) + ".json", "{not json");
  ProjectTrust d = project_trust_load(damaged.root, damaged.home, damaged.home);
  ASSERT_TRUE(d.permissions_warning.has_value());
  EXPECT_NE(d.permissions_warning->find("rules"), std::string::npos) << *d.permissions_warning;
}

TEST(ProjectTrust, ADamagedPermissionsFileIsAWarningWithItsCauses) {
  TrustRepo r;
  r.dir.write("home/code/permissions/" + r.key(r.root) + ".json", "{not json");
  ProjectTrust t = project_trust_load(r.root, r.home, r.home);
  ASSERT_TRUE(t.permissions_warning.has_value());
  EXPECT_TRUE(t.permissions_warning->starts_with("your permissions weren't read: ")) << *t.permissions_warning;
  EXPECT_GT(t.permissions_warning->size(), std::string_view("your permissions weren't read: ").size() + 10);
  // Without a folder for saved permissions nothing is read.
  EXPECT_EQ(project_trust_load(r.root, r.home, std::nullopt).permissions_warning, std::nullopt);
}

TEST(ProjectTrust, TheGatheringListsEachKindInItsOrderWithItsState) {
  TrustRepo r;
  r.put("AGENTS.md");
  r.put("CLAUDE.md");  // hidden by AGENTS.md beside it
  r.put("TOVRIN.md", " \n\t\n");  // only white space: not listed
  r.put("app/TOVRIN.md", "rules of app");
  r.put("app/.agents/skills/deploy/SKILL.md", "---\ndescription: ship it\n---\ndeploy");
  r.put("app/.agents/skills/deploy/run.sh", "echo");
  r.put(".agents/skills/lint/SKILL.md", "---\ndescription: lint it\n---\nlint");
  r.put(".agents/skills/deploy/SKILL.md", "---\ndescription: outer\n---\nouter deploy");  // the nearer deploy wins
  // Only what the skills' loader takes is a skill, by the name it gives.
  r.put(".agents/skills/tidy/SKILL.md", "---\nname: neat\ndescription: tidy up\n---\n");
  r.put(".agents/skills/draft/notes.md", "no SKILL.md: no skill");
  r.put(".agents/skills/mute/SKILL.md", "---\nname: mute\n---\nno description: no skill");
  r.put(".claude/agents/reviewer.md", "review");
  r.put("app/.agents/agents/notes.txt", "not a helper kind");
  r.put(".agents/checks/b.md");
  r.put(".agents/checks/a.md");
  r.put(".agents/checks/notes.txt");
  r.put("app/.tovrin/hooks.json",
        R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"./tools/pre.sh"}]}]}})");
  r.put("app/tools/pre.sh", "echo pre");
  r.put(".mcp.json", R"({"mcpServers":{"db":{"command":"../db/serve.sh","args":["--port","1"]}}})");  // above the folder
  r.put("db/serve.sh", "serve");
  const fs::path app = r.root / "app";
  r.pin(app, {{K::rules, "TOVRIN.md", r.sha("app/TOVRIN.md")},
              {K::skill, ".agents/skills/deploy/SKILL.md", hooks::sha256_hex("old")},
              {K::skill, ".agents/skills/deploy/run.sh", r.sha("app/.agents/skills/deploy/run.sh")}});
  FolderTrust t = load_folder_trust(app, r.home);
  EXPECT_EQ(listed(t.entries), (std::vector<std::string>{
                                   "rules ../AGENTS.md new",
                                   "rules TOVRIN.md pinned",
                                   "skill ../.agents/skills/lint/SKILL.md (lint) new",
                                   "skill ../.agents/skills/tidy/SKILL.md (neat) new",
                                   "skill .agents/skills/deploy/SKILL.md (deploy) changed",
                                   "skill .agents/skills/deploy/run.sh (deploy) pinned",
                                   "helper ../.claude/agents/reviewer.md new",
                                   "check ../.agents/checks/a.md new",
                                   "check ../.agents/checks/b.md new",
                                   "hooks .tovrin/hooks.json new",
                                   "mcp ../.mcp.json new",
                                   "script tools/pre.sh new",
                                   "script ../db/serve.sh [db] new",
                               }));
  EXPECT_FALSE(t.all_pinned());
  EXPECT_EQ(t.entries[1].sha256, hooks::sha256_hex("rules of app"));
  EXPECT_EQ(trust_pins_summary(t.entries),
            "../AGENTS.md, TOVRIN.md, 3 skills, 1 helper kind, 2 checks for /review, its hooks, its MCP servers and 2 "
            "scripts they run");
}

// The scripts asked about for a .mcp.json are those its servers would run, as
// the servers' own reader reads the file: references filled in from the
// environment, every argument as it is passed, a command trimmed; an address
// server's stray "command" and a server whose name can't be used run nothing.
TEST(ProjectTrust, TheScriptsOfTheMcpFileAreTheOnesItsServersRun) {
  TrustRepo r;
  r.env.set("TRUST_MCP_TOOLS", "tools");
  r.put(".mcp.json", R"({"mcpServers":{
      "db":{"command":"${TRUST_MCP_TOOLS}/db.sh"},
      "pad":{"command":"  ./pad.sh "},
      "web":{"type":"http","url":"https://example.com/mcp","command":"./web.sh"},
      "bad name":{"command":"./bad.sh"}}})");
  for (const char* script : {"tools/db.sh", "pad.sh", "web.sh", "bad.sh"}) r.put(script, "echo");
  const FolderTrust t = load_folder_trust(r.root, r.home);
  EXPECT_EQ(listed(t.entries), (std::vector<std::string>{"mcp .mcp.json new", "script tools/db.sh [db] new",
                                                         "script pad.sh [pad] new"}));
}

// Every rules file the reader would read is one the gathering asks about: a
// large one too, up to the size the reader refuses.
TEST(ProjectTrust, ALargeRulesFileIsAskedAboutWhenTheReaderWouldReadIt) {
  struct Case {
    std::size_t bytes;
    bool read;
  };
  for (const Case c : {Case{std::size_t{9} << 20, true}, Case{kRulesFileLargest, false}}) {
    SCOPED_TRACE(c.bytes);
    TrustRepo r;
    r.put("AGENTS.md", std::string(c.bytes, 'a'));
    const FolderTrust t = load_folder_trust(r.root, r.home);
    EXPECT_EQ(listed(t.entries), c.read ? std::vector<std::string>{"rules AGENTS.md new"} : std::vector<std::string>{});
    const RulesText text = rules_files_read(r.root, r.home, true, {});
    const auto agents = std::find_if(text.files.begin(), text.files.end(),
                                     [](const RulesFile& f) { return f.path.filename() == "AGENTS.md"; });
    ASSERT_NE(agents, text.files.end());
    EXPECT_EQ(agents->status != RulesFileStatus::not_read, c.read);
  }
}

TEST(ProjectTrust, TheStoreIsReadStrictlyOrNotAtAll) {
  TrustRepo r;
  r.put("AGENTS.md", "a");
  const std::string sha = r.sha("AGENTS.md");
  const std::string pin = R"({"kind":"rules","path":"AGENTS.md","sha256":")" + sha + R"("})";
  const fs::path store = r.home / "code" / "trust" / (r.key(r.root) + ".json");
  struct Case {
    std::string text;
    bool reads;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"folder":"/r","files":[)" + pin + "]}\n  ", true},
           {R"({"folder":"/r","files":[)" + pin + "]} x", false},
           {R"({"files":[)" + pin + "]}", false},
           {R"({"folder":"/r"})", false},
           {R"({"folder":"/r","folder":"/s","files":[)" + pin + "]}", false},
           {R"({"folder":"/r","files":[{"kind":"rule","path":"AGENTS.md","sha256":")" + sha + R"("}]})", false},
           {R"({"folder":"/r","files":[{"kind":"rules","path":"AGENTS.md"}]})", false},
       }) {
    testing::write_file(store, c.text);
    EXPECT_EQ(load_folder_trust(r.root, r.home).all_pinned(), c.reads) << c.text;
  }
}

TEST(ProjectTrust, TheHooksYesCountsForTheHooksFile) {
  TrustRepo r;
  r.put(".tovrin/hooks.json", R"({"hooks":{}})");
  const fs::path yes = r.home / "code" / "hooks" / (r.key(r.root) + ".json");
  testing::write_file(yes, json::Json{{"folder", r.root.string()}, {"sha256", r.sha(".tovrin/hooks.json")}}.dump());
  EXPECT_EQ(listed(load_folder_trust(r.root, r.home).entries), (std::vector<std::string>{"hooks .tovrin/hooks.json pinned"}));
  testing::write_file(yes, json::Json{{"folder", r.root.string()}, {"sha256", "0"}}.dump());
  EXPECT_EQ(listed(load_folder_trust(r.root, r.home).entries), (std::vector<std::string>{"hooks .tovrin/hooks.json changed"}));
}

TEST(ProjectTrust, ALinkIsPinnedWithItsTargetSoEitherChangeAsksAgain) {
  TrustRepo r;
  TempDir outside;
  const fs::path one = outside.write("one.sh", "same");
  const fs::path two = outside.write("two.sh", "same");
  r.put(".agents/skills/s/SKILL.md", "---\ndescription: s\n---\n");
  fs::create_symlink(one, r.root / ".agents/skills/s/run.sh");
  FolderTrust t = load_folder_trust(r.root, r.home);
  ASSERT_FALSE(trust_accept_waiting(t));
  EXPECT_TRUE(load_folder_trust(r.root, r.home).all_pinned());
  testing::write_file(one, "edited");  // the same link, its target edited
  EXPECT_FALSE(load_folder_trust(r.root, r.home).all_pinned());
  testing::write_file(one, "same");
  EXPECT_TRUE(load_folder_trust(r.root, r.home).all_pinned());
  fs::remove(r.root / ".agents/skills/s/run.sh");
  fs::create_symlink(two, r.root / ".agents/skills/s/run.sh");  // retargeted to the same bytes
  EXPECT_FALSE(load_folder_trust(r.root, r.home).all_pinned());
}

TEST(ProjectTrust, TheYesToEverythingIsWrittenWholeAndPrivately) {
  TrustRepo r;
  r.put("AGENTS.md", "a");
  r.put(".tovrin/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"./gone.sh"}]}]}})");
  FolderTrust t = load_folder_trust(r.root, r.home);
  ASSERT_FALSE(trust_accept_waiting(t));
  for (const TrustEntry& e : t.entries) EXPECT_EQ(e.state, TrustState::pinned);
  const fs::path store = r.home / "code" / "trust" / (r.key(r.root) + ".json");
  EXPECT_EQ(testing::read_file(store),
            "{\n  \"folder\": \"" + r.root.string() + "\",\n  \"files\": [\n    {\n      \"kind\": \"rules\",\n      "
            "\"path\": \"AGENTS.md\",\n      \"sha256\": \"" + r.sha("AGENTS.md") +
                "\"\n    },\n    {\n      \"kind\": \"hooks\",\n      \"path\": \".tovrin/hooks.json\",\n      "
                "\"sha256\": \"" + r.sha(".tovrin/hooks.json") + "\"\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The digests kept are those gathered, not the files' of now.
  r.put("AGENTS.md", "changed after the question");
  FolderTrust asked = load_folder_trust(r.root, r.home);
  r.put("AGENTS.md", "changed again before the yes");
  ASSERT_FALSE(trust_accept_waiting(asked));
  EXPECT_FALSE(load_folder_trust(r.root, r.home).all_pinned());
  // Without a home there is nowhere to keep it.
  FolderTrust homeless = load_folder_trust(r.root, std::nullopt);
  EXPECT_EQ(trust_accept_waiting(homeless), "there's nowhere outside the project to keep your yes");
}

TEST(ProjectTrust, UsedFilesArePinnedOneByOne) {
  TrustRepo r;
  r.put("AGENTS.md", "a");
  r.put(".agents/skills/new/SKILL.md", "---\ndescription: written by the task\n---\n");
  r.pin(r.root, {{K::rules, "AGENTS.md", r.sha("AGENTS.md")}, {K::skill, "gone.md", "11"}, {K::check, "gone.md", "22"}});
  FolderTrust t = load_folder_trust(r.root, r.home);
  EXPECT_EQ(pin_used_files(t, {".agents/skills/new/SKILL.md", "gone.md", "not/there.md"}),
            (std::vector<std::string>{".agents/skills/new/SKILL.md", "gone.md"}));
  EXPECT_EQ(t.pins, (std::vector<Pin>{{K::rules, "AGENTS.md", r.sha("AGENTS.md")},
                                      {K::skill, ".agents/skills/new/SKILL.md", r.sha(".agents/skills/new/SKILL.md")}}));
  EXPECT_TRUE(t.all_pinned());
  // Pinning again replaces the pin of the same kind and path.
  r.put(".agents/skills/new/SKILL.md", "---\ndescription: written again\n---\n");
  EXPECT_EQ(pin_used_files(t, {".agents/skills/new/SKILL.md"}), (std::vector<std::string>{".agents/skills/new/SKILL.md"}));
  EXPECT_EQ(t.pins.size(), 2u);
  EXPECT_TRUE(file_pinned_now(t, ".agents/skills/new/SKILL.md"));
  EXPECT_TRUE(pin_used_files(t, {"nothing.md"}).empty());
  // A file gone from a linked folder is named by the path given, not by the link's target,
  // so its old pin goes.
  fs::create_directories(r.root / "real");
  fs::create_directory_symlink("real", r.root / "shared");
  r.pin(r.root, {{K::skill, "shared/gone.md", "33"}});
  FolderTrust linked = load_folder_trust(r.root, r.home);
  EXPECT_EQ(pin_used_files(linked, {"shared/gone.md"}), (std::vector<std::string>{"shared/gone.md"}));
  EXPECT_TRUE(linked.pins.empty());
}

TEST(ProjectTrust, PinnedNowAndFoldersAndImports) {
  TrustRepo r;
  r.put("lib/a.md", "a");
  r.put("lib/deep/b.md", "b");
  fs::create_directories(r.root / "empty");
  r.pin(r.root, {{K::skill, "lib/a.md", r.sha("lib/a.md")}, {K::import, "lib/deep/b.md", r.sha("lib/deep/b.md")}});
  FolderTrust t = load_folder_trust(r.root, r.home);
  EXPECT_TRUE(folder_pinned(t, r.root / "lib"));
  EXPECT_TRUE(folder_pinned(t, r.root / "empty"));
  EXPECT_TRUE(import_pinned(t.pins, "lib/deep/b.md", r.root / "lib/deep/b.md"));
  EXPECT_FALSE(import_pinned(t.pins, "lib/a.md", r.root / "lib/a.md"));  // pinned, not as an import
  r.put("lib/deep/c.md", "new");
  EXPECT_FALSE(folder_pinned(t, r.root / "lib"));
  EXPECT_EQ(files_under_folder(r.root / "lib"),
            (std::vector<fs::path>{r.root / "lib/a.md", r.root / "lib/deep/b.md", r.root / "lib/deep/c.md"}));
}

// An import from outside the project is pinned by the path the folder shows
// ("../shared.md"), and the task's rules reading asks by that same path, so
// after the yes it is read, whether it lies beside the project or in HOME.
TEST(ProjectTrust, AnImportFromOutsideIsReadOnceTheYesPinsIt) {
  TrustRepo r;
  r.put("AGENTS.md", "the rules\n@../shared.md\n@~/mine.md\n");
  r.dir.write("shared.md", "shared words");
  r.dir.write("person/mine.md", "my own words");
  TaskOptions options;
  options.home_folder = r.home;
  TurnState state("t1", r.root, "m", options, [](Event) {});
  state.trust = load_folder_trust(r.root, r.home);
  EXPECT_EQ(listed(state.trust.entries), (std::vector<std::string>{"rules AGENTS.md new", "import ../shared.md new",
                                                                   "import ../person/mine.md new"}));
  state.project_trust = true;
  auto read_now = [&state] {
    rules_follow_trust(state);
    return turn_rules_take(state);
  };
  const RulesText before = read_now();
  EXPECT_EQ(before.text.value_or("").find("shared words"), std::string::npos);
  EXPECT_EQ(std::count_if(before.notes.begin(), before.notes.end(),
                          [](const std::string& n) { return n.find("from outside the project, not read") != std::string::npos; }),
            2);

  ASSERT_EQ(trust_accept_waiting(state.trust), std::nullopt);
  const RulesText after = read_now();
  EXPECT_NE(after.text.value_or("").find("shared words"), std::string::npos);
  EXPECT_NE(after.text.value_or("").find("my own words"), std::string::npos);
  EXPECT_TRUE(after.notes.empty()) << after.notes.front();
}

TEST(ProjectTrust, SummaryPhrasesJoinWithCommasAndAnd) {
  auto e = [](K kind, std::string path, std::optional<std::string> skill = std::nullopt) {
    TrustEntry t;
    t.kind = kind;
    t.path = std::move(path);
    t.skill = std::move(skill);
    return t;
  };
  EXPECT_EQ(trust_pins_summary({}), "");
  EXPECT_EQ(trust_pins_summary({e(K::hooks, "h")}), "its hooks");
  EXPECT_EQ(trust_pins_summary({e(K::rules, "AGENTS.md"), e(K::hooks, "h")}), "AGENTS.md and its hooks");
  EXPECT_EQ(trust_pins_summary({e(K::rules, "AGENTS.md"), e(K::hooks, "h"), e(K::script, "a"), e(K::script, "b")}),
            "AGENTS.md, its hooks and 2 scripts they run");
  EXPECT_EQ(trust_pins_summary({e(K::skill, "1", "a"), e(K::skill, "2", "a"), e(K::skill, "3", "b"), e(K::import, "x"),
                                e(K::plugin, "p")}),
            "1 file from outside the project and 2 skills");
}

TEST(ProjectTrust, CheckFilesFollowTheFolderChain) {
  TrustRepo r;
  r.put(".agents/checks/z.md");
  r.put(".agents/checks/a.md");
  r.put(".agents/checks/skip.txt");
  r.put("m/.agents/checks/m.md");
  r.put("m/f/.agents/checks/f.md");
  const fs::path f = r.root / "m" / "f";
  auto names = [&](const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const fs::path& p : files) out.push_back(p.lexically_relative(r.root).string());
    return out;
  };
  EXPECT_EQ(names(check_files_for(r.root, r.root)), (std::vector<std::string>{".agents/checks/a.md", ".agents/checks/z.md"}));
  EXPECT_EQ(names(check_files_for(r.root, f)),
            (std::vector<std::string>{".agents/checks/a.md", ".agents/checks/z.md", "m/.agents/checks/m.md",
                                      "m/f/.agents/checks/f.md"}));
  // A folder outside the project is its own chain.
  EXPECT_EQ(names(check_files_for(r.root / "m" / "f" / "x", f)), (std::vector<std::string>{"m/f/.agents/checks/f.md"}));
}

TEST(ProjectTrust, PinListEdits) {
  const std::vector<Pin> pins = {{K::hooks, "a", "1"}, {K::script, "a", "2"}, {K::rules, "b", "3"}};
  std::vector<Pin> by_file = pins;
  TrustEntry hooks_a;
  hooks_a.kind = K::hooks;
  hooks_a.path = "a";
  pins_drop_file(by_file, hooks_a);
  EXPECT_EQ(by_file, (std::vector<Pin>{{K::script, "a", "2"}, {K::rules, "b", "3"}}));
  std::vector<Pin> by_path = pins;
  pins_drop_path(by_path, "a");
  EXPECT_EQ(by_path, (std::vector<Pin>{{K::rules, "b", "3"}}));

  auto entry = [](K kind, std::string path, std::string sha) {
    TrustEntry e;
    e.kind = kind;
    e.path = std::move(path);
    e.sha256 = std::move(sha);
    return e;
  };
  std::vector<TrustEntry> entries = {entry(K::rules, "b", ""),     // gone, pinned: stays
                                     entry(K::rules, "c", ""),     // gone, unpinned: leaves
                                     entry(K::script, "b", ""),    // pin of another kind
                                     entry(K::check, "d", "ff")};  // present: stays
  trust_entries_keep_present_or_pinned(entries, pins);
  std::vector<std::string> left;
  for (const TrustEntry& e : entries) left.push_back(std::string(trust_item_kind_text(e.kind)) + " " + e.path);
  EXPECT_EQ(left, (std::vector<std::string>{"rules b", "check d"}));
}

TEST(ProjectTrust, OnlyPinnedProjectSkillsAndThePersonsOwnAreUsed) {
  TrustRepo r;
  r.put(".agents/skills/deploy/SKILL.md", "v2");
  r.pin(r.root, {{K::skill, ".agents/skills/deploy/SKILL.md", hooks::sha256_hex("v1")}});
  std::vector<std::pair<std::string, std::string>> notes;
  const SkillSource deploy{"deploy", r.root / ".agents" / "skills" / "deploy", false};
  EXPECT_FALSE(skill_use_allowed(load_folder_trust(r.root, r.home), notes, deploy));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "skill deploy");
  EXPECT_EQ(notes[0].second,
            "the skill deploy changed since your yes, so tovrin code doesn't use it until the trust screen's yes (/trust)");
  r.put(".agents/skills/deploy/SKILL.md", "v1");
  EXPECT_TRUE(skill_use_allowed(load_folder_trust(r.root, r.home), notes, deploy));
  // The person's own skills are never dropped here, pinned or not.
  EXPECT_TRUE(skill_use_allowed(FolderTrust{}, notes, SkillSource{"mine", r.home / "skills" / "mine", true}));
  EXPECT_EQ(notes.size(), 1u);
}

TEST(ProjectTrust, AProjectsHelperKindIsUsedOnlyWhilePinnedAsItIs) {
  TrustRepo r;
  const fs::path file = r.put(".claude/agents/reviewer.md", "v2");
  r.pin(r.root, {{K::helper, ".claude/agents/reviewer.md", hooks::sha256_hex("v1")}});
  std::vector<std::pair<std::string, std::string>> notes;
  EXPECT_FALSE(helper_kind_use_allowed(load_folder_trust(r.root, r.home), notes, "reviewer", file, false));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "helper reviewer");
  EXPECT_EQ(notes[0].second, "the helper kind reviewer changed since your yes, so tovrin code doesn't use it until the "
                             "trust screen's yes (/trust)");
  r.put(".claude/agents/reviewer.md", "v1");
  EXPECT_TRUE(helper_kind_use_allowed(load_folder_trust(r.root, r.home), notes, "reviewer", file, false));
  EXPECT_TRUE(helper_kind_use_allowed(FolderTrust{}, notes, "mine", r.home / "agents" / "mine.md", true));
  EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
}  // namespace tovrin::agent

