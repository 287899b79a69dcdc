// `/permissions` while a task is open: rules kept for the project and forgotten
// through the saved file, the task's own allows and sites brought in line, the
// refusals that leave everything as it was; and when the web-page tool is offered.
#include "cli/agent/runner/permission_commands.hpp"

#include <gtest/gtest.h>

#include "cli/agent/permissions/file.hpp"
#include "cli/agent/runner/internet_state.hpp"
#include "cli/agent/runner/kept.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using permissions::PermissionDecision;

class PermissionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "project");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("XDG_CACHE_HOME", std::nullopt);
    TaskOptions options;
    options.records_folder = dir_.path();
    options.home_folder = dir_.path() / "home";
    options.allow_rules = {"reach pypi.org", "git status"};
    state_ = std::make_unique<TurnState>("t1", fs::canonical(dir_.path() / "project"), "stub", options,
                                         [](Event) {});
    state_->record_file.emplace(record_file_create(dir_.path(), "t1").value());
    state_->task_begun = true;
  }

  Result<std::string> keep(PermissionDecision kind, std::string rule) {
    return runtime_->block_on(permission_rule_keep(*state_, kind, std::move(rule)));
  }
  Result<PermissionForgetOutcome> forget(std::size_t n) {
    return runtime_->block_on(permission_rule_forget(*state_, n));
  }
  void merge_at_turn_start() {
    auto whole = [](TurnState* state) -> Task<Status> {
      co_await turn_rules_merge_notify(*state);
      co_return Status{};
    };
    ASSERT_TRUE(runtime_->block_on(whole(state_.get())));
  }
  fs::path saved_path() const {
    return permissions::permissions_file_path(dir_.path() / "home", state_->folder).value();
  }
  permissions::PermissionsFile saved() const { return permissions::permissions_file_read(saved_path()).value().value(); }
  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(state_->record_file->path()).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }
  SiteReachRules sites() const {
    std::shared_lock lock(state_->internet->rules->lock);
    return state_->internet->rules->rules;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<Runtime> runtime_ = Runtime::create().value();
  std::unique_ptr<TurnState> state_;
};

TEST_F(PermissionCommands, RefusalsChangeNothing) {
  struct Case {
    PermissionDecision kind;
    std::string rule;
    bool homeless;
    std::string words;
  } cases[] = {
      {PermissionDecision::ask, "reach example.com", false,
       "a command in the sandbox can't stop to ask for a site: allow or deny it, as /permissions allow reach "
       "example.com"},
      {PermissionDecision::allow, "reach 10.0.0.1", false, ""},  // the reader's own words
      {PermissionDecision::deny, "reach example.com", true, "there's nowhere outside the project to keep your permissions"},
      {PermissionDecision::allow, "git push", true, "there's nowhere outside the project to keep your permissions"},
  };
  for (const Case& c : cases) {
    if (c.homeless) state_->options.home_folder.reset();
    const std::vector<std::string> allows = state_->options.allow_rules;
    Result<std::string> kept = keep(c.kind, c.rule);
    ASSERT_FALSE(kept) << c.rule;
    if (c.words.empty()) EXPECT_NE(kept.error().text().find("10.0.0.1"), std::string::npos) << kept.error().text();
    else EXPECT_EQ(kept.error().text(), c.words);
    EXPECT_EQ(state_->options.allow_rules, allows);
    EXPECT_FALSE(fs::exists(dir_.path() / "home" / "code")) << c.rule;
    EXPECT_TRUE(records("rule").empty());
    EXPECT_TRUE(records("permission").empty());
  }
  auto outcome = forget(1);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, PermissionForgetOutcome::Kind::nowhere);
}

