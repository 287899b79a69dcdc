// The history's list and its words, a task's Markdown export, a kept
// conversation shown whole, and forget's order when a removal fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "cli/app/history/forget.hpp"
#include "cli/app/history/history_command.hpp"
#include "cli/app/history/history_store.hpp"
#include "cli/app/history/task_markdown.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json rec(std::string kind, Json fields = Json::object()) {
  fields["record"] = std::move(kind);
  return fields;
}

std::string lines(const std::vector<Json>& records) {
  std::string out;
  for (const Json& r : records) out += r.dump() + "\n";
  return out;
}

TEST(HistoryList, WhatIsListedAndInWhichOrder) {
  testing::TempDir dir;
  const auto conversation = [](std::uint64_t at, Json grove, std::string model) {
    return rec("conversation", {{"at_ms", at}, {"grove", std::move(grove)}, {"model", std::move(model)}});
  };
  dir.write("history/1-a.jsonl",
            lines({conversation(50, "home", "m"), rec("question", {{"text", "one\ntwo"}}),
                   rec("answer", {{"cost", 1500000}}), rec("question", {{"text", "three"}}),
                   rec("answer", {{"cost", -4}})}));
  dir.write("history/2-b.jsonl", lines({conversation(50, nullptr, "org/qwen3-8b-GGUF"), rec("question", {{"text", "q"}})}));
  dir.write("history/3-c.jsonl", lines({conversation(90, nullptr, "m")}));  // no question
  dir.write("history/4-d.jsonl.bak", lines({conversation(99, nullptr, "m"), rec("question")}));
  dir.write("code/sessions/5-e.jsonl",
            lines({rec("task", {{"at_ms", 50}, {"folder", "/work/app"}}), rec("message", {{"text", "Fix the build."}}),
                   rec("reply", {{"cost", {{"micro_credits", 3}}}}), rec("summary", {{"cost", {{"micro_credits", 4}}}}),
                   rec("reply")}));
  dir.write("code/sessions/6-f.jsonl", lines({rec("task", {{"at_ms", -1}})}));
  dir.write("code/sessions/7-g.jsonl", lines({rec("message", {{"text", "no task record"}})}));
  const auto items = history_list(dir.path());
  ASSERT_EQ(items.size(), 4u);
  // Equal times: the greater path first, so history/ comes before code/.
  EXPECT_EQ(items[0].path.filename(), "2-b.jsonl");
  EXPECT_EQ(items[0].place, "public network \u00b7 qwen3 8B");
  EXPECT_EQ(items[1].path.filename(), "1-a.jsonl");
  EXPECT_EQ(items[1].place, "private group home");
  EXPECT_EQ(items[1].count, 2u);
  EXPECT_EQ(items[1].spent, 1500000u);
  EXPECT_FALSE(items[1].name);
  EXPECT_EQ(items[2].path.filename(), "5-e.jsonl");
  EXPECT_TRUE(items[2].is_task);
  EXPECT_EQ(items[2].place, "tovrin code in app");
  EXPECT_EQ(items[2].name, "fix the build");
  EXPECT_EQ(items[2].count, 2u);
  EXPECT_EQ(items[2].spent, 7u);
  EXPECT_EQ(items[3].at_ms, 0u) << "a negative time counts as 0 and sorts last";
  EXPECT_EQ(items[3].place, "tovrin code in ");
  EXPECT_EQ(items[3].name, "(no message)");
}

