// The hooks file's format, the two files read at task start, their trust, and
// the matcher rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/hooks/trust_yes.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/trust/gather.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Hook> read_ok(const std::string& text) {
  auto read = read_hooks_config(text, true);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(std::vector<Hook>{});
}

std::string one_hook(const std::string& event, const std::string& hook) {
  return R"({"hooks":{")" + event + R"(":[{"hooks":[)" + hook + "]}]}}";
}

TEST(HooksConfig, FilesWithoutAnObjectOfEventsAreRefused) {
  for (const char* text : {R"({"hooks": []})", R"({})", R"({"hooks": "x"})", R"([])"}) {
    auto read = read_hooks_config(text, true);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "it should hold an object of events") << text;
  }
  auto broken = read_hooks_config("{", true);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error(), "it should hold an object of events");
  EXPECT_FALSE(broken.error().starts_with("[json.exception")) << broken.error();
  EXPECT_THAT(read_ok(R"({"hooks": {}})"), IsEmpty());
}

TEST(HooksConfig, TimeLimitsAreBoundedWithEachEventsDefault) {
  struct Case {
    const char* event;
    const char* timeout;  // JSON text, or null for none
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"PreToolUse", nullptr, 60s}, {"PreToolUse", "0", 1s},      {"PreToolUse", "5000", 600s},
      {"PreToolUse", "2.5", 60s},   {"PreToolUse", "-3", 60s},    {"PreToolUse", "\"5\"", 60s},
      {"PreToolUse", "7", 7s},      {"SessionEnd", nullptr, 1500ms}, {"SessionEnd", "120", 60s},
      {"SessionEnd", "0", 1s},      {"SessionEnd", "2.5", 1500ms},
      // Whole seconds past 64 bits are still past the most; a fraction or a
      // negative number of that size is still none.
      {"PreToolUse", "99999999999999999999", 600s},   {"SessionEnd", "99999999999999999999", 60s},
      {"PreToolUse", "99999999999999999999.0", 60s}, {"PreToolUse", "-99999999999999999999", 60s},
  };
  for (const Case& c : cases) {
    std::string hook = R"({"command":"true")";
    if (c.timeout) hook += std::string(R"(,"timeout":)") + c.timeout;
    hook += "}";
    auto hooks = read_ok(one_hook(c.event, hook));
    ASSERT_EQ(hooks.size(), 1u) << c.event << " " << (c.timeout ? c.timeout : "none");
    EXPECT_EQ(hooks[0].timeout, c.want) << c.event << " " << (c.timeout ? c.timeout : "none");
  }
}

TEST(HooksConfig, OnlyCommandHooksWithACommandAreTaken) {
  auto hooks = read_ok(one_hook("Stop", R"({"type":"prompt","command":"a"},)"
                                        R"({"type":5,"command":"b"},)"
                                        R"({"command":"c"},)"
                                        R"({"type":"command","command":"   "},)"
                                        R"({"type":"command"},)"
                                        R"({"type":"command","command":7},)"
                                        R"({"type":"command","command":"  d  "})"));
  std::vector<std::string> commands;
  for (const Hook& h : hooks) commands.push_back(h.command);
  EXPECT_THAT(commands, ElementsAre("b", "c", "  d  "));
}

TEST(HooksConfig, ReadsEventsByNameThenGroupsAndHooksAsWritten) {
  auto hooks = read_ok(R"({"other": 1, "hooks": {
      "Stop": [{"matcher": 5, "hooks": [{"command": "s1"}]}],
      "stop": [{"hooks": [{"command": "lower"}]}],
      "Bogus": [{"hooks": [{"command": "bogus"}]}],
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "p1"}, {"command": "p2"}]},
                     {"matcher": "Edit", "hooks": {"command": "not a list"}},
                     {"hooks": [{"command": "p3"}]}],
      "SessionEnd": {"hooks": [{"command": "not a list"}]},
      "Notification": [{"hooks": [{"command": "first"}]}],
      "Notification": [{"hooks": [{"command": "last"}]}]}})");
  std::vector<std::string> seen;
  for (const Hook& h : hooks)
    seen.push_back(h.event + ":" + h.command + ":" + h.matcher.value_or("-") + (h.yours ? "" : "!"));
  EXPECT_THAT(seen, ElementsAre("Notification:last:-", "PreToolUse:p1:Bash", "PreToolUse:p2:Bash",
                                "PreToolUse:p3:-", "Stop:s1:-"));
  EXPECT_FALSE(read_hooks_config(R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})", false).value()[0].yours);
}