TEST_F(PermissionCommands, AllowThenDenyASiteMovesItAndTheSandboxFollows) {
  Result<std::string> allowed = keep(PermissionDecision::allow, "reach HTTPS://Docs.RS/crates");
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_EQ(*allowed, "reach docs.rs");
  EXPECT_EQ(saved().allow, std::vector<std::string>{"reach docs.rs"});
  EXPECT_EQ(state_->options.allow_rules, (std::vector<std::string>{"reach pypi.org", "git status", "reach docs.rs"}));
  // The saved allows come first, then the task's own, as the runner holds them.
  EXPECT_EQ(sites().allowed, (std::vector<std::string>{"docs.rs", "pypi.org"}));
  ASSERT_EQ(records("rule").size(), 1u);
  EXPECT_EQ(records("rule")[0]["allow"], "reach docs.rs");
  ASSERT_EQ(records("internet").size(), 1u);
  EXPECT_EQ(records("internet")[0]["words"], "docs.rs and pypi.org");

  // Denied now: out of the saved allows and the task's own, refused by the proxy.
  ASSERT_TRUE(keep(PermissionDecision::deny, "reach docs.rs"));
  const permissions::PermissionsFile file = saved();
  EXPECT_TRUE(file.allow.empty());
  EXPECT_EQ(file.deny, std::vector<std::string>{"reach docs.rs"});
  EXPECT_EQ(state_->options.allow_rules, (std::vector<std::string>{"reach pypi.org", "git status"}));
  EXPECT_EQ(sites().allowed, std::vector<std::string>{"pypi.org"});
  EXPECT_EQ(sites().denied, std::vector<std::string>{"docs.rs"});
  ASSERT_EQ(records("permission").size(), 1u);
  EXPECT_EQ(records("permission")[0]["deny"], "reach docs.rs");
  EXPECT_EQ(records("internet").size(), 2u);

  // An ask for something other than a site is kept and takes a task allow away.
  ASSERT_TRUE(keep(PermissionDecision::ask, "Bash(git status)"));
  EXPECT_EQ(saved().ask, std::vector<std::string>{"git status"});
  EXPECT_EQ(state_->options.allow_rules, std::vector<std::string>{"reach pypi.org"});
  EXPECT_EQ(records("permission")[1]["ask"], "git status");
  EXPECT_EQ(records("internet").size(), 2u);  // the sites didn't change
}

TEST_F(PermissionCommands, ADeniedPackagesWordKeepsThePackageSitesClosed) {
  env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  ASSERT_TRUE(keep(PermissionDecision::allow, "reach packages"));
  EXPECT_TRUE(sites().packages);
  ASSERT_TRUE(state_->package_cache);
  EXPECT_TRUE(fs::is_directory(*state_->package_cache));
  ASSERT_TRUE(keep(PermissionDecision::deny, "reach packages"));
  // An allow given to the task again doesn't open them while the deny stands.
  state_->options.allow_rules.push_back("reach packages");
  ASSERT_TRUE(keep(PermissionDecision::allow, "reach crates.io"));
  EXPECT_FALSE(sites().packages);
  EXPECT_FALSE(state_->package_cache);
  EXPECT_EQ(sites().allowed, (std::vector<std::string>{"crates.io", "pypi.org"}));
}

TEST_F(PermissionCommands, ForgetCountsAllowsThenAsksThenDenies) {
  permissions::PermissionsFile file{saved_path(), state_->folder.string(), {"reach pypi.org", "cargo test"},
                                    {"git push"}, {"reach example.com"}};
  ASSERT_TRUE(permissions::save_permissions_file(file));
  for (std::size_t n : {0u, 5u}) {
    auto none = forget(n);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, PermissionForgetOutcome::Kind::no_such_rule) << n;
  }
  auto denied = forget(4);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->kind, PermissionForgetOutcome::Kind::forgotten);
  EXPECT_EQ(denied->decision, PermissionDecision::deny);
  EXPECT_EQ(denied->rule, "reach example.com");
  EXPECT_TRUE(saved().deny.empty());

  // A forgotten allow leaves the task's own allows too, and the sandbox with it.
  auto allowed = forget(1);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->decision, PermissionDecision::allow);
  EXPECT_EQ(allowed->rule, "reach pypi.org");
  EXPECT_EQ(saved().allow, std::vector<std::string>{"cargo test"});
  EXPECT_EQ(state_->options.allow_rules, std::vector<std::string>{"git status"});
  EXPECT_TRUE(sites().allowed.empty());
}

