// "/export": the form the words ask for, where the file goes, and the page
// written owner-only over a file already there.
#include "cli/session/worker/export_command.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

TEST(ExportChoice, FormAndPathFromTheWords) {
  struct Case {
    std::string_view text;
    bool html;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"html", true, std::nullopt},
      {" html  ", true, std::nullopt},
      {"html out/page.htm", true, "out/page.htm"},
      {"html\u00a0/tmp/x.html", true, "/tmp/x.html"},  // Unicode white space parts the word
      {"notes.HTML", true, "notes.HTML"},
      {"notes.Htm", true, "notes.Htm"},
      {"notes.md", false, "notes.md"},
      {"htmlfile", false, "htmlfile"},  // html must be a word of its own
      {"my notes.txt ", false, "my notes.txt"},
  };
  for (const Case& c : cases) {
    const ExportChoice choice = export_choice(c.text);
    EXPECT_EQ(choice.html, c.html) << c.text;
    EXPECT_EQ(choice.path, c.path) << c.text;
  }
}

TEST(ExportChoice, PathsJoinOntoTheProjectFolder) {
  EXPECT_EQ(export_path("/p", "abc", {true, std::nullopt}), fs::path("/p/tovrin-task-abc.html"));
  EXPECT_EQ(export_path("/p", "abc", {false, std::nullopt}), fs::path("/p/rozadu-task-abc.md"));
  EXPECT_EQ(export_path("/p", "abc", {true, "sub/x.html"}), fs::path("/p/sub/x.html"));
  EXPECT_EQ(export_path("/p", "abc", {true, "/elsewhere/x.html"}), fs::path("/elsewhere/x.html"));
}

TEST(TaskHtmlExport, WritesThePageOwnerOnlyAndSaysWhatWentWrong) {
  testing::TempDir dir;
  ExportTask task;
  task.folder = dir.path();
  task.task_id = "t9";
  EXPECT_EQ(task_html_export(task, {true, std::nullopt}, 0).text, "this task keeps no session, so there's nothing to export");

  task.record = dir.path() / "record.jsonl";
  EXPECT_EQ(task_html_export(task, {true, std::nullopt}, 0).text, "this task's session holds nothing to export yet");
  ASSERT_TRUE(files::write_file_atomic(*task.record, "{\"record\":\"note\"}\n"));
  EXPECT_EQ(task_html_export(task, {true, std::nullopt}, 0).text, "this task's session holds nothing to export yet");

  ASSERT_TRUE(files::write_file_atomic(*task.record, "{\"record\":\"task\",\"folder\":\"/w/proj\",\"mode\":\"go\"}\n"));
  const fs::path page = dir.path() / "tovrin-task-t9.html";
  ASSERT_TRUE(files::write_file_atomic(page, "old", 0644));
  const ExportAnswer answer = task_html_export(task, {true, std::nullopt}, 0);
  EXPECT_FALSE(answer.failure);
  EXPECT_EQ(answer.text, "wrote the task to " + page.string() +
                             ": it holds your code and your prompts, so read it before you share it");
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string html = files::read_file(page, 1 << 20).value();
  EXPECT_NE(html.find("in the folder proj \u00b7 it started in go ahead"), std::string::npos) << html;

  const ExportAnswer refused = task_html_export(task, {true, "no/such/folder/x.html"}, 0);
  EXPECT_TRUE(refused.failure);
  // The path once, then the system's own words: the writer's "writing {path}" isn't repeated.
  EXPECT_EQ(refused.text, "couldn't write " + (dir.path() / "no/such/folder/x.html").string() + ": No such file or directory");
}

// The page is made only from a record that reads and holds a task: each way
// it can't be made gives none, so nothing is written.
TEST(TaskHtmlPage, NoneUnlessTheRecordReadsAndHoldsATask) {
  testing::TempDir dir;
  ExportTask task;
  task.folder = dir.path();
  task.task_id = "t9";
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: the task keeps no record file
    bool page;
  };
  const Case cases[] = {
      {"no record file", std::nullopt, false},
      {"a record file not there", "", false},
      {"no task in it", "{\"record\":\"note\"}\n", false},
      {"a task", "{\"record\":\"task\",\"folder\":\"/w/proj\",\"mode\":\"go\"}\n", true},
  };
  for (const Case& c : cases) {
    const fs::path record = dir.path() / (std::string(c.name) + ".jsonl");
    task.record.reset();
    if (c.record) {
      task.record = record;
      if (!c.record->empty()) {
        ASSERT_TRUE(files::write_file_atomic(record, *c.record)) << c.name;
      }
    }
    const std::optional<std::string> page = task_html_page(task, 0);
    EXPECT_EQ(page.has_value(), c.page) << c.name;
    if (page) {
      EXPECT_NE(page->find(" \u00b7 tovrin code</title>"), std::string::npos) << *page;
    }
  }
}

TEST(TaskMarkdownWrite, WritesWhatTheWriterGivesOwnerOnly) {
  testing::TempDir dir;
  ExportTask task;
  task.folder = dir.path();
  task.task_id = "t9";
  task.markdown = [](const std::vector<json::Json>& records) { return "# " + std::to_string(records.size()) + "\n"; };
  EXPECT_EQ(task_markdown_write(task, {}).text, "this task keeps no session, so there's nothing to export");
  task.record = dir.path() / "record.jsonl";
  EXPECT_EQ(task_markdown_write(task, {}).text, "this task keeps no session, so there's nothing to export");
  ASSERT_TRUE(files::write_file_atomic(*task.record, "{\"record\":\"task\"}\n{\"record\":\"message\"}\n"));
  const ExportAnswer answer = task_markdown_write(task, {false, "notes.md"});
  EXPECT_EQ(answer.text, "wrote the task to " + (dir.path() / "notes.md").string());
  EXPECT_EQ(files::read_file(dir.path() / "notes.md", 1 << 20).value(), "# 2\n");
  EXPECT_EQ(fs::status(dir.path() / "notes.md").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
