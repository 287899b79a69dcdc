// The woods: a task's record lines read, git facts of a checkout, the
// snapshot of several project folders, the marks, and the chips' words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "cli/app/code/task_entry.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/app/woods/woods_window.hpp"
#include "cli/tui/watch/watch_home.hpp"
#include "base/runtime.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::app::woods {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json call(std::string id, std::string name, Json args) {
  return {{"record", "tool_call"}, {"id", std::move(id)}, {"tool", std::move(name)}, {"arguments", std::move(args)}};
}
Json result(std::string id, bool ok) { return {{"record", "tool_result"}, {"id", std::move(id)}, {"ok", ok}}; }

TEST(WoodsRecords, ActivityLinesSayWhatTheTaskDoesNow) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string name;
    Json args;
    std::string line;
  } cases[] = {
      {"", Json::object(), "working"},
      {"run", {{"command", "make test"}}, "running make test"},
      {"run", {{"command", hundred}}, "running " + std::string(59, 'x') + "\u2026"},
      {"run", {{"command", 3}}, "running a command"},
      {"read", {{"path", "src/a.c"}}, "reading src/a.c"},
      {"read", {{"path", ""}}, "using read"},
      {"edit", {{"path", "b.txt"}}, "changing b.txt"},
      {"write", Json::object(), "using write"},
      {"fetch", Json::object(), "reading a web page"},
      {"search", Json::object(), "searching the project"},
      {"apply_patch", Json::object(), "changing files"},
      {"mcp", Json::object(), "using mcp"},
  };
  for (const Case& c : cases) EXPECT_EQ(activity_line_of_tool_call(c.name, c.args), c.line) << c.name;
}

TEST(WoodsRecords, CuttingCountsCharactersNotBytes) {
  std::string exact;
  for (int i = 0; i < 120; ++i) exact += "\u00e9";
  EXPECT_EQ(text_cut_with_ellipsis(exact, 120), exact);
  const std::string cut = text_cut_with_ellipsis(exact + "z", 120);
  EXPECT_EQ(cut, exact.substr(0, 119 * 2) + "\u2026");
}

TEST(WoodsRecords, ChangedFilesComeFromCallsWhoseResultsCameBackOk) {
  const std::string patch =
      "*** Begin Patch\r\n*** Add File: a\n*** Update File: b\n*** Move to: c\n*** Update File: b\n*** End Patch\n";
  const std::vector<Json> lines = {
      call("1", "apply_patch", {{"input", patch}}), result("1", true),
      call("2", "edit", {{"path", "x"}}),           result("2", true),
      call("3", "write", {{"path", "y"}}),          result("3", true),
      call("4", "edit", {{"path", "x"}}),           result("4", true),
      call("5", "write", {{"path", "failed"}}),     result("5", false),
      call("6", "write", {{"path", "no-answer"}}),  call("7", "read", {{"path", "z"}}),
      {{"record", "helper_tool_call"}, {"id", "8"}, {"name", "write"}, {"arguments", {{"path", "h"}}}},
      {{"record", "helper_tool_result"}, {"id", "8"}, {"ok", true}},
      result("7", true),
  };
  EXPECT_EQ(changed_files_from_records(lines), (std::vector<std::string>{"a", "b", "c", "y", "x", "h"}));
}

TEST(WoodsRecords, ASummaryNeedsATaskLineAndAFolder) {
  const std::vector<Json> no_task = {{{"record", "message"}, {"text", "hi"}, {"at_ms", 5}}};
  EXPECT_FALSE(task_summary_from_records("a", no_task, std::nullopt));
  const std::vector<Json> no_folder = {{{"record", "task"}, {"at_ms", 5}}};
  EXPECT_FALSE(task_summary_from_records("a", no_folder, std::nullopt));
  auto given = task_summary_from_records("a", no_folder, fs::path("/w/given"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->folder, fs::path("/w/given"));

  const std::vector<Json> lines = {
      {{"record", "task"}, {"folder", "/w/shop"}, {"model", "m1"}, {"place", "this computer"}, {"at_ms", 1000}},
      {{"record", "message"}, {"text", "Make the shop page"}, {"at_ms", 1001}},
      {{"record", "reply"}, {"step", 1}, {"text", "Done it."}, {"cost", {{"micro_usd", 250}}}, {"at_ms", 4000}},
      {{"record", "helper_reply"}, {"cost", {{"micro_usd", 2.5}}}, {"at_ms", 3000}},
      {{"record", "reply"}, {"step", 2}, {"cost", {{"micro_usd", -4}}}, {"at_ms", 3500}},
      {{"record", "task_done"}, {"outcome", "done"}, {"at_ms", 3900}},
  };
  auto s = task_summary_from_records("sess-1", lines, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "sess-1");
  EXPECT_EQ(s->folder, fs::path("/w/shop"));
  EXPECT_EQ(s->micro_usd, 250u);
  EXPECT_EQ(s->started_ms, 1000u);
  EXPECT_EQ(s->last_ms, 4000u);
  EXPECT_EQ(s->model, "m1");
  EXPECT_EQ(s->place, "this computer");
  // The record lines' reading comes over whole.
  EXPECT_EQ(s->state.state, code::TaskState::done);
  EXPECT_EQ(s->state.last_step, 2u);
  EXPECT_TRUE(s->state.finished);
  EXPECT_EQ(s->state.outcome, "done");
  EXPECT_FALSE(s->title.empty());
}

TEST(WoodsProjects, TheStateWordsAreTheFiveOfATask) {
  EXPECT_EQ(*code::task_state_from_word("needs_you"), code::TaskState::needs_you);
  auto paused = code::task_state_from_word("paused");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(),
            "unknown variant `paused`, expected one of `starting`, `working`, `needs_you`, `done`, `went_wrong`");
}

TEST(WoodsProjects, ThePageIsTheLastChangedWebFile) {
  EXPECT_EQ(task_page_file({"index.html", "notes.md", "Docs/Guide.HTM"}), "Docs/Guide.HTM");
  EXPECT_EQ(task_page_file({"index.html", "notes.md", ""}), "index.html");
  EXPECT_FALSE(task_page_file({"notes.md"}));
}

