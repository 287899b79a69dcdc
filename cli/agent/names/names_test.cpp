// Task titles, names from records, given names and finding kept tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/turn/record.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(TaskTitle, FromTheFirstMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hey, can you please fix the login page?", "fix the login page"},
      {"What does this function return?", "what does this function return?"},
      {"- Add a retry to the uploader.", "add a retry to the uploader"},
      {"1. Update README", "update README"},
      {"1.5 times faster", "1.5 times faster"},
      {"Please", "please"},
      {"Fix it please", "fix it"},
      {"Refactor the parser so that it handles nested blocks and reports errors with line numbers",
       "refactor the parser"},
      {"Update the docs, then bump the version and publish the release", "update the docs"},
      {"Why? Because the build fails", "why?"},
      {std::string(70, 'p'), std::string(50, 'p')},
      {"```", "```"},
      {"", "a task"},
      {"  \n\t ", "a task"},
      {"\n\n  look at @src/main.rs#L10 now\nsecond line", "look at src/main.rs now"},
      {"\u2022 Make \u201cit\u201d work", "make it work"},
      {"I\u2019d like you to add tests", "add tests"},
      {"Fix the NASA API", "fix the NASA API"},
      {"NASA needs this", "NASA needs this"},
      {"\u0130stanbul trip", "i\u0307stanbul trip"},
      {"Could you tell me why?", "tell me why"},
  };
  for (const auto& [message, title] : cases) EXPECT_EQ(task_title_from_message(message), title) << message;
}

TEST(TaskTitle, WordsCleanedKeyedAndJoined) {
  EXPECT_EQ(title_word_clean("\"**bold**\","), "bold,");
  EXPECT_EQ(title_word_clean("@#x"), "");
  EXPECT_EQ(title_word_clean("``"), "");
  EXPECT_EQ(title_word_key("Don\u2019t!,"), "don't");
  EXPECT_TRUE(title_word_joins("Because"));
  EXPECT_FALSE(title_word_joins("the"));
}

Json rec(std::string kind, Json fields = Json::object()) {
  fields["record"] = std::move(kind);
  return fields;
}

TEST(TaskName, FromRecords) {
  EXPECT_EQ(task_name_from_records({}), "(no message)");
  EXPECT_EQ(task_name_from_records({rec("task", {{"name", "old"}}), rec("name", {{"name", " first "}}),
                                    rec("name", {{"name", "later"}}), rec("name", {{"name", "  "}})}),
            "later");
  EXPECT_EQ(task_name_from_records({rec("task", {{"name", "kept"}}), rec("message", {{"text", "Fix it"}})}), "kept");
  EXPECT_EQ(task_name_from_records({rec("task"), rec("mark", {{"text", "Fix the tests."}})}), "fix the tests");
  EXPECT_EQ(task_name_from_records({rec("task", {{"name", 5}}), rec("mark", {{"text", "m"}}),
                                    rec("message", {{"text", "Hello there"}})}),
            "there");
  EXPECT_EQ(task_name_from_records({rec("task"), rec("message", {{"text", 3}})}), "(no message)");
}

TEST(TaskName, GivenWords) {
  EXPECT_EQ(text_one_line("  \u201cadd   a retry\u201d "), "add a retry");
  EXPECT_EQ(text_one_line("\"'?!'\""), std::nullopt);
  EXPECT_EQ(text_one_line("\u0663"), "\u0663");  // a digit of another script counts
  const std::string eighty = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
  ASSERT_GT(eighty.size(), 61u);
  const auto cut = text_one_line(eighty);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "one two three four five six seven eight nine ten eleven");
  EXPECT_EQ(text_one_line(std::string(80, 'x')), std::string(60, 'x'));
}

