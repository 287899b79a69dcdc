// The project's files that run code as a task start finds them, their states
// against the person's pins, the checks for /review, the pin-list edits and
// which skills a task may use; against real folders.
#include "cli/agent/start/trust.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/project/folders.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Repo {
  TempDir dir;
  ScopedEnv env;
  fs::path root;
  fs::path home;
  Repo() {
    env.set("HOME", (dir.path() / "person").string());
    fs::create_directories(dir.path() / "person");
    fs::create_directories(dir.path() / "r" / ".git");
    root = fs::canonical(dir.path() / "r");
    home = dir.path() / "home";
  }
  fs::path put(const std::string& rel, const std::string& text = "x") const { return dir.write("r/" + rel, text); }
  void pin(const fs::path& folder, const std::vector<Pin>& pins) const {
    json::Json files = json::Json::array();
    for (const Pin& p : pins) files.push_back({{"kind", p.kind}, {"path", p.path}, {"sha256", p.sha256}});
    const std::string key = *folder_key_hex16(folder);
    dir.write("home/code/trust/" + key + ".json", json::Json{{"folder", folder.string()}, {"files", files}}.dump());
  }
};

std::vector<std::string> listed(const std::vector<TrustEntry>& entries) {
  std::vector<std::string> out;
  for (const TrustEntry& e : entries)
    out.push_back(e.kind + " " + e.path + (e.skill ? " (" + *e.skill + ")" : "") + " " + e.state);
  return out;
}

TEST(ProjectTrust, AProjectWithoutSuchFilesIsAllPinned) {
  Repo r;
  ProjectTrust t = project_trust_load(r.root, r.home, r.home, {});
  EXPECT_TRUE(t.entries.empty());
  EXPECT_TRUE(t.all_pinned);
  EXPECT_EQ(t.permissions, std::nullopt);
  EXPECT_EQ(t.permissions_warning, std::nullopt);
  EXPECT_EQ(t.git_toplevel, r.root);
}

TEST(ProjectTrust, ADamagedPermissionsFileIsAWarningWithItsCauses) {
  Repo r;
  r.dir.write("home/code/permissions/" + *folder_key_hex16(r.root) + ".json", "{not json");
  ProjectTrust t = project_trust_load(r.root, r.home, r.home, {});
  ASSERT_TRUE(t.permissions_warning.has_value());
  EXPECT_TRUE(t.permissions_warning->starts_with("your permissions weren't read: ")) << *t.permissions_warning;
  EXPECT_GT(t.permissions_warning->size(), std::string_view("your permissions weren't read: ").size() + 10);
  // Without a folder for saved permissions nothing is read.
  EXPECT_EQ(project_trust_load(r.root, r.home, std::nullopt, {}).permissions_warning, std::nullopt);
}

TEST(ProjectTrust, TheScanListsEachKindWithItsState) {
  Repo r;
  r.put("AGENTS.md");
  r.put("CLAUDE.md");  // hidden by AGENTS.md beside it
  r.put("TOVRIN.md");
  r.put("app/TOVRIN.md", "rules of app");
  r.put("app/.agents/skills/deploy/SKILL.md", "deploy");
  r.put("app/.agents/skills/deploy/run.sh", "echo");
  r.put(".agents/skills/lint/SKILL.md", "lint");
  r.put("app/.mcp.json", "{}");
  r.put(".agents/checks/b.md");
  r.put(".agents/checks/a.md");
  r.put(".agents/checks/notes.txt");
  const fs::path app = r.root / "app";
  r.pin(app, {{"rules", "TOVRIN.md", hooks::sha256_hex("rules of app")},
              {"skill", ".agents/skills/deploy/SKILL.md", hooks::sha256_hex("old")},
              {"skill", ".agents/skills/deploy/run.sh", hooks::sha256_hex("echo")}});
  ProjectTrust t = project_trust_load(app, r.home, std::nullopt, {});
  EXPECT_EQ(listed(t.entries), (std::vector<std::string>{
                                   "rules ../AGENTS.md new",
                                   "rules ../TOVRIN.md new",
                                   "rules TOVRIN.md pinned",
                                   "skill ../.agents/skills/lint/SKILL.md (lint) new",
                                   "skill .agents/skills/deploy/SKILL.md (deploy) changed",
                                   "skill .agents/skills/deploy/run.sh (deploy) pinned",
                                   "mcp .mcp.json new",
                                   "check ../.agents/checks/a.md new",
                                   "check ../.agents/checks/b.md new",
                               }));
  EXPECT_FALSE(t.all_pinned);
  EXPECT_EQ(t.entries[2].sha256, hooks::sha256_hex("rules of app"));
}

