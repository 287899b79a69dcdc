// The project's tree in words, as line mode's /tree shows it: each count in
// the singular for one.
#include "cli/session/worker/status_report.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/agent/mcp/client.hpp"
#include "cli/agent/start/open.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string detail_of(const TreeViewItem& item, std::string_view name) {
  for (const TreeEntry& e : item.entries)
    if (e.name == name) return e.detail;
  return "(no " + std::string(name) + " row)";
}

TEST(StatusReport, TheTreeInWordsCountsOneOfAThingInTheSingular) {
  struct Case {
    std::size_t lines, steps, messages, helpers;
    std::string rules, task;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 1, "AGENTS.md (1 line)", "fix it: 1 step \u00b7 1 message of yours \u00b7 1 helper \u00b7 no files changed"},
      {3, 2, 2, 2, "AGENTS.md (3 lines)",
       "fix it: 2 steps \u00b7 2 messages of yours \u00b7 2 helpers \u00b7 no files changed"},
      {0, 0, 0, 0, "AGENTS.md (0 lines)", "fix it: 0 steps \u00b7 0 messages of yours \u00b7 no files changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    ProjectTree project;
    project.folder_name = "proj";
    project.rules.push_back(RulesFile{"AGENTS.md", c.lines, {}});
    TaskTree task;
    task.id = "t1";
    task.name = "fix it";
    task.steps.resize(c.steps);
    task.messages.resize(c.messages);
    task.helpers.resize(c.helpers);
    project.tasks.push_back(task);
    const TreeViewItem item = tree_words_item(project, "t1");
    EXPECT_EQ(item.heading, "proj");
    EXPECT_EQ(detail_of(item, "rules"), c.rules);
    EXPECT_EQ(detail_of(item, "this task"), c.task);
  }
}

// A command word the screen didn't know, looked up again in the skills and
// plugins read afresh: found as the screen finds it, so a plugin's skill
// named by its bare name goes back to the screen rather than "there's no".
TEST(StatusReport, ALookedForCommandIsFoundAsTheScreenFindsIt) {
  SessionExtensions ext;
  ext.skills.push_back(ExtensionSkill{"tools:lint", "lints", "from the plugin tools", "the plugin tools's", {}});
  ext.skills.push_back(ExtensionSkill{"release", "cuts a release", "yours", "yours", {}});
  ext.skills.push_back(ExtensionSkill{"a:fmt", "formats", "from the plugin a", "the plugin a's", {}});
  ext.commands.push_back(ExtensionCommandRow{"hello", "greet", std::nullopt, std::nullopt});
  ext.commands.push_back(ExtensionCommandRow{"b", "fmt", std::nullopt, std::nullopt});
  const struct {
    const char* line;
    bool named;
  } cases[] = {
      {"/lint src", true},         // a plugin's skill by its bare name
      {"/tools:lint", true},       // and by its whole name
      {"//release now", true},     // a skill of the person's, any number of "/"
      {"/greet the team", true},   // the one command of that name
      {"/hello:greet", true},      // PLUGIN:NAME
      {"/Hello:Greet", true},      // in other capitals
      {"/fmt", false},             // a command and a plugin's skill share it: no guess
      {"/Release", false},         // a skill's name counts its capitals
      {"/nosuch with words", false},
      {"/", false},
      // The word ends at white space of any kind.
      {"/release\u00a0now", true},
      {"/release\r\n", true},
      {"/greet\u2003the team", true},
      {"\u3000/hello:greet\vnow", true},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_line_named(ext, c.line), c.named) << c.line;
}

// /status lists the servers the task may use and counts the configured ones
// it leaves out: a project's server before the yes to its .mcp.json, or one
// whose settings can't be read.
TEST(StatusReport, TheSummaryCountsTheServersItsListLeavesOut) {
  namespace mcp = agent::mcp;
  tovrin::testing::TempDir dir;
  auto opened = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  agent::TurnState& task = *opened;
  auto entry = [](std::string name, bool personal, bool broken = false) {
    mcp::McpServerEntry e;
    e.name = std::move(name);
    e.transport = mcp::StdioTransport{"python3", {"server.py"}, {}};
    e.personal = personal;
    if (broken) e.expand_error = "${TOKEN} isn't set";
    return e;
  };
  const struct {
    bool project_yes;
    std::size_t listed;
    std::uint64_t left_out;
  } cases[] = {{false, 1, 3}, {true, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project_yes);
    task.mcp_clients = std::make_shared<mcp::McpClientSet>();
    task.mcp_clients->entries = {entry("mine", true), entry("tools", false), entry("db", false),
                                 entry("broken", false, true)};
    task.mcp_clients->project_yes = c.project_yes;
    const StatusSummary summary = status_summary(task);
    EXPECT_EQ(summary.mcp_servers.size(), c.listed);
    EXPECT_EQ(summary.mcp_waiting, c.left_out);
    EXPECT_EQ(status_card_item(task, summary).mcp_waiting, c.left_out);
  }
  task.mcp_clients.reset();
  EXPECT_EQ(status_summary(task).mcp_waiting, 0u);
}

// Line mode's /tree asks git three questions; a stop ends them at once
// (a git that never answers is killed, not waited for to its limit) and a
// stopped survey shows nothing. Without the stop the tree is shown.
TEST(StatusReport, AStoppedTreeInWordsEndsItsGitQuestionsAndShowsNothing) {
  tovrin::testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  const std::filesystem::path asked = dir.path() / "asked";
  ASSERT_EQ(::mkfifo(asked.c_str(), 0600), 0);
  // The git that never answers says it was asked through the pipe, then waits.
  tovrin::testing::write_file(bin / "git", "#!/bin/sh\necho asked > '" + asked.string() + "'\nexec sleep 1000\n");
  ::chmod((bin / "git").c_str(), 0700);
  std::filesystem::create_directories(dir.path() / "p");
  auto opened = agent::turn_open_project(dir.path() / "p", "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  tovrin::testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  auto runtime = Runtime::create().value();
  auto [in, out] = queue_new<WorkerEvent>();
  auto survey = [&opened](QueueSender<WorkerEvent> to, StopSignal s) -> Task<Status> {
    co_await tree_words_run(*opened, to, s);
    co_return Status{};
  };
  StopSignal stop;
  std::string heard;
  std::thread stopper([&] {
    std::ifstream pipe(asked);
    std::getline(pipe, heard);
    stop.request();
  });
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime->block_on(survey(in, stop)));
  // Ended by the stop, not by the first question's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kSurveyGitLimit);
  // A survey that never asked git lets the stopper go too.
  if (heard.empty()) {
    const int w = ::open(asked.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  stopper.join();
  EXPECT_EQ(heard, "asked");
  std::optional<WorkerEvent> e;
  EXPECT_NE(out.try_receive(e), Received::Item);

  // A git that answers at once (with a failure): the tree is shown.
  tovrin::testing::write_file(bin / "git", "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(runtime->block_on(survey(in, StopSignal{})));
  ASSERT_EQ(out.try_receive(e), Received::Item);
  EXPECT_TRUE(std::holds_alternative<worker_events::TreeShown>(*e));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