TEST(UnicodeProps, BeyondTheCategories) {
  EXPECT_TRUE(unicode_alphabetic(0x0345));   // a combining mark that is Alphabetic
  EXPECT_TRUE(unicode_uppercase(0x2160));    // Roman numeral one
  EXPECT_TRUE(unicode_lowercase(0x00AA));    // feminine ordinal
  EXPECT_FALSE(unicode_alphabetic(U'1'));
  EXPECT_TRUE(unicode_numeric(U'\u00BD'));
  EXPECT_EQ(unicode_lower("\u00C9COLE \u03A3"), "\u00E9cole \u03C3");
}

KeptTask task(std::string id, std::string name) { return KeptTask{fs::path(id + ".jsonl"), id, std::move(name), 0, 0, 0}; }

TEST(TaskFind, ByIdNameOrWords) {
  const std::vector<KeptTask> tasks = {task("3-c", "fix the tests again"), task("2-b", "fix the tests"),
                                       task("1-a", "add a retry to the uploader"), task("12-d", "Tests of 3-c")};
  struct Case {
    std::string words;
    std::vector<std::size_t> found;
  };
  const std::vector<Case> cases = {
      {"fix the tests", {1}},        // equal beats holding
      {"TESTS", {0, 1, 3}},          // held as a piece, in list order
      {"retry uploader", {2}},       // every word held
      {" 3-c ", {0}},                // an exact id first
      {"\"\u201c ''", {}},            // only quotes
      {"\u201cFix the Tests\u201d", {1}},
      {"nothing like it", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(task_find_by_name(tasks, c.words).positions, c.found) << c.words;
  EXPECT_EQ(task_candidates_words(tasks[0]), "\u201cfix the tests again\u201d (3-c)");
}

std::string et_line(const Json& j) { return j.dump() + "\n"; }

TEST(TaskFind, TheSkimmedListIsWhatParsingEveryLineGives) {
  testing::TempDir dir;
  const fs::path project = dir.path() / "proj", records = dir.path() / "records";
  fs::create_directories(project);
  fs::create_directories(records);
  const std::string folder = fs::canonical(project).string();
  // Sealed lines here are the text reversed behind "~".
  LineSealing sealing;
  sealing.open = [](std::string_view line) -> std::optional<std::string> {
    if (!line.starts_with("~")) return std::string(line);
    std::string t(line.substr(1));
    std::reverse(t.begin(), t.end());
    if (!t.starts_with("{")) return std::nullopt;
    return t;
  };
  const auto sealed = [](const Json& j) {
    std::string t = j.dump();
    std::reverse(t.begin(), t.end());
    return "~" + t + "\n";
  };
  const Json task = {{"record", "task"}, {"folder", folder}, {"model", "stub-model"}, {"at_ms", 1700000000000ull}};
  const auto reply = [](std::uint64_t micros, std::string text) {
    return Json{{"record", "reply"}, {"text", std::move(text)}, {"cost", {{"micro_credits", micros}, {"place", "x"}}}};
  };
  const std::map<std::string, std::string> files = {
      // A plain task: its first message names it; texts with quotes, braces and
      // a cost-like object inside the message count for nothing.
      {"1700000000001-a.jsonl",
       et_line(task) +
           et_line({{"record", "message"}, {"text", "fix the \"uploader\" {now}"}}) +
           et_line({{"record", "msg"},
                    {"message", {{"content", "see {\"cost\":{\"micro_credits\":999}}"}, {"usage", {{"cost", {{"micro_credits", 7}}}}}}}}) +
           et_line(reply(120, "done \\\" ok }")) + et_line(reply(30, "more")) +
           et_line({{"record", "summary"}, {"cost", {{"micro_credits", 5}}}}) + "{\"record\":\"reply\", cut\n" +
           "not json at all\n\n"},
      // Sealed lines, an old helper reply and an old credit key, a later name.
      {"1700000000002-b.jsonl",
       sealed(task) + sealed({{"record", "message"}, {"text", "first words"}}) +
           sealed({{"record", "sprout_reply"}, {"cost", {{"micro_seeds", 40}}}}) + sealed(reply(2, "r")) +
           "~garbage\n" + et_line({{"record", "name"}, {"name", "Login page"}}) +
           et_line({{"record", "learn"}, {"cost", {{"micro_credits", 3}}}})},
      // Another folder's task, and a record without a task line.
      {"1700000000003-c.jsonl", et_line({{"record", "task"}, {"folder", "/elsewhere"}, {"model", "m"}}) + et_line(reply(1, "x"))},
      {"1700000000004-d.jsonl", et_line(reply(1, "x"))},
      {"1700000000005-e.jsonl", et_line(task) + "\r\n" + et_line({{"record", "mark"}, {"text", "marked here"}}) + "\r\n"},
      {"notes.txt", et_line(task)},
  };
  for (const auto& [name, text] : files) testing::write_file(records / name, text);

  // What every line parsed gives: the files whose first "task" line names the
  // folder, greatest path first.
  std::vector<KeptTask> parsed;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!it->first.ends_with(".jsonl")) continue;
    const std::vector<Json> lines = read_file_lines(records / it->first, &sealing).value();
    auto first = std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l.value("record", "") == "task"; });
    if (first == lines.end() || first->value("folder", "") != folder) continue;
    KeptTask t{records / it->first, fs::path(it->first).stem().string(), task_name_from_records(lines),
               first->value("at_ms", std::uint64_t{0}), 0, attempts_sum_side_costs(lines)};
    t.replies = static_cast<std::uint64_t>(
        std::count_if(lines.begin(), lines.end(), [](const Json& l) { return l.value("record", "") == "reply"; }));
    parsed.push_back(std::move(t));
  }
  const std::vector<KeptTask> skimmed = folder_entries_sorted(records, project, &sealing);
  ASSERT_EQ(parsed.size(), 3u);
  ASSERT_EQ(skimmed.size(), parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(parsed[i].id);
    EXPECT_EQ(skimmed[i].path, parsed[i].path);
    EXPECT_EQ(skimmed[i].id, parsed[i].id);
    EXPECT_EQ(skimmed[i].name, parsed[i].name);
    EXPECT_EQ(skimmed[i].started_ms, parsed[i].started_ms);
    EXPECT_EQ(skimmed[i].replies, parsed[i].replies);
    EXPECT_EQ(skimmed[i].spent_micro_credits, parsed[i].spent_micro_credits);
  }
  // Newest first, with what each record says.
  EXPECT_EQ(skimmed[0].id, "1700000000005-e");
  EXPECT_EQ(skimmed[1].name, "Login page");
  EXPECT_EQ(skimmed[1].replies, 1u);
  EXPECT_EQ(skimmed[1].spent_micro_credits, 45u);
  EXPECT_EQ(skimmed[2].replies, 2u);
  EXPECT_EQ(skimmed[2].spent_micro_credits, 155u);
  // Without the key the sealed task is not this folder's (its task line can't be read).
  EXPECT_EQ(folder_entries_sorted(records, project, nullptr).size(), 2u);
  EXPECT_TRUE(folder_entries_sorted(dir.path() / "missing", project, &sealing).empty());
  // One file read alone gives the same task, and none for another folder's.
  const std::optional<KeptTask> alone = kept_task_read(records / "1700000000002-b.jsonl", folder, &sealing);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->spent_micro_credits, 45u);
  EXPECT_FALSE(kept_task_read(records / "1700000000003-c.jsonl", folder, &sealing));
}