TEST(HistoryList, ATasksPlaceNamesItsFoldersLastComponent) {
  const struct {
    Json folder;
    const char* place;
  } cases[] = {
      {"/work/app", "tovrin code in app"},      {"/work/app/", "tovrin code in app"},
      {"/work/app/.", "tovrin code in app"},    {"/work/..", "tovrin code in "},
      {"/", "tovrin code in "},                 {"app", "tovrin code in app"},
      {42, "tovrin code in "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("code/sessions/1-a.jsonl", lines({rec("task", {{"at_ms", 1}, {"folder", c.folder}})}));
    const auto items = history_list(dir.path());
    ASSERT_EQ(items.size(), 1u) << c.folder.dump();
    EXPECT_EQ(items[0].place, c.place) << c.folder.dump();
  }
}

TEST(HistoryList, LinesAndJson) {
  HistoryItem conversation{"p", std::string(61, 'x'), "public network \u00b7 m", std::nullopt, 0, 1, 0, false};
  const std::string text = history_line_text(conversation, 12);
  EXPECT_TRUE(text.starts_with(" 12  ")) << text;
  EXPECT_TRUE(text.find("  public network \u00b7 m \u00b7 1 question \u00b7 free\n     " + std::string(59, 'x') +
                        "\u2026\n") != std::string::npos)
      << text;
  conversation.first = std::string(60, 'y') + "\r\nsecond";
  conversation.count = 3;
  conversation.spent = 1000000;
  EXPECT_TRUE(history_line_text(conversation, 1).ends_with("3 questions \u00b7 1 credit\n     " + std::string(60, 'y') + "\n"));
  // Only a carriage return before the first line feed goes with it.
  conversation.first = "no line feed\r";
  EXPECT_TRUE(history_line_text(conversation, 1).ends_with("\n     no line feed\r\n")) << history_line_text(conversation, 1);
  HistoryItem task{"t", "msg", "tovrin code in p", "named", 9, 1, 2500000, true};
  EXPECT_TRUE(history_line_text(task, 2).ends_with("1 step \u00b7 2.5 credits\n     named\n"));
  EXPECT_EQ(history_item_json(task, 2).dump(),
            R"({"at_ms":9,"count":1,"first":"msg","kind":"task","n":2,"name":"named","place":"tovrin code in p","spent":2500000})");
  EXPECT_EQ(history_item_json(conversation, 1)["name"], nullptr);
}

TEST(HistoryList, AConversationShownWhole) {
  testing::TempDir dir;
  const fs::path file = dir.write("history/1-a.jsonl",
                                  lines({rec("conversation", {{"at_ms", 0}, {"grove", "home"}}),
                                         rec("question", {{"text", "Why?\nTell me"}}),
                                         rec("answer", {{"text", "  Because.  "}, {"species", "pine"}, {"cost", 0},
                                                        {"entry", 1234567}}),
                                         rec("question", {{"text", "And?"}}),
                                         rec("answer", {{"text", " "}, {"failure", "the computer went away"}, {"entry", 0}})}));
  HistoryItem item{file, "Why?\nTell me", "private group home", std::nullopt, 0, 2, 0, false};
  auto markdown = history_entry_markdown(item);
  ASSERT_TRUE(markdown);
  EXPECT_TRUE(markdown->starts_with("# Why?\n\n- ")) << *markdown;
  EXPECT_TRUE(markdown->find(", private group home\n\n## You\n\nWhy?\nTell me\n\nBecause.\n\n*a pine answered \u00b7 "
                             "0 credits \u00b7 entry 1,234,567*\n\n## You\n\nAnd?\n\n*didn't finish: the computer went "
                             "away*\n\n") != std::string::npos)
      << *markdown;
  item.path = dir.path() / "gone.jsonl";
  EXPECT_FALSE(history_entry_markdown(item));
}

TEST(TaskMarkdown, FromTheRecordLines) {
  EXPECT_EQ(task_markdown_export({}), "# A tovrin code task\n\n- Credits: 0.000000\n\n");
  EXPECT_EQ(task_markdown_export({rec("task", {{"folder", "/p"}, {"model", "m"}, {"mode", "go"}})}),
            "# A tovrin code task\n\n- Folder: `/p`\n- Model: `m`\n- Mode at the start: go\n- Credits: 0.000000\n\n");
  const Json yours = {{"content", "fix it\n\n(Attached by the person: a.txt)"},
                      {"tovrin_pieces", {{{"kind", "yours"}, {"at", 0}, {"bytes", 6}}}}};
  const Json past_end = {{"content", "first part\n\nsecond"}, {"tovrin_pieces", {{{"kind", "yours"}, {"at", 4}, {"bytes", 90}}}}};
  const std::string md = task_markdown_export({
      rec("message", {{"text", "Fix it"}}),
      rec("msg", {{"yours", true}, {"message", yours}}),
      rec("msg", {{"message", {{"content", "not yours"}}}}),
      rec("reply", {{"step", 3}, {"text", " Done. "}, {"cost", {{"micro_credits", 1234567}, {"entry", 42}}}}),
      rec("reply", {{"step", 4}, {"text", "  "}}),
      rec("tool_call", {{"id", "c1"}, {"tool", "run"}}),
      rec("tool_result", {{"id", "c1"}, {"summary", "make"}, {"ok", false}}),
      rec("tool_result", {{"id", "zz"}, {"summary", "s"}}),
      rec("tests", {{"command", "make test"}}),
      rec("switch", {{"place", "provider anthropic"}, {"model", "M"}}),
      rec("switch", {{"place", "grove family"}, {"model", "M"}}),
      rec("switch", {{"place", "Dozovo"}, {"model", "M"}}),
      rec("switch", {{"place", "this computer"}, {"model", "M"}}),
      rec("rewind", {{"to", 2}, {"again", 3}}),
      rec("rewind", {{"again", 1}}),
      rec("forked", {{"name", "base"}}),
      rec("summary", {{"cost", {{"micro_credits", 1}}}}),
      rec("attempt", {{"to", 2}}),
      rec("pictures", {{"count", 2}, {"by", "read"}, {"tokens", 900}}),
      rec("pictures", {{"count", 1}, {"tokens", 5}}),
      rec("msg", {{"yours", true}, {"message", past_end}}),
      rec("msg", {{"yours", true}, {"message", "not an object"}}),
      rec("task_done", {{"outcome", "done"}, {"steps", 4}}),
  });
  const std::string expected =
      "# Fix it\n\n- Credits: 1.234568\n\n## You\n\nfix it\n\n**Step 3** (1.234567 credits, entry 42)\n\nDone.\n\n"
      "**Step 4** (0.000000 credits)\n\n- `run`: make (didn't work)\n- `tool`: s\n- the tests, `make test`: exit null\n"
      "\n*From here `M` answered, on Anthropic.*\n\n\n*From here `M` answered, in private group family.*\n\n"
      "\n*From here `M` answered, in the public network.*\n\n\n*From here `M` answered, on this computer.*\n\n"
      "\n*Went back to before your message 2: the attempt before stays in the task's record, files and all.*\n\n"
      "\n*Tried your message 1 again: the attempt before stays in the task's record, files and all.*\n\n"
      "\n*Forked from \u201cbase\u201d: it starts with that task's conversation.*\n\n"
      "\n*The older steps were summarised, to fit the context.*\n\n\n*Back to attempt 2, with its files.*\n\n"
      "*2 pictures read opened went, about 900 tokens.*\n\n*A picture went with it, about 5 tokens.*\n\n"
      "## You\n\nfirst part\n\n## You\n\n\n\n\n*Ended: done, 4 steps.*\n\n";
  EXPECT_EQ(md, expected);
}

// Sets or clears a file's immutable flag; false when this process may not.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST(Forget, CountsBeforeAndAFailureStopsInOrder) {
  testing::TempDir dir;
  EXPECT_EQ(forget_paths(dir.path())[4], dir.path() / "code" / "index");
  auto nothing = forget_all(dir.path());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->conversations + nothing->tasks + nothing->receipts, 0u);

  dir.write("history/a.jsonl", "{}\n");
  dir.write("history/history.key", std::string(32, 'k'));
  dir.write("code/sessions/t.jsonl", "{}\n");
  dir.write("code/snapshots/s", "s");
  dir.write("code/index/i", "i");
  dir.write("code/plans/p", "p");
  dir.write("receipts.jsonl", "{}\n");
  const ForgetCounts counts = forget_counts(dir.path());
  EXPECT_EQ(counts.conversations, 1u);
  EXPECT_EQ(counts.tasks, 1u);
  EXPECT_EQ(counts.receipts, 1u);
  // An undeletable code/index: the file in it immutable where this process may
  // say so (root passes over a folder's mode), else the folder read-only.
  const fs::path stuck = dir.path() / "code" / "index" / "i";
  const bool immutable = set_immutable(stuck, true);
  if (!immutable) {
    ASSERT_EQ(::chmod(stuck.parent_path().c_str(), 0500), 0);
  }
  auto failed = forget_all(dir.path());
  if (immutable) set_immutable(stuck, false);
  else ::chmod(stuck.parent_path().c_str(), 0700);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("deleting " + (dir.path() / "code" / "index").string(), 0), 0u)
      << failed.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "history"));
  EXPECT_FALSE(fs::exists(dir.path() / "code" / "snapshots"));
  EXPECT_TRUE(fs::exists(dir.path() / "code" / "plans"));
  EXPECT_TRUE(fs::exists(dir.path() / "receipts.jsonl"));
  auto done = forget_all(dir.path());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->receipts, 1u);
  for (const fs::path& p : forget_paths(dir.path())) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(dir.path() / "receipts.jsonl"));
}