TEST(HookMatcher, MatchesTheWholeSubjectOrItsAlias) {
  struct Case {
    std::optional<std::string> matcher;
    std::optional<std::string> subject;
    bool want;
  };
  const Case cases[] = {
      {"Bash", "run", true},           {"Edit", "apply_patch", true},   {"Edit", "edit", true},
      {"Write|Edit", "write", true},   {"Write|Edit", "edit", true},    {"Edit|Write", "apply_patch", true},
      {"edit", "edit", true},          {"edit", "apply_patch", false},  {"mcp", "mcp__files__read", true},
      {"Read", "read", true},          {"Read", "reader", false},       {"run", "runner", false},
      {"bash", "run", false},          {"(", "(", true},                {"(", "run", false},
      {"WebFetch", "fetch", true},     {"Grep", "search", true},        {"mcp__files__.*", "mcp__files__x", true},
      {"", "run", true},               {"  *  ", "run", true},          {std::nullopt, "run", true},
      {"Bash", std::nullopt, true},    {"helper", "helper", true},      {"Bash", "helper", false},
      {" Bash ", "run", true},         {"a)|(b", "abc", false},         {"a)|(b", "b", true},
      {"idle_prompt", "permission_prompt", false},
  };
  for (const Case& c : cases) {
    Hook hook{"PreToolUse", c.matcher, "true", 1s, true, {}};
    EXPECT_EQ(hook_matcher_matches(hook, c.subject), c.want)
        << c.matcher.value_or("(none)") << " on " << c.subject.value_or("(none)");
  }
}

TEST(HookMatcher, AHostilePatternGivesUpInsteadOfRunningAway) {
  // Exponential backtracking without a limit: (a|aa)+ can split 64 a's in
  // more ways than there are atoms, and the b at the end fails every one.
  Hook hook{"PreToolUse", "(a|aa)+", "true", 1s, true, {}};
  EXPECT_FALSE(hook_matcher_matches(hook, std::string(64, 'a') + "b"));
  EXPECT_TRUE(hook_matcher_matches(hook, std::string(64, 'a')));
}

class HooksFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(home());
  }
  std::filesystem::path folder() const { return dir.path() / "project"; }
  std::filesystem::path home() const { return dir.path() / "home"; }
  void pin(const std::string& digest) {
    dir.write("home/code/hooks/" + *hooks_folder_key(folder()) + ".json",
              R"({"folder":")" + folder().string() + R"(","sha256":")" + digest + R"("})");
  }
  tovrin::testing::TempDir dir;
};

constexpr const char* kProjectHooks = R"({"hooks":{"SessionStart":[{"hooks":[{"command":"./start.sh"}]}]}})";

TEST_F(HooksFiles, ReadsBothFilesAndTellsWhatCantBeRead) {
  dir.write("home/hooks.json", R"({"hooks": []})");
  dir.write("project/.tovrin/hooks.json", "{ not json");
  HooksSettings s = read_hooks_files(folder(), home());
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0], "~/.tovrin/hooks.json isn't readable: it should hold an object of events");
  EXPECT_TRUE(s.warnings[1].starts_with(".tovrin/hooks.json isn't readable: ")) << s.warnings[1];
  EXPECT_FALSE(s.project);
  EXPECT_THAT(s.yours, IsEmpty());
  EXPECT_THAT(s.held_hook_keys, IsEmpty());
}

TEST_F(HooksFiles, APersonsFileThatIsntUtf8IsAbsentWithoutAWord) {
  dir.write("home/hooks.json", "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"\xff\"}]}]}}");
  HooksSettings s = read_hooks_files(folder(), home());
  EXPECT_THAT(s.warnings, IsEmpty());
  EXPECT_THAT(s.yours, IsEmpty());
}

TEST_F(HooksFiles, TheProjectsHooksAreTrustedOnlyWhileThePinMatches) {
  dir.write("home/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"mine"}]}]}})");
  dir.write("project/.tovrin/hooks.json", kProjectHooks);
  const std::string digest = sha256_hex(kProjectHooks);

  HooksSettings none = read_hooks_files(folder(), home());
  ASSERT_TRUE(none.project);
  EXPECT_EQ(none.project->digest, digest);
  EXPECT_FALSE(none.project->trusted);
  EXPECT_FALSE(none.project->changed);
  ASSERT_EQ(none.yours.size(), 1u);
  EXPECT_TRUE(none.yours[0].yours);
  EXPECT_FALSE(none.yours[0].folders);
  ASSERT_EQ(none.project->hooks.size(), 1u);
  const Hook& h = none.project->hooks[0];
  EXPECT_FALSE(h.yours);
  ASSERT_TRUE(h.folders);
  EXPECT_EQ(h.folders->folder, folder());
  EXPECT_EQ(h.folders->home, home());
  ASSERT_TRUE(none.pin_path);
  EXPECT_EQ(none.pin_path->parent_path(), home() / "code" / "hooks");

  pin(digest);
  HooksSettings trusted = read_hooks_files(folder(), home());
  EXPECT_TRUE(trusted.project->trusted);
  EXPECT_FALSE(trusted.project->changed);

  dir.write("project/.tovrin/hooks.json", std::string(kProjectHooks) + " ");
  HooksSettings changed = read_hooks_files(folder(), home());
  EXPECT_FALSE(changed.project->trusted);
  EXPECT_TRUE(changed.project->changed);

  dir.write("home/code/hooks/" + *hooks_folder_key(folder()) + ".json", "not a pin");
  HooksSettings broken_pin = read_hooks_files(folder(), home());
  EXPECT_FALSE(broken_pin.project->trusted);
  EXPECT_FALSE(broken_pin.project->changed);
}