TEST_F(PermissionCommands, ADamagedFileIsAnErrorAndNothingChanges) {
  testing::write_file(saved_path(), "{\"allow\": [");
  const std::vector<std::string> allows = state_->options.allow_rules;
  Result<std::string> kept = keep(PermissionDecision::allow, "reach docs.rs");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().text().find(saved_path().string()), std::string::npos) << kept.error().text();
  EXPECT_FALSE(forget(1));
  EXPECT_EQ(testing::read_file(saved_path()), "{\"allow\": [");
  EXPECT_EQ(state_->options.allow_rules, allows);
  EXPECT_TRUE(records("rule").empty());
}

// A project an older build kept has its file in code/rules: a rule kept before
// the task's runner opened the file brings that file's allowed rules along, and
// an older file that can't be read stops the keeping rather than cutting them off.
TEST_F(PermissionCommands, KeepingARuleBringsAnOlderBuildsAllowedRules) {
  const fs::path older = dir_.path() / "home" / "code" / "rules" / saved_path().filename();
  struct Case {
    std::string older_text;
    bool kept;
    std::vector<std::string> allow;
  } cases[] = {
      {R"({"allow": [)", false, {}},
      {R"({"folder": "p", "allow": ["git log"], "ask": ["git push"], "deny": []})", true,
       {"git log", "reach docs.rs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.older_text);
    std::error_code ec;
    fs::remove(saved_path(), ec);
    testing::write_file(older, c.older_text);
    Result<std::string> kept = keep(PermissionDecision::allow, "reach docs.rs");
    ASSERT_EQ(bool(kept), c.kept) << (kept ? std::string() : kept.error().text());
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(saved_path()));
      EXPECT_TRUE(records("rule").empty());
      continue;
    }
    EXPECT_EQ(saved().allow, c.allow);
    EXPECT_TRUE(saved().ask.empty());  // only the allowed rules are taken over
  }
}

TEST_F(PermissionCommands, TheRunnersRulesFollowTheSavedFile) {
  runner::tool_runner_install(*state_);
  runner::TaskTools* tools = runner::task_tools_of(state_->tool_runner);
  ASSERT_NE(tools, nullptr);
  ASSERT_TRUE(keep(PermissionDecision::deny, "reach pypi.org"));
  ASSERT_TRUE(keep(PermissionDecision::allow, "fetch docs.rs"));
  EXPECT_EQ(tools->task_allow, (std::vector<std::string>{"git status", "fetch docs.rs"}));
  ASSERT_TRUE(tools->saved);
  EXPECT_EQ(tools->saved->deny, std::vector<std::string>{"reach pypi.org"});
  const permissions::PermissionSet lists = task_site_permissions(*state_);
  ASSERT_EQ(lists.deny.size(), 1u);
  EXPECT_EQ(lists.deny[0].kind, permissions::RuleKind::reach);
  EXPECT_EQ(lists.allow.size(), 2u);  // the saved "fetch docs.rs" once, and "git status"
  EXPECT_TRUE(sites().allowed.empty());
  EXPECT_EQ(sites().denied, std::vector<std::string>{"pypi.org"});
}

TEST_F(PermissionCommands, SavedRulesCountAtTaskStartBeforeTheRunnerReadsThem) {
  permissions::PermissionsFile file{saved_path(), state_->folder.string(), {"reach docs.rs"}, {}, {"reach pypi.org"}};
  ASSERT_TRUE(permissions::save_permissions_file(file));
  state_->options.allow_rules.clear();
  internet_state_refresh(*state_);
  EXPECT_EQ(sites().allowed, std::vector<std::string>{"docs.rs"});
  EXPECT_EQ(sites().denied, std::vector<std::string>{"pypi.org"});
}