TEST(Forget, AKeyThatCannotGoNamesItsPath) {
  // A folder where a key file should be can't be unlinked, root or not.
  const struct {
    const char* key;
    bool history_gone;
  } cases[] = {{"history.key", true}, {"history/history.key", false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("history/a.jsonl", "{}\n");
    dir.write("receipts.jsonl", "{}\n");
    dir.write(std::string(c.key) + "/inside", "k");
    auto failed = forget_all(dir.path());
    ASSERT_FALSE(failed) << c.key;
    EXPECT_EQ(failed.error().text().rfind("deleting " + (dir.path() / c.key).string(), 0), 0u)
        << failed.error().text();
    EXPECT_EQ(fs::exists(dir.path() / "history"), !c.history_gone) << c.key;
  }
}

TEST(Forget, APathThatCannotBeLookedUpStopsItAsAFailure) {
  // code/ can't be searched: its mode where this process heeds modes, else a
  // link to itself (root passes over a folder's mode, never a loop).
  testing::TempDir dir;
  dir.write("history/a.jsonl", "{}\n");
  dir.write("receipts.jsonl", "{}\n");
  const fs::path code = dir.path() / "code";
  if (::geteuid() != 0) {
    dir.write("code/sessions/t.jsonl", "{}\n");
    ASSERT_EQ(::chmod(code.c_str(), 0), 0);
  } else {
    fs::create_symlink("code", code);
  }
  auto failed = forget_all(dir.path());
  if (::geteuid() != 0) ::chmod(code.c_str(), 0700);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("deleting " + (code / "sessions").string(), 0), 0u) << failed.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "history"));
  EXPECT_TRUE(fs::exists(dir.path() / "receipts.jsonl"));
}

}  // namespace
}  // namespace tovrin::app