TEST(WoodsProjects, SpentSaysDollarsCreditsOrFree) {
  TaskSummary s;
  s.id = "a";
  s.folder = "/w/x";
  struct Case {
    std::string place;
    std::uint64_t usd, credits;
    Json spent;
  } cases[] = {
      {"grove friends", 0, 0, {{"free", true}}},
      {"this computer", 0, 0, {{"free", true}}},
      {"Dozovo", 0, 0, {{"micro_credits", 0}}},
      {"Dozovo", 0, 70, {{"micro_credits", 70}}},
      {"provider openai", 1200, 70, {{"micro_usd", 1200}}},
  };
  for (const Case& c : cases) {
    s.place = c.place;
    s.micro_usd = c.usd;
    s.state.side_cost_micro_credits = c.credits;
    EXPECT_EQ(woods_last_task_json(s, "done")["spent"], c.spent) << c.place;
  }
  s.place = "";
  EXPECT_EQ(woods_last_task_json(s, "done")["place"], "");
}

TEST(WoodsProjects, TheLastTasksWordFollowsTheWatchedSessionThenBackgroundTasks) {
  testing::TempDir t;
  auto s = std::make_shared<TaskSummary>();
  s->id = "sess";
  s->folder = t.path();
  s->state.state = code::TaskState::done;
  WoodsProject p{"key", 1, s};
  code::Entry bg;
  bg.id = "bg";
  bg.session = "sess";
  bg.stage = code::TaskState::working;
  EXPECT_EQ(woods_project_json(p, nullptr, "key", true, false, {})["last"]["state"], "working");
  EXPECT_EQ(woods_project_json(p, nullptr, "key", false, true, {})["last"]["state"], "needs_you");
  EXPECT_EQ(woods_project_json(p, nullptr, "other", true, true, {})["last"]["state"], "done");
  EXPECT_EQ(woods_project_json(p, nullptr, "other", false, false, {bg})["last"]["state"], "working");
  const Json here = woods_project_json(p, nullptr, "key", false, false, {});
  EXPECT_EQ(here["this"], true);
  EXPECT_EQ(here["missing"], false);
  s->folder = t.path() / "gone";
  const Json gone = woods_project_json(p, nullptr, "key", false, false, {});
  EXPECT_EQ(gone["missing"], true);
  EXPECT_EQ(gone["folder"], "gone");
}

TEST(WoodsProjects, TheReadingsOwnStateGivesOneOfFourWords) {
  auto s = std::make_shared<TaskSummary>();
  s->id = "sess";
  WoodsProject p{"key", 1, s};
  const std::pair<code::TaskState, std::string_view> cases[] = {{code::TaskState::starting, "working"},
                                                               {code::TaskState::working, "working"},
                                                               {code::TaskState::needs_you, "needs_you"},
                                                               {code::TaskState::done, "done"},
                                                               {code::TaskState::went_wrong, "went_wrong"}};
  for (const auto& [state, word] : cases) {
    s->state.state = state;
    EXPECT_EQ(woods_project_json(p, nullptr, "other", false, false, {})["last"]["state"], word) << word;
  }
}

TEST(WoodsGit, FactsOfACheckout) {
  testing::TempDir t;
  fs::create_directories(t.path() / "plain");
  EXPECT_TRUE(woods_git_facts(t.path() / "plain").is_null());

  const fs::path repo = t.path() / "repo";
  testing::git_init(repo);
  EXPECT_EQ(woods_git_facts(repo), (Json{{"branch", "main"}, {"changed", 0}, {"committed", false}}));
  t.write("repo/a.txt", "a\n");
  testing::git_commit_all(repo, "first");
  EXPECT_EQ(woods_git_facts(repo), (Json{{"branch", "main"}, {"changed", 0}, {"committed", true}}));
  t.write("repo/a.txt", "changed\n");
  t.write("repo/new.txt", "new\n");
  EXPECT_EQ(woods_git_facts(repo)["changed"], 2);
  testing::git_in(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(woods_git_facts(repo)["branch"], "HEAD");
}

TEST(WoodsGit, TheRepositorysHooksAndMonitorNeverRun) {
  testing::TempDir t;
  const fs::path repo = t.path() / "repo";
  testing::git_init(repo);
  const fs::path ran = t.path() / "ran";
  const fs::path hook = t.path() / "monitor.sh";
  testing::write_file(hook, "#!/bin/sh\ntouch " + ran.string() + "\n");
  ::chmod(hook.c_str(), 0755);
  testing::git_in(repo, {"config", "core.fsmonitor", hook.string()});
  EXPECT_FALSE(woods_git_facts(repo).is_null());
  EXPECT_FALSE(fs::exists(ran));
}

TEST(WoodsGit, GitRunsWithoutPromptsOrOptionalLocks) {
  testing::TempDir t;
  const fs::path repo = t.path() / "repo";
  testing::git_init(repo);
  // A git in front of the real one that notes the two settings it was given.
  const fs::path bin = t.path() / "bin", seen = t.path() / "seen";
  fs::create_directories(bin);
  testing::write_file(bin / "git", "#!/bin/sh\necho \"$GIT_TERMINAL_PROMPT,$GIT_OPTIONAL_LOCKS\" >> " + seen.string() +
                                       "\nexec /usr/bin/git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const Json facts = woods_git_facts(repo);
  setenv("PATH", path.c_str(), 1);
  unsetenv("GIT_TERMINAL_PROMPT");
  EXPECT_FALSE(facts.is_null());
  std::ifstream in(seen);
  std::string line;
  std::size_t runs = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "0,0");
    ++runs;
  }
  EXPECT_GE(runs, 2u);
}

// A home of its own: sessions with record files, tasks with their records.
class Woods : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", t_.path().c_str(), 1);
    state_.sessions = t_.path() / "code" / "sessions";
    fs::create_directories(state_.sessions);
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(t_.path() / name);
    return t_.path() / name;
  }
  // A finished task of `folder` whose last line is at `last_ms`, its file modified at `mtime_s`.
  void session(const std::string& id, const fs::path& in, std::uint64_t last_ms, std::int64_t mtime_s,
               const std::string& words = "Done.") {
    const fs::path file = state_.sessions / (id + ".jsonl");
    std::ofstream out(file);
    out << Json{{"record", "task"}, {"folder", in.string()}, {"at_ms", last_ms - 10}, {"model", "m1"}}.dump() << "\n";
    out << Json{{"record", "message"}, {"text", "task " + id}, {"at_ms", last_ms - 9}}.dump() << "\n";
    out << Json{{"record", "reply"}, {"step", 1}, {"text", words}, {"at_ms", last_ms - 1}}.dump() << "\n";
    out << Json{{"record", "task_done"}, {"outcome", "done"}, {"at_ms", last_ms}}.dump() << "\n";
    out.close();
    fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(mtime_s)));
  }
  testing::TempDir t_;
  WoodsState state_;
  std::optional<std::string> saved_;
};

