// A whole project's page: its section on what it has written down and its
// code, and the tasks before it.
#include <gtest/gtest.h>

#include "cli/tui/export/export_task.hpp"

namespace tovrin::tui::exporting {
namespace {

bool holds(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

TEST(ExportProject, WhatTheProjectHasWrittenDown) {
  ProjectTree p;
  p.folder_name = "proj";
  p.files = 12345;
  p.languages = {{"Rust", 40}, {"C<++>", 2}};
  p.memory_on = true;
  p.memories_confirmed = 3;
  p.memories_new = 1;
  p.memories_waiting = 2;
  // Nothing written down, no git: the paragraph that says so, and no git line.
  std::string s = export_project_section(p);
  EXPECT_TRUE(s.starts_with("<section class=\"project\" id=\"project\">\n<h1>What the project has written down</h1>\n"));
  EXPECT_TRUE(holds(s, "<p class=\"soft\">Nothing written down yet: /init in tovrin code drafts AGENTS.md.</p>\n"));
  EXPECT_TRUE(holds(s, "<h2>tovrin code's memories of it</h2>\n<p>3 confirmed \u00b7 1 new \u00b7 2 waiting for you</p>\n"));
  EXPECT_TRUE(holds(s, "<p>12,345 files \u00b7 Rust 40, C&lt;++&gt; 2</p>\n"));
  EXPECT_FALSE(holds(s, "git:"));
  EXPECT_FALSE(holds(s, "commits"));
  EXPECT_TRUE(s.ends_with("</section>\n"));

  p.files = 1;
  p.languages.clear();
  p.memory_on = false;
  p.rules = {RulesFile{"AGENTS.md", 1, {"Use <b> & go", ""}}, RulesFile{"TOVRIN.md", 2, {"a", "b"}}};
  p.decisions = {{"0001-x.md", "Keep \u202e it"}};
  p.skills = {{"deploy", "Ship it"}};
  p.branch = "main";
  p.changed = 1;
  p.commits = {{"abc1234", "2 days ago", "Fix <it>"}};
  s = export_project_section(p);
  EXPECT_TRUE(holds(s, "<details class=\"read-text\"><summary>AGENTS.md \u00b7 1 line</summary><pre>Use &lt;b&gt; &amp; go</pre></details>\n"));
  EXPECT_TRUE(holds(s, "<summary>TOVRIN.md \u00b7 2 lines</summary><pre>a\nb</pre>"));
  EXPECT_FALSE(holds(s, "Nothing written down yet"));
  EXPECT_TRUE(holds(s, "<h2>Decision records <span class=\"when\">1</span></h2>\n<ul>\n<li>Keep <span class=\"mark\">"));
  EXPECT_TRUE(holds(s, "<h2>Skills</h2>\n<ul>\n<li><strong>deploy</strong> Ship it</li>\n</ul>\n"));
  EXPECT_FALSE(holds(s, "memories"));
  EXPECT_TRUE(holds(s, "<p>1 file</p>\n"));
  EXPECT_TRUE(holds(s, "<p>git: on main, 1 file changed since the last commit</p>\n"));
  EXPECT_TRUE(holds(s, "<ul class=\"commits\">\n<li><code>abc1234</code> Fix &lt;it&gt; <span class=\"soft\">2 days ago</span></li>\n</ul>\n"));
  p.changed = 3;
  EXPECT_TRUE(holds(export_project_section(p), "on main, 3 files changed"));
}

TEST(ExportProject, APageWithoutTasksHasTheNoTasksSectionThenTheProject) {
  ProjectTree p;
  p.folder_name = "a<b";
  const std::string page = export_html_tasks(p, nullptr, {}, 0);
  EXPECT_TRUE(holds(page, "<title>a&lt;b \u00b7 tovrin code</title>"));
  EXPECT_TRUE(holds(page, "The tasks in a&lt;b"));
  EXPECT_TRUE(holds(page, "<ol class=\"tasks\">\n</ol>\n"));
  const std::size_t none = page.find("tovrin code hasn't worked in this folder yet: there are no tasks to show.");
  ASSERT_NE(none, std::string::npos);
  EXPECT_LT(none, page.find("id=\"project\""));
  EXPECT_TRUE(holds(page, "<a href=\"#project\">What the project has written down</a>"));
}

}  // namespace
}  // namespace tovrin::tui::exporting