struct Sessions {
  testing::TempDir dir;
  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path project() const { return dir.path() / "proj"; }
  Sessions() { fs::create_directories(project()); }
  void add(const std::string& id, const std::string& folder, const std::string& message) const {
    dir.write("sessions/" + id + ".jsonl",
              Json(rec("task", {{"folder", folder}, {"at_ms", 5}})).dump() + "\n" +
                  Json(rec("message", {{"text", message}})).dump() + "\n" +
                  Json(rec("reply", {{"cost", {{"micro_credits", 7}}}, {"step", 1}})).dump() + "\n");
  }
};

TEST(TaskFind, AFolderKeptTasksNewestFirst) {
  Sessions s;
  const std::string here = fs::canonical(s.project()).string();
  s.add("100-aaaaaaaa", here, "Fix the tests");
  s.add("300-cccccccc", here, "Fix the tests again");
  s.add("200-bbbbbbbb", "/elsewhere", "Other folder");
  s.dir.write("sessions/400-dddddddd.jsonl",
              Json(rec("task", {{"folder", "/elsewhere"}})).dump() + "\n" + Json(rec("task", {{"folder", here}})).dump() + "\n");
  s.dir.write("sessions/500-eeeeeeee.json", Json(rec("task", {{"folder", here}})).dump() + "\n");
  const auto kept = folder_entries_sorted(s.sessions(), s.project(), nullptr);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "300-cccccccc");
  EXPECT_EQ(kept[0].name, "fix the tests again");
  EXPECT_EQ(kept[0].started_ms, 5u);
  EXPECT_EQ(kept[0].replies, 1u);
  EXPECT_EQ(kept[0].spent_micro_credits, 7u);
  // Reached through a link, the folder is still this project.
  fs::create_directory_symlink(s.project(), s.dir.path() / "link");
  EXPECT_EQ(folder_entries_sorted(s.sessions(), s.dir.path() / "link", nullptr).size(), 2u);

  auto latest = session_resolve_resume(s.sessions(), s.project(), "latest", nullptr);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->filename(), "300-cccccccc.jsonl");
  auto by_id = session_resolve_resume(s.sessions(), s.project(), "200-bbbbbbbb", nullptr);
  ASSERT_TRUE(by_id && *by_id);  // an id names its file, whatever its folder
  EXPECT_EQ((*by_id)->filename(), "200-bbbbbbbb.jsonl");
  auto several = session_resolve_resume(s.sessions(), s.project(), "tests", nullptr);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().text(),
            "\u201ctests\u201d fits 2 tasks in this folder: \u201cfix the tests again\u201d (300-cccccccc), \u201cfix "
            "the tests\u201d (100-aaaaaaaa); say more of its name, or give its id");
  EXPECT_EQ(session_resolve_resume(std::nullopt, s.project(), "x", nullptr).error().text(), "no sessions are kept");
  auto nothing = session_resolve_resume(s.sessions(), s.project(), std::nullopt, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // A value with a path separator is a name, even when a file of that name exists outside.
  s.dir.write("outside.jsonl", Json(rec("task", {{"folder", here}})).dump() + "\n");
  EXPECT_FALSE(session_resolve_resume(s.sessions(), s.project(), "../outside", nullptr));
  EXPECT_EQ(session_resolve_resume(s.sessions(), s.dir.path() / "nowhere", "latest", nullptr).error().text(),
            "no earlier task in this folder");
}