TEST_F(Woods, ProjectsAreGroupedByFolderNewestFirstWithTheirLastTask) {
  const fs::path shop = folder("shop"), blog = folder("blog");
  session("s1", shop, 1'000'000, 1'000);
  session("s2", shop, 3'000'000, 900);  // older file, later last line
  session("b1", blog, 2'000'000, 2'000);
  session("b2", t_.path() / "blog" / "." , 1'500'000, 1'500);  // the same folder by another path
  state_.this_folder = shop;
  const Json snap = woods_snapshot_build(state_, 5'000'000);
  EXPECT_EQ(snap["at"], 5'000'000);
  ASSERT_EQ(snap["woods"].size(), 2u) << snap.dump(2);
  EXPECT_EQ(snap["woods"][0]["folder"], "shop");
  EXPECT_EQ(snap["woods"][0]["tasks"], 2);
  EXPECT_EQ(snap["woods"][0]["this"], true);
  EXPECT_EQ(snap["woods"][0]["last"]["id"], "s2");
  EXPECT_EQ(snap["woods"][0]["last"]["state"], "done");
  EXPECT_EQ(snap["woods"][0]["path"], "~/shop");
  EXPECT_TRUE(snap["woods"][0]["git"].is_null());
  EXPECT_EQ(snap["woods"][1]["folder"], "blog");
  EXPECT_EQ(snap["woods"][1]["tasks"], 2);
  EXPECT_EQ(snap["woods"][1]["this"], false);
  EXPECT_EQ(snap["needs_you"], Json::array());
  EXPECT_EQ(snap["running"], Json::array());
}

TEST_F(Woods, OnlyTheFourHundredNewestRecordFilesCount) {
  const fs::path a = folder("a"), old = folder("old");
  for (int i = 0; i < 400; ++i) session("a" + std::to_string(i), a, 2'000'000 + i, 10'000 + i);
  session("oldest", old, 9'000'000, 5);
  const Json snap = woods_snapshot_build(state_, 10'000'000);
  ASSERT_EQ(snap["woods"].size(), 1u);
  EXPECT_EQ(snap["woods"][0]["folder"], "a");
  EXPECT_EQ(snap["woods"][0]["tasks"], 400);
}

TEST_F(Woods, ThisFolderWithoutATaskIsAStubAtTheFront) {
  const fs::path shop = folder("shop"), here = folder("here");
  session("s1", shop, 1'000'000, 1'000);
  state_.this_folder = here;
  Json snap = woods_snapshot_build(state_, 2'000'000);
  ASSERT_EQ(snap["woods"].size(), 2u);
  EXPECT_EQ(snap["woods"][0],
            (Json{{"folder", "here"}, {"git", nullptr}, {"last", nullptr}, {"missing", false}, {"path", "~/here"},
                  {"tasks", 0}, {"this", true}}));
  state_.this_folder = t_.path() / "not-there";
  snap = woods_snapshot_build(state_, 2'000'000);
  ASSERT_EQ(snap["woods"].size(), 1u);
  EXPECT_EQ(snap["woods"][0]["folder"], "shop");
}

TEST_F(Woods, AChangedRecordFileIsReadAgainAndAnUnchangedOneIsNot) {
  const fs::path shop = folder("shop");
  session("s1", shop, 1'000'000, 1'000, "First words.");
  EXPECT_EQ(woods_snapshot_build(state_, 1)["woods"][0]["last"]["words"], "First words.");
  // Same size and time: the cached summary stands even though the bytes differ.
  const fs::path file = state_.sessions / "s1.jsonl";
  std::string text = testing::read_file(file);
  text.replace(text.find("First"), 5, "Fifth");
  testing::write_file(file, text);
  fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1'000)));
  EXPECT_EQ(woods_snapshot_build(state_, 1)["woods"][0]["last"]["words"], "First words.");
  fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1'001)));
  EXPECT_EQ(woods_snapshot_build(state_, 1)["woods"][0]["last"]["words"], "Fifth words.");
}

TEST_F(Woods, WhatNeedsThePersonAndWhatRuns) {
  const fs::path shop = folder("shop");
  const fs::path tasks = state_.sessions.parent_path() / "tasks";
  fs::create_directories(tasks);
  code::Entry asks;
  asks.id = "t1";
  asks.name = "tidy up";
  asks.project = shop.string();
  asks.stage = code::TaskState::needs_you;
  asks.created_ms = 100;
  asks.ended_ms = 300;
  asks.last = "its last words";
  ASSERT_TRUE(code::task_record_write(tasks, asks));
  state_.this_folder = shop;
  {
    std::lock_guard lock(state_.now_lock);
    state_.now.busy = true;
    state_.now.doing = "thinking";
    state_.now.since_ms = 77;
    state_.now.question = "May I run make?";
  }
  const Json snap = woods_snapshot_build(state_, 1000);
  ASSERT_EQ(snap["needs_you"].size(), 2u) << snap.dump(2);
  EXPECT_EQ(snap["needs_you"][0],
            (Json{{"at", 300}, {"folder", "shop"}, {"id", "t1"}, {"kind", "question"}, {"path", "~/shop"},
                  {"task", "tidy up"}, {"words", "its last words"}}));
  EXPECT_EQ(snap["needs_you"][1],
            (Json{{"at", 1000}, {"folder", "shop"}, {"kind", "card"}, {"path", "~/shop"}, {"task", nullptr},
                  {"words", "May I run make?"}}));
  ASSERT_EQ(snap["running"].size(), 1u);
  EXPECT_EQ(snap["running"][0], (Json{{"background", false}, {"doing", "thinking"}, {"folder", "shop"}, {"path", "~/shop"},
                                      {"since", 77}, {"task", nullptr}}));
}

TEST_F(Woods, MarksAndFoldersTheWindowNames) {
  EXPECT_FALSE(woods_mark_is_set(state_, "toured"));
  ASSERT_TRUE(woods_mark_set(state_, "toured"));
  EXPECT_TRUE(woods_mark_is_set(state_, "toured"));
  EXPECT_TRUE(testing::read_file(t_.path() / "code" / "window-tour").starts_with("toured at "));
  auto refused = woods_mark_set(state_, "welcome");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "there's no mark called welcome");
  EXPECT_FALSE(woods_mark_is_set(state_, "welcome"));
  ASSERT_TRUE(woods_mark_set(state_, "greeted"));
  EXPECT_TRUE(woods_mark_is_set(state_, "greeted"));
  // A mark that can't be written says why, the system's words and all.
  fs::remove(t_.path() / "code" / "window-greeted");
  fs::create_directories(t_.path() / "code" / "window-greeted" / "in-the-way");
  auto unkept = woods_mark_set(state_, "greeted");
  ASSERT_FALSE(unkept);
  EXPECT_EQ(unkept.error().message(), "the mark wasn't kept: writing " +
                                          (t_.path() / "code" / "window-greeted").string() + ": " +
                                          std::strerror(EISDIR));
  fs::remove_all(t_.path() / "code" / "window-greeted");

  const fs::path one = folder("one/site"), two = folder("two/site"), shop = folder("shop");
  session("a", one, 1'000'000, 100);
  session("b", two, 2'000'000, 200);
  session("c", shop, 3'000'000, 300);
  EXPECT_EQ(woods_folder_resolve(state_, "  shop "), shop);
  EXPECT_FALSE(woods_folder_resolve(state_, "site"));
  EXPECT_EQ(woods_folder_resolve(state_, "~/two/site"), two);
  EXPECT_FALSE(woods_folder_resolve(state_, ""));
}

// ---- the chips ----

Json project(std::string folder, Json last) {
  return {{"folder", std::move(folder)}, {"path", "~/x"}, {"last", std::move(last)}, {"tasks", 1}, {"git", nullptr}};
}

TEST(WoodsWords, ChipWordsAreReadLooselyButWholly) {
  struct Case {
    std::string words;
    std::optional<AssistantChip> chip;
  } cases[] = {
      {"Working??", AssistantChip::working},
      {"What needs me?", AssistantChip::needs},
      {"  show me around! ", AssistantChip::tour},
      {"what-changed   TODAY", AssistantChip::today},
      {"tour please", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(assistant_chip_from_words(c.words), c.chip) << c.words;
  // Each mark is one space of its own; letters and digits of any script stay.
  EXPECT_EQ(chip_words_normalise("caf\u00e9, \u0663-day"), "caf\u00e9  \u0663 day");
}

TEST(WoodsWords, StatePhrases) {
  EXPECT_EQ(woods_state_words("went_wrong", "budget"), "stopped at its budget");
  EXPECT_EQ(woods_state_words("working", ""), "working");
  EXPECT_EQ(woods_state_words("needs_you", ""), "needs you");
  EXPECT_EQ(woods_outcome_phrase("went_wrong", "needs_yes"), "stopped: it needed your yes,");
  EXPECT_EQ(woods_outcome_phrase("went_wrong", "odd"), "stopped by an error,");
  EXPECT_EQ(woods_outcome_phrase("went_wrong", ""), "stopped");
}

TEST(WoodsWords, TheWorkingChipListsEightProjects) {
  set_fixed_utc_offset_minutes(0);
  Json snap = {{"woods", Json::array({project("here", nullptr)})}, {"needs_you", Json::array()}, {"running", Json::array()}};
  EXPECT_TRUE(woods_summary_text(AssistantChip::working, snap, 0).starts_with("Nothing yet: "));
  snap["woods"] = Json::array();
  const std::uint64_t now = 1'700'000'000'000;
  for (int i = 0; i < 10; ++i)
    snap["woods"].push_back(project("p" + std::to_string(i), {{"name", "job"}, {"state", "done"}, {"at", now - 60'000},
                                                             {"files_changed", i}}));
  snap["woods"][1]["last"].erase("at");
  const std::string text = woods_summary_text(AssistantChip::working, snap, now);
  EXPECT_NE(text.find("Here's what we've been working on:\n\n- **p0** \u00b7 job \u00b7 done 22:12\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("- **p1** \u00b7 job \u00b7 done  \u00b7 1 file changed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- **p2** \u00b7 job \u00b7 done 22:12 \u00b7 2 files changed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("p8"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nAnd 2 more.")) << text;
  set_fixed_utc_offset_minutes(std::nullopt);
}

TEST(WoodsWords, TheNeedsAndTodayChips) {
  set_fixed_utc_offset_minutes(0);
  const std::uint64_t now = 1'700'000'000'000;
  Json snap = {{"woods", Json::array()}, {"needs_you", Json::array()}, {"running", Json::array({Json::object()})}};
  EXPECT_EQ(woods_summary_text(AssistantChip::needs, snap, now), "Nothing needs you right now; 1 task is at work.");
  snap["needs_you"].push_back({{"folder", "shop"}, {"task", nullptr}, {"words", "May I?"}});
  EXPECT_EQ(woods_summary_text(AssistantChip::needs, snap, now), "These need you:\n\n- **shop** \u00b7 this task: May I?\n");
  snap["woods"].push_back(project("shop", {{"name", "pages"}, {"at", now - 1000},
                                           {"files", {"a", "b", "c", "d", "e", "f"}}}));
  snap["woods"].push_back(project("old", {{"name", "x"}, {"at", now - 365LL * 86'400'000}}));
  EXPECT_EQ(woods_summary_text(AssistantChip::today, snap, now), "Today:\n\n- **shop** \u00b7 pages \u00b7 a, b, c, d\n");
  EXPECT_EQ(woods_summary_text(AssistantChip::tour, snap, now).size(), 546u);
  set_fixed_utc_offset_minutes(std::nullopt);
}

TEST(WoodsWords, TheModelsViewOfAFolder) {
  const Json p = {{"folder", "shop"},
                  {"path", "~/shop"},
                  {"tasks", 3},
                  {"git", {{"branch", "main"}, {"changed", 2}, {"committed", true}}},
                  {"last", {{"name", std::string(130, 'n')}, {"state", "went_wrong"}, {"outcome", "limit"},
                            {"files", {"1", "2", "3", "4", "5", "6", "7"}}, {"at", 9}, {"words", "w"}}}};
  const Json view = woods_folder_view(p);
  EXPECT_EQ(view["branch"], "main");
  EXPECT_EQ(view["uncommitted"], 2);
  EXPECT_EQ(view["files"].size(), 6u);
  EXPECT_EQ(view["state"], "stopped at a limit");
  EXPECT_EQ(view["last_task"], std::string(119, 'n') + "\u2026");
  EXPECT_TRUE(view["model"].is_null());
  const Json empty = woods_folder_view({{"folder", "here"}, {"last", nullptr}, {"git", nullptr}});
  EXPECT_EQ(empty["state"], "no task here yet");
  EXPECT_TRUE(empty["branch"].is_null());
}

}  // namespace
}  // namespace tovrin::app::woods

namespace tovrin::app::woods {
namespace {

// ---- the assistant ----

TEST(WoodsAssistant, WholeWordsOnly) {
  EXPECT_TRUE(contains_word("rm the old logs", "rm"));
  EXPECT_FALSE(contains_word("form a plan", "rm"));
  EXPECT_FALSE(contains_word("i removed it", "remove"));
  EXPECT_TRUE(contains_word("formerly, remove it", "remove"));
  EXPECT_TRUE(contains_word("start it in this folder.", "this folder"));
  EXPECT_FALSE(contains_word("anything", " "));
  EXPECT_FALSE(contains_word("caf\u00e9s", "caf"));
}

TEST(WoodsAssistant, TheReplysLastLineMayBeAnAction) {
  struct Case {
    std::string reply, words;
    bool action;
  } cases[] = {
      {"Starting it.\n{\"action\":\"stop\",\"task\":\"x\"}\n", "Starting it.", true},
      {"Here:\n```json\n{\"action\":\"stop\",\"task\":\"x\"}\n```", "Here:", true},
      {"Just words.\n{\"note\":1}", "Just words.", false},
      {"Use {braces} with care.", "Use {braces} with care.", false},
      {"no braces at all  ", "no braces at all  ", false},
  };
  for (const Case& c : cases) {
    const ReplySplit split = assistant_reply_split(c.reply);
    EXPECT_EQ(split.words, c.words) << c.reply;
    EXPECT_EQ(split.action.has_value(), c.action) << c.reply;
  }
}

Json woods_for_cards() {
  return {{"woods",
           {{{"folder", "alpha"}, {"path", "~/alpha"}, {"this", true}, {"last", {{"name", "Build-Docs"}, {"id", "a1"}}}},
            {{"folder", "beta"}, {"path", "~/beta"}, {"this", false}, {"last", {{"name", "tests"}, {"id", "b1"}}}},
            {{"folder", "delta"}, {"path", "~/delta"}, {"last", nullptr}},
            {{"folder", "delta"}, {"path", "~/other/delta"}, {"this", true}, {"last", nullptr}}}},
          {"running", {{{"task", "night job"}, {"folder", "gamma"}, {"path", "~/gamma"}, {"id", "g1"}}}},
          {"needs_you", {{{"task", "\u039f\u0394\u039f\u03a3"}, {"folder", "epsilon"}, {"path", "~/epsilon"}, {"id", "e1"}}}}};
}

TEST(WoodsAssistant, ACardStandsOnlyForWhatTheRecordsHoldAndTheQuestionNames) {
  const Json snap = woods_for_cards();
  struct Case {
    Json action;
    std::string question;
    Json card;  // null: no card
  } cases[] = {
      {{{"action", "stop"}, {"task", "tests"}}, "stop build-docs in alpha", nullptr},
      {{{"action", "stop"}, {"task", "build-docs"}}, "stop build-docs in alpha",
       {{"action", "stop"}, {"folder", "alpha"}, {"id", "a1"}, {"path", "~/alpha"}, {"task", "Build-Docs"}}},
      {{{"action", "start"}, {"folder", "Alpha"}, {"task", "add docs"}}, "start docs in alpha", nullptr},
      {{{"action", "start"}, {"folder", "alpha"}, {"task", "add docs"}}, "add docs here",
       {{"action", "start"}, {"folder", "alpha"}, {"path", "~/alpha"}, {"task_words", "add docs"}}},
      {{{"action", "stop"}, {"task", "night job"}}, "stop it here", nullptr},
      {{{"action", "start"}, {"folder", "beta"}, {"task", "delete the old logs"}}, "in beta, clean up",
       {{"action", "start"}, {"caution", "it asks to delete or overwrite: read the card before you say yes"},
        {"folder", "beta"}, {"path", "~/beta"}, {"task_words", "delete the old logs"}}},
      {{{"action", "send"}, {"task", "tests"}, {"text", "remove the flaky test"}}, "tell tests in beta",
       {{"action", "send"}, {"caution", "it asks to delete or overwrite: read the card before you say yes"},
        {"folder", "beta"}, {"id", "b1"}, {"path", "~/beta"}, {"task", "tests"}, {"text", "remove the flaky test"}}},
      {{{"action", "open"}, {"what", "changes"}, {"task", "tests"}}, "open tests", nullptr},
      {{{"action", "open"}, {"what", "change"}, {"task", "tests"}}, "what happened?",
       {{"action", "open"}, {"folder", "beta"}, {"id", "b1"}, {"path", "~/beta"}, {"task", "tests"}, {"what", "change"}}},
      {{{"action", "start"}, {"folder", "beta"}, {"task", std::string(2001, 'x')}}, "in beta", nullptr},
      {{{"action", "start"}, {"folder", "beta"}, {"task", "   "}}, "in beta", nullptr},
      {{{"action", "launch"}, {"folder", "beta"}}, "in beta", nullptr},
      // A folder the snapshot holds twice is the first one; one without the
      // mark of this window is not here.
      {{{"action", "start"}, {"folder", "delta"}, {"task", "tidy"}}, "tidy delta",
       {{"action", "start"}, {"folder", "delta"}, {"path", "~/delta"}, {"task_words", "tidy"}}},
      {{{"action", "start"}, {"folder", "delta"}, {"task", "tidy"}}, "tidy up here", nullptr},
      // Names are lowered by the full mapping: a capital sigma ending a word
      // is the final one the person types.
      {{{"action", "stop"}, {"task", "\u039f\u0394\u039f\u03a3"}}, "stop \u03bf\u03b4\u03bf\u03c2 now",
       {{"action", "stop"}, {"folder", "epsilon"}, {"id", "e1"}, {"path", "~/epsilon"}, {"task", "\u039f\u0394\u039f\u03a3"}}},
  };
  for (const Case& c : cases) {
    auto card = woods_assistant_action(c.action, snap, c.question);
    if (c.card.is_null()) {
      EXPECT_FALSE(card) << c.action.dump() << " gave " << (card ? card->dump() : "");
    } else {
      ASSERT_TRUE(card) << c.action.dump();
      EXPECT_EQ(*card, c.card) << c.action.dump();
    }
  }
}

TEST(WoodsAssistant, TheDataBlockDropsTheLastFoldersUntilItFits) {
  Json snap = {{"at", 5}, {"needs_you", Json::array({{{"words", std::string(3000, 'n')}}})}, {"running", Json::array()},
               {"woods", Json::array()}};
  for (int i = 0; i < 40; ++i)
    snap["woods"].push_back({{"folder", "f" + std::to_string(i)}, {"path", std::string(300, 'p')}, {"last", nullptr}});
  const std::string block = woods_data_block(snap);
  EXPECT_LE(block.size(), 10'000u);
  const Json read = Json::parse(block);
  EXPECT_GT(read["woods"].size(), 0u);
  EXPECT_LT(read["woods"].size(), 40u);
  EXPECT_EQ(read["woods"][0]["folder"], "f0");
  EXPECT_EQ(read["needs_you"], snap["needs_you"]);
  EXPECT_EQ(block.find("\": "), std::string::npos);
  EXPECT_EQ(block.find('\n'), std::string::npos);
  EXPECT_TRUE(block.starts_with("{\"needs_you\":"));
}

TEST(WoodsAssistant, WhatAnAnswerCost) {
  agent::StepUsage usage;
  EXPECT_EQ(assistant_cost_json(usage), (Json{{"free", true}}));
  usage.micro_credits = 40;
  EXPECT_EQ(assistant_cost_json(usage), (Json{{"micro_credits", 40}}));
  usage.micro_usd = 7;
  EXPECT_EQ(assistant_cost_json(usage), (Json{{"micro_usd", 7}}));
  const Json answer = assistant_answer_json("**hi**", "talking", std::nullopt, std::nullopt);
  EXPECT_TRUE(answer["action"].is_null());
  EXPECT_TRUE(answer["cost"].is_null());
  EXPECT_NE(answer["text_html"].get<std::string>().find("<strong>hi</strong>"), std::string::npos);
}

// A model that answers after a while, or fails.
class SlowModel : public agent::ModelClient {
 public:
  explicit SlowModel(std::chrono::milliseconds wait) : wait_(wait) {}
  std::string_view name() const override { return "slow"; }
  Task<agent::StepResult> call(agent::StepRequest, const agent::ModelHandle&) override {
    co_await sleep_for(wait_);
    co_return agent::StepResult(std::unexpected(agent::StepFailure{agent::StepFailureKind::other, "the place is closed"}));
  }
  Task<std::string> settle(std::uint64_t) override { co_return std::string(); }
  Task<agent::PictureSight> model_sees_pictures() override { co_return agent::PictureSight::no; }

 private:
  std::chrono::milliseconds wait_;
};

TEST(WoodsAssistant, TypedQuestionsWithoutAModelTooSlowOrFailing) {
  testing::TempDir t;
  auto state = std::make_shared<WoodsState>();
  state->sessions = t.path() / "code" / "sessions";
  auto runtime = Runtime::create().value();
  auto ask = [&](Json q, std::chrono::milliseconds limit) -> WoodsAsked {
    auto got = runtime->block_on([](std::shared_ptr<WoodsState> s, Json question,
                                    std::chrono::milliseconds l) -> Task<Result<WoodsAsked>> {
      Task<WoodsAsked> asking = woods_assistant_ask(std::move(s), std::move(question), l);
      co_return co_await std::move(asking);
    }(state, std::move(q), limit));
    return got ? *got : WoodsAsked{-1, got.error().text()};
  };
  WoodsAsked idle = ask({{"text", "what changed?"}}, std::chrono::seconds(5));
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(Json::parse(idle.body)["state"], "idle");
  EXPECT_EQ(ask({{"chip", 3}, {"text", "  "}}, std::chrono::seconds(5)).status, 400);
  EXPECT_EQ(ask({{"text", std::string(1999, 'a') + "  "}}, std::chrono::seconds(5)).status, 413);
  WoodsAsked chip = ask({{"chip", "Show me around!"}, {"text", "ignored"}}, std::chrono::seconds(5));
  EXPECT_EQ(Json::parse(chip.body)["state"], "talking");
  const Json working = woods_chip_answer(*state, AssistantChip::working);
  EXPECT_EQ(working["state"], "showing");
  EXPECT_TRUE(working["text"].get<std::string>().starts_with("Nothing yet: "));
  EXPECT_NE(working["text_html"].get<std::string>().find("<p>Nothing yet: "), std::string::npos);
  EXPECT_TRUE(working["action"].is_null() && working["cost"].is_null());

  state->model = std::make_shared<SlowModel>(std::chrono::milliseconds(10'000));
  const Json late = Json::parse(ask({{"text", "hello"}}, std::chrono::milliseconds(50)).body);
  EXPECT_EQ(late["text"], "The model took too long to answer; ask me again in a moment.");
  EXPECT_EQ(late["state"], "stopped");
  EXPECT_TRUE(late["cost"].is_null());
  state->model = std::make_shared<SlowModel>(std::chrono::milliseconds(1));
  const Json failed = Json::parse(ask({{"text", "hello"}}, std::chrono::seconds(30)).body);
  EXPECT_EQ(failed["text"], "I couldn't ask the model: the place is closed");
  EXPECT_EQ(failed["state"], "stopped");
}

}  // namespace
}  // namespace tovrin::app::woods


namespace tovrin::app::woods {
namespace {

Json turn(Json event) { return {{"kind", "event"}, {"event", std::move(event)}}; }

TEST(WoodsNow, TheLiveViewFollowsTheSessionsEvents) {
  // Each step: a page event taken at a time, then what the live view holds.
  struct Step {
    Json event;
    std::uint64_t at;
    bool busy;
    std::string doing;
    std::optional<std::string> task, question, tests_failed;
    std::uint64_t since, tests_at;
  } steps[] = {
      {turn({{"type", "task_started"}, {"name", "fix the login"}}), 100, false, "", "fix the login", {}, {}, 0, 0},
      {turn({{"type", "step_started"}, {"step", 1}}), 200, true, "thinking", "fix the login", {}, {}, 200, 0},
      {{{"kind", "partial"}, {"part", "call"}, {"doing", "writing src/a.c"}}, 250, true, "writing src/a.c",
       "fix the login", {}, {}, 200, 0},
      {{{"kind", "partial"}, {"part", "call"}, {"doing", ""}}, 260, true, "writing src/a.c", "fix the login", {}, {},
       200, 0},
      {{{"kind", "partial"}, {"part", "text"}, {"piece", "so"}}, 270, true, "writing src/a.c", "fix the login", {}, {},
       200, 0},
      {turn({{"type", "tool_call"}, {"tool", "run"}, {"arguments", {{"command", "make"}}}}), 300, true, "running make",
       "fix the login", {}, {}, 200, 0},
      {turn({{"type", "testing"}, {"command", "make test"}}), 310, true, "running the tests", "fix the login", {}, {},
       200, 0},
      {turn({{"type", "ran"}, {"command", "make test"}, {"tests", true}, {"code", 2}}), 320, true,
       "running the tests", "fix the login", {}, "make test", 200, 320},
      {turn({{"type", "ran"}, {"command", "ls"}, {"tests", false}, {"code", 0}}), 330, true, "running the tests",
       "fix the login", {}, "make test", 200, 320},
      {turn({{"type", "ran"}, {"command", "make test"}, {"tests", true}, {"code", nullptr}}), 335, true,
       "running the tests", "fix the login", {}, "make test", 200, 320},
      {turn({{"type", "ran"}, {"command", "make test"}, {"tests", true}, {"code", 1.5}}), 336, true,
       "running the tests", "fix the login", {}, "make test", 200, 320},
      {{{"kind", "question"}, {"what", "run rm -rf build"}}, 340, true, "running the tests", "fix the login",
       "run rm -rf build", "make test", 200, 320},
      {turn({{"type", "tool_result"}, {"ok", true}}), 350, true, "running the tests", "fix the login", {}, "make test",
       200, 320},
      {{{"kind", "question"}}, 360, true, "running the tests", "fix the login", "tovrin code is asking", "make test",
       200, 320},
      {turn({{"type", "step_started"}, {"step", 2}}), 370, true, "thinking", "fix the login", {}, "make test", 200,
       320},
      {turn({{"type", "ran"}, {"command", "make test"}, {"tests", true}, {"code", 0}}), 380, true, "thinking",
       "fix the login", {}, {}, 200, 0},
      {{{"kind", "you"}, {"text", "hi"}}, 390, true, "thinking", "fix the login", {}, {}, 200, 0},
      {turn({{"type", "task_done"}, {"outcome", "budget"}}), 400, false, "out of budget", "fix the login", {}, {},
       400, 0},
      {turn({{"type", "step_started"}, {"step", 1}}), 500, true, "thinking", "fix the login", {}, {}, 500, 0},
      {{{"kind", "idle"}}, 600, false, "thinking", "fix the login", {}, {}, 500, 0},
      {turn({{"type", "task_started"}, {"name", ""}}), 650, false, "thinking", "fix the login", {}, {}, 500, 0},
      {turn({{"type", "task_done"}, {"outcome", "done"}}), 700, false, "done", "fix the login", {}, {}, 700, 0},
  };
  WatchNow now;
  int n = 0;
  for (const Step& s : steps) {
    glimpse_update(now, s.event, s.at);
    SCOPED_TRACE(::testing::Message() << "step " << n++ << ": " << s.event.dump());
    EXPECT_EQ(now.busy, s.busy);
    EXPECT_EQ(now.doing, s.doing);
    EXPECT_EQ(now.task, s.task);
    EXPECT_EQ(now.question, s.question);
    EXPECT_EQ(now.tests_failed, s.tests_failed);
    EXPECT_EQ(now.since_ms, s.since);
    if (s.tests_failed) {
      EXPECT_EQ(now.tests_at_ms, s.tests_at);
    }
  }
}

// The window's overview hears of the session through the watch's own events,
// however far back they were published and with no page listening.
TEST_F(Woods, TheWindowsOverviewHoldsWhatTheWatchedSessionPublished) {
  const fs::path shop = folder("shop");
  auto watch = tui::watch::watch_new_plain(shop, "shop");
  std::shared_ptr<WoodsState> state = woods_window_attach(*watch, t_.path(), nullptr, std::nullopt);
  tui::watch::EventHub& hub = watch->hub();
  hub.publish(turn({{"type", "task_started"}, {"name", "tidy the shop"}}));
  hub.publish(turn({{"type", "step_started"}, {"step", 1}}));
  hub.publish(turn({{"type", "ran"}, {"command", "npm test"}, {"tests", true}, {"code", 1}}));
  hub.publish({{"kind", "partial"}, {"part", "call"}, {"index", 0}, {"doing", "writing index.html"}});
  const Json snap = woods_snapshot_build(*state, 1000);
  ASSERT_EQ(snap["needs_you"].size(), 1u) << snap.dump(2);
  EXPECT_EQ(snap["needs_you"][0]["kind"], "tests");
  EXPECT_EQ(snap["needs_you"][0]["task"], "tidy the shop");
  EXPECT_EQ(snap["needs_you"][0]["words"], "the tests failed: npm test");
  ASSERT_EQ(snap["running"].size(), 1u);
  EXPECT_EQ(snap["running"][0]["doing"], "writing index.html");
  EXPECT_EQ(snap["running"][0]["task"], "tidy the shop");
}

}  // namespace
}  // namespace tovrin::app::woods

namespace tovrin::app::woods {
namespace {

// ---- starting a task from the window ----

// A launcher that writes down how it was run, then answers as the task's
// words ask: a record, a failure with a face, silence, or a long wait.
class WoodsStartAct : public Woods {
 protected:
  void SetUp() override {
    Woods::SetUp();
    program_ = t_.path() / "launcher.sh";
    testing::write_file(program_,
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > \"$SEEN/args\"\n"
                        "pwd > \"$SEEN/cwd\"\n"
                        "echo \"${TOVRIN_BACKGROUND_TERMINAL-none}\" > \"$SEEN/terminal\"\n"
                        "case \"$2\" in\n"
                        "  --bg=fail*) echo 'starting' >&2; echo '(x_x) the budget is spent' >&2; echo >&2; exit 1;;\n"
                        "  --bg=quiet*) exit 3;;\n"
                        "  --bg=mumble*) echo 'not json';;\n"
                        "  --bg=slow*) echo $$ > \"$SEEN/pid\"; exec sleep 30;;\n"
                        "  *) echo '{\"name\":\"tidy-up\",\"status\":\"queued\"}';;\n"
                        "esac\n");
    fs::permissions(program_, fs::perms::owner_all);
    state_.launcher = WindowLauncher{program_, {{"SEEN", t_.path().string()}}, t_.path()};
    state_.model_name = "m1";
    state_.place_label = "this computer";
    setenv("TOVRIN_BACKGROUND_TERMINAL", "/dev/pts/9", 1);
  }
  void TearDown() override {
    unsetenv("TOVRIN_BACKGROUND_TERMINAL");
    Woods::TearDown();
  }
  WoodsAsked start(std::string words, std::string folder, std::chrono::milliseconds limit = std::chrono::seconds(45)) {
    auto shared = std::shared_ptr<WoodsState>(std::shared_ptr<void>(), &state_);
    auto got = runtime_->block_on([](std::shared_ptr<WoodsState> s, std::string w, std::string f,
                                     std::chrono::milliseconds l) -> Task<Result<WoodsAsked>> {
      Task<WoodsAsked> starting = woods_start(std::move(s), std::move(w), std::move(f), l);
      co_return co_await std::move(starting);
    }(shared, std::move(words), std::move(folder), limit));
    return got ? *got : WoodsAsked{-1, got.error().text()};
  }
  fs::path program_;
  std::unique_ptr<Runtime> runtime_ = Runtime::create().value();
};

TEST_F(WoodsStartAct, ATaskStartsInTheWoodItNamesInTheTasksPlace) {
  const fs::path shop = folder("shop");
  session("a", shop, 1'000'000, 100);
  const WoodsAsked started = start("tidy the shop", "shop");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json answer = Json::parse(started.body);
  EXPECT_EQ(answer["said"], "started \u201ctidy-up\u201d in the background, in ~/shop");
  EXPECT_EQ(answer["name"], "tidy-up");
  EXPECT_EQ(answer["folder"], "~/shop");
  EXPECT_EQ(answer["task"], Json({{"name", "tidy-up"}, {"status", "queued"}}));
  EXPECT_EQ(testing::read_file(t_.path() / "args"), "code\n--bg=tidy the shop\n--json\n--this-computer\n--model=m1\n");
  EXPECT_EQ(fs::canonical(std::string(trim_white_space(testing::read_file(t_.path() / "cwd")))), fs::canonical(shop));
  EXPECT_EQ(testing::read_file(t_.path() / "terminal"), "none\n");
}

TEST_F(WoodsStartAct, EveryWayAStartFailsIsSaid) {
  const fs::path shop = folder("shop");
  session("a", shop, 1'000'000, 100);
  struct Case {
    std::string words, folder;
    int status;
    std::string why;
  } cases[] = {
      {"fail now", "shop", 409, "the budget is spent"},
      {"quiet now", "shop", 409, "tovrin code --bg didn't start it"},
      {"mumble now", "shop", 409, "tovrin code --bg said nothing the window could read"},
      {"tidy", "elsewhere", 403, "that folder isn't one of your woods: a task starts only in a folder Home lists"},
      {"tidy", "", 403, "that folder isn't one of your woods: a task starts only in a folder Home lists"},
  };
  for (const Case& c : cases) {
    const WoodsAsked got = start(c.words, c.folder);
    EXPECT_EQ(got.status, c.status) << c.words;
    EXPECT_EQ(got.body, c.why) << c.words;
  }
  const auto before = std::chrono::steady_clock::now();
  const WoodsAsked slow = start("slow now", "shop", std::chrono::milliseconds(300));
  EXPECT_EQ(slow.status, 409);
  EXPECT_EQ(slow.body, "it's still starting after 45 seconds: tovrin code tasks lists it once it has");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // The window stops waiting, but the start it began goes on, until this
  // program ends.
  const fs::path pid_file = t_.path() / "pid";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !testing::read_file(pid_file).ends_with("\n") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t slow_pid = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(slow_pid, 0), 0);
  const std::string stat = testing::read_file(fs::path("/proc") / std::to_string(slow_pid) / "stat");
  EXPECT_NE(stat.substr(stat.rfind(')') + 2, 1), "Z") << stat;

  state_.place_label = "";
  EXPECT_EQ(start("tidy", "shop").status, 409);
  state_.launcher.reset();
  const WoodsAsked none = start("tidy", "shop");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "tovrin code was started without a way to start a task");
  runtime_->shutdown();
  EXPECT_EQ(::kill(slow_pid, 0), -1);
}

TEST(WoodsMarks, ThePageCarriesItsMarksBeforeTheActTag) {
  using tui::watch::window_page_with_marks;
  EXPECT_EQ(window_page_with_marks("<head><meta name=\"tovrin-act\" content=\"k\">\n</head>", "greeted"),
            "<head><meta name=\"tovrin-marks\" content=\"greeted\">\n<meta name=\"tovrin-act\" content=\"k\">\n</head>");
  EXPECT_EQ(window_page_with_marks("<HEAD><title>x</title></HEAD>", ""),
            "<HEAD><title>x</title><meta name=\"tovrin-marks\" content=\"\">\n</HEAD>");
  EXPECT_EQ(window_page_with_marks("<p>bare</p>", "toured greeted"),
            "<meta name=\"tovrin-marks\" content=\"toured greeted\">\n<p>bare</p>");
}

}  // namespace
}  // namespace tovrin::app::woods
