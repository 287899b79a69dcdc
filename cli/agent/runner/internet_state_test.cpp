// Site names in rules, a task's internet rules and what the model is told after a
// command the proxy refused.
#include "cli/agent/runner/internet_state.hpp"

#include <gtest/gtest.h>

#include "cli/agent/permissions/file.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/sandbox/site_names.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

std::string parsed(std::string_view text, bool packages = false) {
  auto site = permission_site_parse(text, packages);
  return site ? *site : "refused: " + site.error();
}

TEST(PermissionSite, OneFormOrTheWordsOfARefusal) {
  const std::string not_a_site = " isn't a site's name: give one as example.com, or *.example.com for every name "
                                 "under it";
  struct Case {
    std::string text;
    bool packages;
    std::string want;
  } cases[] = {
      {"  Docs.RS  ", false, "docs.rs"},
      {"https://User@Docs.RS:8443/crate/x?y#z", false, "docs.rs"},
      {"HTTP://Example.COM", false, "example.com"},
      {"*.Example.COM.", false, "*.example.com"},
      {"PACKAGES", true, "packages"},
      {"PACKAGES", false, "refused: packages" + not_a_site},
      {"93.184.216.34", false, "refused: 93.184.216.34" + not_a_site},
      {"intranet", false, "refused: intranet" + not_a_site},
      {"-bad.com", false, "refused: -bad.com" + not_a_site},
      {"a..com", false, "refused: a..com" + not_a_site},
      {"under_score.com", false, "refused: under_score.com" + not_a_site},
      {std::string(64, 'a') + ".com", false, "refused: " + std::string(64, 'a') + ".com" + not_a_site},
      {std::string(63, 'a') + ".com", false, std::string(63, 'a') + ".com"},
      {"printer.local", false,
       "refused: printer.local leads to this computer or its own network, which tovrin never lets anything reach"},
      {"localhost", false,
       "refused: localhost leads to this computer or its own network, which tovrin never lets anything reach"},
      {"ftp://example.com", false, "refused: ftp://example.com" + not_a_site},
      // A port that is no port: no web address, so the whole text is the name.
      {"https://example.com:99999/x", false, "refused: https://example.com:99999/x" + not_a_site},
      {"http://example.com:80x", false, "refused: http://example.com:80x" + not_a_site},
      {"http://example.com:/", false, "example.com"},
      // An address without a host isn't one either: the refusal names what was written.
      {"http://", false, "refused: http://" + not_a_site},
      {"https://user@:443/x", false, "refused: https://user@:443/x" + not_a_site},
      {"http://[::1", false, "refused: http://[::1" + not_a_site},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text, c.packages), c.want) << c.text;
}

TEST(InternetRules, ReachRulesOnlyWithPackagesAsAFlag) {
  SiteReachRules r = internet_state_build(
      {"reach pypi.org", "fetch docs.rs", "reach https://Example.com/x", "reach example.com", "reach packages",
       "reach 10.0.0.1", "cargo test *", "reach pypi.org"},
      {});
  EXPECT_EQ(r.allowed, (std::vector<std::string>{"pypi.org", "example.com", "pypi.org"}));
  EXPECT_TRUE(r.packages);
  EXPECT_EQ(internet_allowed_words(r),
            "package sites (crates.io, the npm registry, PyPI and the Go proxy), pypi.org, example.com and pypi.org");
  // A refused "packages" keeps the package sites closed.
  SiteReachRules closed = internet_state_build({"reach packages", "reach docs.rs"}, {"reach PACKAGES"});
  EXPECT_FALSE(closed.packages);
  EXPECT_EQ(closed.denied, std::vector<std::string>{"packages"});
  EXPECT_EQ(internet_allowed_words(closed), "docs.rs");
  EXPECT_EQ(internet_allowed_words(SiteReachRules{}), "");
}

TEST(InternetRules, PackageCacheRoot) {
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("XDG_CACHE_HOME", "/x");
  EXPECT_EQ(package_cache_root(), fs::path("/x/tovrin/code/packages"));
  env.set("XDG_CACHE_HOME", "rel");
  EXPECT_EQ(package_cache_root(), fs::path("/h/.cache/tovrin/code/packages"));
  env.set("HOME", std::nullopt);
  EXPECT_EQ(package_cache_root(), std::nullopt);
}

// With the package sites allowed, the task's cache folder is the project's
// folder key under the root the person set for the project, else the usual one.
TEST(InternetRules, TheProjectsOwnPackageCacheRoot) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  const fs::path home = dir.path() / "h";
  const fs::path project = dir.path() / "p";
  fs::create_directories(home);
  fs::create_directories(project);
  env.set("HOME", home.string());
  env.set("XDG_CACHE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> own;
    fs::path root;
  } const cases[] = {
      {std::nullopt, home / ".cache" / "tovrin" / "code" / "packages"},
      {(dir.path() / "caches").string(), dir.path() / "caches"},
      {"~/pkgs", home / "pkgs"},
  };
  const std::string key = folder_key_hex16(project).value();
  for (const Case& c : cases) {
    const fs::path saved = permissions::permissions_file_path(home, project).value();
    ASSERT_TRUE(permissions::save_permissions_file(
        permissions::PermissionsFile{saved, project.string(), {"reach packages"}, {}, {}, c.own}));
    TaskOptions options;
    options.home_folder = home;
    TurnState state("t1", fs::canonical(project), "stub", options, [](Event) {});
    internet_state_refresh(state);
    ASSERT_TRUE(state.package_cache) << c.root;
    EXPECT_EQ(*state.package_cache, fs::canonical(c.root / key));
    EXPECT_TRUE(fs::is_directory(*state.package_cache));
  }
}

class InternetNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskOptions options;
    options.records_folder = dir_.path();
    options.allow_rules = {"reach pypi.org"};
    state_ = std::make_unique<TurnState>("t1", dir_.path(), "stub", options,
                                         [this](Event e) { events_.push_back(std::move(e)); });
    state_->record_file.emplace(record_file_create(dir_.path(), "t1").value());
  }
  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(state_->record_file->path()).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }
  testing::TempDir dir_;
  std::vector<Event> events_;
  std::unique_ptr<TurnState> state_;
};

TEST_F(InternetNoteTest, RefusedSitesAreToldOnceAndTheRecordIsTaken) {
  {
    std::lock_guard lock(state_->internet->record->lock);
    internet_proxy_note_reached(state_->internet->record->record, "pypi.org");
    internet_proxy_note_reached(state_->internet->record->record, "files.pythonhosted.org");
    internet_proxy_note_refused(state_->internet->record->record, SiteRefusal{"example.com", 443, RefusedNotAllowed{}});
  }
  std::string note = internet_note_refused_sites(*state_, "pip install x", 4);
  EXPECT_EQ(note,
            "\n(tovrin refused example.com: commands reach only the sites allowed for this project, and example.com "
            "isn't one. To allow it: /permissions allow reach example.com.)\n(If the command must reach a site that's "
            "refused, tell the person, or run it again with outside: true and say why: the person is asked, and it "
            "runs once outside the sandbox.)");
  EXPECT_EQ(test::note_texts(events_),
            std::vector<std::string>{"info: tovrin refused example.com for a command: commands reach only the sites "
                                     "allowed for this project, and example.com isn't one. To allow it: /permissions "
                                     "allow reach example.com"});
  auto reached = records("reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["step"], 4);
  EXPECT_EQ(reached[0]["reached"], json::Json::array({"pypi.org", "files.pythonhosted.org"}));
  EXPECT_EQ(reached[0]["refused"][0]["site"], "example.com");
  // Taken: the next command starts from nothing.
  EXPECT_EQ(internet_note_refused_sites(*state_, "true", 5), "");
  EXPECT_EQ(records("reached").size(), 1u);

  // Reached sites and no refusal: a record, no note.
  {
    std::lock_guard lock(state_->internet->record->lock);
    internet_proxy_note_reached(state_->internet->record->record, "pypi.org");
  }
  EXPECT_EQ(internet_note_refused_sites(*state_, "pip download x", 6), "");
  EXPECT_EQ(records("reached").size(), 2u);
}

// The package command the gate kept in the sandbox: its note says no o was
// needed, before what the proxy refused, and only for that very command text.
TEST_F(InternetNoteTest, TheKeptPackageCommandIsToldItNeededNoO) {
  const std::string ran = "\n(It ran in the sandbox, which reaches the package sites through tovrin: no o was needed.)";
  state_->pending_package_command = "npm install left-pad";
  EXPECT_EQ(internet_note_refused_sites(*state_, "npm install left-pad", 3), ran);
  EXPECT_FALSE(state_->pending_package_command) << "taken by the note";
  EXPECT_EQ(internet_note_refused_sites(*state_, "npm install left-pad", 4), "");

  state_->pending_package_command = "npm install left-pad";
  {
    std::lock_guard lock(state_->internet->record->lock);
    internet_proxy_note_refused(state_->internet->record->record, SiteRefusal{"example.com", 443, RefusedNotAllowed{}});
  }
  const std::string both = internet_note_refused_sites(*state_, "npm install left-pad", 5);
  EXPECT_EQ(both.rfind(ran + "\n(tovrin refused example.com: ", 0), 0u) << both;

  // Another command (a space more is another text) gets no such words, and the pending one is gone.
  state_->pending_package_command = "npm install left-pad";
  EXPECT_EQ(internet_note_refused_sites(*state_, "npm install left-pad ", 6), "");
  EXPECT_FALSE(state_->pending_package_command);
}

TEST_F(InternetNoteTest, RefreshRecordsOnlyOnceBegunAndWhenTheSitesChange) {
  internet_state_refresh(*state_);
  EXPECT_TRUE(records("internet").empty());  // the task hasn't begun
  state_->task_begun = true;
  internet_state_refresh(*state_);
  EXPECT_TRUE(records("internet").empty());  // nothing changed
  state_->options.allow_rules.push_back("reach docs.rs");
  internet_state_refresh(*state_);
  auto lines = records("internet");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["sites"], json::Json::array({"pypi.org", "docs.rs"}));
  EXPECT_EQ(lines[0]["words"], "pypi.org and docs.rs");
  EXPECT_EQ(lines[0]["packages"], false);
  EXPECT_TRUE(lines[0]["caches"].is_null());

  // Every site taken away: a record still tells so, with no words, or the one
  // before would go on saying what the commands can reach.
  state_->options.allow_rules.clear();
  internet_state_refresh(*state_);
  lines = records("internet");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["sites"], json::Json::array());
  EXPECT_EQ(lines[1]["words"], "");
  EXPECT_EQ(lines[1]["packages"], false);
  EXPECT_TRUE(lines[1]["caches"].is_null());
}

}  // namespace
}  // namespace tovrin::agent