TEST(TaskFind, AnEarlierTaskFirstMessage) {
  testing::TempDir dir;
  const std::string here = "/work/here";
  auto line = [](const Json& j) { return j.dump() + "\n"; };
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> message;   // none: nothing found
  } cases[] = {
      {"first message of this folder's task",
       line(rec("task", {{"folder", here}})) + line(rec("message", {{"text", "fix the build"}})) +
           line(rec("message", {{"text", "and the tests"}})),
       std::string("fix the build")},
      {"a task without a message", line(rec("task", {{"folder", here}})), std::string("(no message)")},
      {"the first task names another folder",
       line(rec("task", {{"folder", "/elsewhere"}})) + line(rec("task", {{"folder", here}})) +
           line(rec("message", {{"text", "x"}})),
       std::nullopt},
      {"no task record", line(rec("message", {{"text", "x"}})), std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir.path() / (std::to_string(++n) + ".jsonl");
    if (c.contents) dir.write(file.filename().string(), *c.contents);
    const std::optional<FolderSession> got = earlier_task_first_message(file, here, nullptr);
    ASSERT_EQ(got.has_value(), c.message.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->path, file) << c.name;
    EXPECT_EQ(got->message, *c.message) << c.name;
  }
}

}  // namespace
}  // namespace tovrin::agent