// Rules another task or session saved meanwhile join at the turn's start, in
// their list and out of the others; once joined, or with nothing new, nothing is said.
TEST_F(PermissionCommands, RulesSavedElsewhereJoinTheTaskAtTheTurnsStart) {
  std::vector<std::string> notes;
  state_->event_sink = [&notes](Event e) {
    if (const auto* note = std::get_if<events::Note>(&e)) notes.push_back(note->message);
  };
  ASSERT_TRUE(permissions::save_permissions_file(
      permissions::PermissionsFile{saved_path(), state_->folder.string(), {"reach docs.rs"}, {}, {}}));
  merge_at_turn_start();  // no runner: nothing has read the saved rules
  runner::tool_runner_install(*state_);
  merge_at_turn_start();  // the runner hasn't read them yet either
  EXPECT_TRUE(notes.empty());
  ASSERT_TRUE(keep(PermissionDecision::allow, "git status"));
  EXPECT_EQ(sites().allowed, (std::vector<std::string>{"docs.rs", "pypi.org"}));

  // Another session denies the site and allows a command, through the file's own merge.
  permissions::PermissionsFile elsewhere = saved();
  ASSERT_TRUE(permissions::permission_rules_merge(elsewhere, PermissionDecision::deny,
                                                  std::get<permissions::PermissionRule>(
                                                      permissions::parse_permission_rule("reach docs.rs"))));
  ASSERT_TRUE(permissions::permission_rules_merge(elsewhere, PermissionDecision::allow,
                                                  std::get<permissions::PermissionRule>(
                                                      permissions::parse_permission_rule("cargo test *"))));
  runner::TaskTools* tools = runner::task_tools_of(state_->tool_runner);
  EXPECT_EQ(tools->saved->allow, (std::vector<std::string>{"reach docs.rs", "git status"}));  // not seen yet

  merge_at_turn_start();
  EXPECT_EQ(notes, std::vector<std::string>{
                       "rules saved for this project since this task read them apply now: allow cargo test * \u00b7 "
                       "deny reach docs.rs"});
  EXPECT_EQ(tools->saved->allow, (std::vector<std::string>{"git status", "cargo test *"}));
  EXPECT_EQ(tools->saved->deny, std::vector<std::string>{"reach docs.rs"});
  EXPECT_TRUE(runner::command_allowed_by_rules(tools->rules, "cargo test --all"));
  EXPECT_EQ(sites().allowed, std::vector<std::string>{"pypi.org"});  // the task's own allow stays
  EXPECT_EQ(sites().denied, std::vector<std::string>{"docs.rs"});

  merge_at_turn_start();
  EXPECT_EQ(notes.size(), 1u);

  // A file damaged meanwhile: the task keeps what it holds, and says nothing.
  testing::write_file(saved_path(), "{\"allow\": [");
  merge_at_turn_start();
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(tools->saved->deny, std::vector<std::string>{"reach docs.rs"});
}

TEST(FetchOffered, OnlyOnThePersonsOwnModelsAndThenWhenItCanBeUsed) {
  testing::TempDir dir;
  const AskCallback asker = std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{}; });
  struct Case {
    std::optional<std::string> place;
    bool someone_asks;
    std::vector<std::string> allows;
    bool want;
    bool waits = false;  // the task waits for the person's answers (a background task)
  } cases[] = {
      {"this computer", true, {}, true},
      {"grove lab", true, {}, true},
      {"grove lab", false, {"fetch docs.rs"}, true},
      {"this computer", false, {"reach docs.rs", "git status"}, false},
      {"this computer", false, {}, false},
      {"this computer", false, {}, true, true},
      {"grove lab", false, {}, true, true},
      {"Dozovo", false, {}, false, true},
      {"provider openai", false, {}, false, true},
      {"Dozovo", true, {"fetch docs.rs"}, false},
      {"provider openai", true, {"fetch docs.rs"}, false},
      {"your server box", true, {}, true},
      {"your server box", false, {}, false},
      {"grovelab", true, {}, false},
      // Read as labels are read everywhere: a blank name names no group and no server.
      {"grove  ", true, {}, false},
      {"your server  ", true, {}, false},
      {std::nullopt, true, {"fetch docs.rs"}, false},
  };
  for (const Case& c : cases) {
    TaskOptions options;
    options.place = c.place;
    options.allow_rules = c.allows;
    if (c.someone_asks) options.ask_callback = asker;
    TurnState state("t", dir.path(), "stub", options, [](Event) {});
    state.wait.allowed = c.waits;
    EXPECT_EQ(fetch_offered(state), c.want) << c.place.value_or("(none)") << " " << c.someone_asks << " " << c.waits;
  }
}

}  // namespace
}  // namespace tovrin::agent