TEST(ProjectTrust, EverythingPinnedAsItIsIsTrusted) {
  Repo r;
  r.put("AGENTS.md", "a");
  r.pin(r.root, {{"rules", "AGENTS.md", hooks::sha256_hex("a")}});
  EXPECT_TRUE(project_trust_load(r.root, r.home, std::nullopt, {}).all_pinned);
  r.put("AGENTS.md", "b");
  EXPECT_FALSE(project_trust_load(r.root, r.home, std::nullopt, {}).all_pinned);
}

TEST(ProjectTrust, CheckFilesFollowTheFolderChain) {
  Repo r;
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
  const std::vector<Pin> pins = {{"hooks", "a", "1"}, {"script", "a", "2"}, {"rules", "b", "3"}};
  std::vector<Pin> by_file = pins;
  pins_drop_file(by_file, TrustEntry{"hooks", "a", "", {}, {}, {}, "new"});
  EXPECT_EQ(by_file, (std::vector<Pin>{{"script", "a", "2"}, {"rules", "b", "3"}}));
  std::vector<Pin> by_path = pins;
  pins_drop_path(by_path, "a");
  EXPECT_EQ(by_path, (std::vector<Pin>{{"rules", "b", "3"}}));

  std::vector<TrustEntry> entries = {{"rules", "b", "", {}, {}, {}, "changed"},    // gone, pinned: stays
                                     {"rules", "c", "", {}, {}, {}, "new"},        // gone, unpinned: leaves
                                     {"script", "b", "", {}, {}, {}, "new"},       // pin of another kind
                                     {"check", "d", "ff", {}, {}, {}, "new"}};     // present: stays
  trust_entries_keep_present_or_pinned(entries, pins);
  std::vector<std::string> left;
  for (const TrustEntry& e : entries) left.push_back(e.kind + " " + e.path);
  EXPECT_EQ(left, (std::vector<std::string>{"rules b", "check d"}));
}

TEST(ProjectTrust, OnlyPinnedProjectSkillsAndThePersonsOwnAreUsed) {
  Repo r;
  r.put(".agents/skills/deploy/SKILL.md", "v2");
  const std::vector<Pin> pins = {{"skill", ".agents/skills/deploy/SKILL.md", hooks::sha256_hex("v1")}};
  std::vector<std::pair<std::string, std::string>> notes;
  const SkillSource deploy{"deploy", r.root / ".agents" / "skills" / "deploy", false};
  EXPECT_FALSE(skill_use_allowed(pins, r.root, notes, deploy));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "skill deploy");
  EXPECT_EQ(notes[0].second,
            "the skill deploy changed since your yes, so tovrin code doesn't use it until the trust screen's yes (/trust)");
  r.put(".agents/skills/deploy/SKILL.md", "v1");
  EXPECT_TRUE(skill_use_allowed(pins, r.root, notes, deploy));
  // The person's own skills are never dropped here, pinned or not.
  EXPECT_TRUE(skill_use_allowed({}, r.root, notes, SkillSource{"mine", r.home / "skills" / "mine", true}));
  EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
}  // namespace tovrin::agent