// A hooks file that is a link: its digest is the pin digest the trust screen
// takes, so a yes kept from the hooks settings shows the hooks pinned there.
TEST_F(HooksFiles, ALinkedProjectFileIsPinnedByTheTrustScreensDigest) {
  dir.write("elsewhere/hooks.json", kProjectHooks);
  std::filesystem::create_directories(folder() / ".tovrin");
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "hooks.json", folder() / ".tovrin" / "hooks.json");
  HooksSettings s = read_hooks_files(folder(), home());
  ASSERT_TRUE(s.project);
  EXPECT_EQ(s.project->digest, tools::file_pin_sha256(folder() / ".tovrin" / "hooks.json"));
  EXPECT_NE(s.project->digest, sha256_hex(kProjectHooks));
  pin(s.project->digest);
  EXPECT_TRUE(read_hooks_files(folder(), home()).project->trusted);
  const FolderTrust trust = load_folder_trust(folder(), home());
  const auto hooks = std::find_if(trust.entries.begin(), trust.entries.end(),
                                  [](const TrustEntry& e) { return e.kind == TrustKind::hooks; });
  ASSERT_NE(hooks, trust.entries.end());
  EXPECT_EQ(hooks->state, TrustState::pinned);
}

TEST_F(HooksFiles, AProjectFileWithBrokenUtf8IsReadAndHashedAsBytes) {
  const std::string bytes = "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"echo \xff\"}]}]}}";
  dir.write("project/.tovrin/hooks.json", bytes);
  HooksSettings s = read_hooks_files(folder(), std::nullopt);
  ASSERT_TRUE(s.project);
  EXPECT_EQ(s.project->digest, sha256_hex(bytes));
  ASSERT_EQ(s.project->hooks.size(), 1u);
  EXPECT_EQ(s.project->hooks[0].command, "echo \xEF\xBF\xBD");
  EXPECT_FALSE(s.pin_path);
  EXPECT_FALSE(s.project->hooks[0].folders->home);
}

TEST_F(HooksFiles, AFolderKeyIsTheSameHoweverTheFolderIsSpelled) {
  std::optional<std::string> key = hooks_folder_key(folder());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::filesystem::create_symlink(folder(), dir.path() / "link");
  EXPECT_EQ(hooks_folder_key(dir.path() / "link"), key);
  EXPECT_EQ(hooks_folder_key(folder() / ".." / "project"), key);
  EXPECT_FALSE(hooks_folder_key(dir.path() / "missing"));
}

TEST_F(HooksFiles, ALinkedWorktreeHasTheKeyOfTheMainCheckout) {
  auto git = [&](std::vector<std::string> args) {
    tovrin::testing::RunOptions o;
    o.args = std::move(args);
    o.cwd = folder();
    o.env = tovrin::testing::hermetic_env(dir.path() / "githome");
    o.env["GIT_AUTHOR_NAME"] = o.env["GIT_COMMITTER_NAME"] = "t";
    o.env["GIT_AUTHOR_EMAIL"] = o.env["GIT_COMMITTER_EMAIL"] = "t@example.invalid";
    auto r = tovrin::testing::run("/usr/bin/git", o);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  dir.write("project/sub/a.txt", "a");
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "one"});
  git({"worktree", "add", "-q", (dir.path() / "tree").string()});
  EXPECT_EQ(hooks_folder_key(dir.path() / "tree"), hooks_folder_key(folder()));
  EXPECT_EQ(hooks_folder_key(dir.path() / "tree" / "sub"), hooks_folder_key(folder() / "sub"));
  EXPECT_NE(hooks_folder_key(folder() / "sub"), hooks_folder_key(folder()));
}

}  // namespace
}  // namespace tovrin::agent::hooks

namespace tovrin::agent::hooks {
namespace {

using ::testing::ElementsAre;

TEST(HooksListing, EachHookSaysWhoseItIsAndWhatItWaitsFor) {
  HooksSettings s;
  s.yours.push_back(Hook{"Stop", std::string("*"), "notify-send done", {}, true, std::nullopt, std::nullopt});
  ProjectHooks project;
  project.hooks.push_back(Hook{"PreToolUse", std::string("Bash"), "./check.sh", {}, false, std::nullopt, std::nullopt});
  s.project = project;
  Hook plugin{"PostToolUse", std::nullopt, "for v in $(compgen -e); do :; done\nlint --fix", {}, true, std::nullopt,
              Hook::Plugin{"tidy", "/plugins/tidy", {}}};
  s.plugins.push_back(plugin);
  EXPECT_THAT(hooks_listing_lines(s),
              ElementsAre("Stop: notify-send done, yours", "PreToolUse (Bash): ./check.sh, the project's, waiting for your yes",
                          "PostToolUse: lint --fix, the plugin tidy's"));
}

}  // namespace
}  // namespace tovrin::agent::hooks
