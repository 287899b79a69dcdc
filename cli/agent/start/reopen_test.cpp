// A kept task reopened from its records: what decides the model, place, budget
// and mode, and what each replayed kind leaves in the state.
#include "cli/agent/start/reopen.hpp"

#include <gtest/gtest.h>

#include "cli/agent/names/names.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/totals.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json rec(std::string kind, Json fields = Json::object()) {
  fields["record"] = std::move(kind);
  fields["at_ms"] = 1;
  return fields;
}

struct Reopen {
  testing::TempDir dir;
  testing::ScopedEnv env;
  Reopen() {
    fs::create_directories(dir.path() / "proj");
    fs::create_directories(dir.path() / "tmp");
    env.set("HOME", dir.path().string());
    env.set("TMPDIR", (dir.path() / "tmp").string());
  }
  fs::path project() const { return dir.path() / "proj"; }
  fs::path record() const { return dir.path() / "sessions" / "77-0000abcd.jsonl"; }
  Json task(Json more = Json::object()) const {
    Json t = rec("task", {{"folder", project().string()}, {"model", "m1"}, {"mode", "ask"}});
    for (auto& [k, v] : more.items()) t[k] = v;
    return t;
  }
  // Writes the records and reopens them with `options`.
  Result<TurnState> open(const std::vector<Json>& records, TaskOptions options = {}) const {
    std::string text;
    for (const Json& r : records) text += r.dump() + "\n";
    testing::write_file(record(), text);
    return turn_reopen(record(), std::move(options), [](Event) {});
  }
};

TEST(Reopen, WhatTheTaskAndSwitchRecordsDecide) {
  Reopen r;
  TaskOptions options;
  options.budget_micro_credits = 9;
  options.family = "session-family";
  const fs::path shared = r.dir.path() / "shared";
  fs::create_directories(shared);
  auto s = r.open({r.task({{"budget_micro_credits", 5}, {"mode", "go-ahead"}, {"place", "your server a"}}),
                   rec("switch", {{"model", "m2"}, {"place", "Dozovo"}, {"family", " Qwen3 "}}),
                   rec("add_dir", {{"folder", shared.string()}}), rec("add_dir", {{"folder", "/x"}}),
                   rec("add_dir", {{"folder", shared.string()}})},
                  options);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->model, "m2");
  EXPECT_EQ(s->options.place, "Dozovo");
  EXPECT_TRUE(s->options.on_public_network);
  EXPECT_EQ(s->options.family, "qwen3");
  EXPECT_EQ(s->options.budget_micro_credits, 9u) << "the budget never lowers the session's";
  EXPECT_EQ(s->options.mode, TaskMode::ask) << "go without a sandbox asks";
  // The records' folders are checked again: one that no longer exists isn't added.
  EXPECT_EQ(s->options.added_folders, std::vector<std::string>{fs::canonical(shared).string()});
  EXPECT_EQ(s->task_id, "77-0000abcd");
  EXPECT_TRUE(s->task_begun);
  EXPECT_FALSE(s->record_file) << "no records folder: nothing reopened for writing";

  auto no_task = r.open({rec("msg", {{"message", {{"role", "user"}}}})});
  ASSERT_FALSE(no_task);
  EXPECT_EQ(no_task.error().text(), r.record().string() + " isn't a tovrin code session");
}

TEST(Reopen, TheFamilyIsTheRecordInForcesWithOrWithoutAModel) {
  struct Case {
    std::vector<Json> records;
    std::string model;
    std::optional<std::string> place, family;
  };
  const Json task = rec("task", {{"model", "m1"}, {"place", "p1"}, {"family", "f1"}});
  const std::vector<Case> cases{
      {{task}, "m1", "p1", "f1"},
      {{task, rec("switch", {{"model", "m2"}}), rec("switch", {{"model", "m3"}, {"family", "F3"}})}, "m3", std::nullopt,
       "f3"},
      {{task, rec("switch", {{"place", "p4"}, {"family", "f4"}})}, "", std::nullopt, "f4"},
      {{rec("switch", {{"model", "m0"}, {"family", "f0"}}), task}, "m0", std::nullopt, "f0"},
  };
  for (const Case& c : cases) {
    const json::Json* in_force = records_find_task_or_switch(c.records);
    ASSERT_NE(in_force, nullptr);
    auto model_place = record_model_place(c.records);
    EXPECT_EQ(model_place ? model_place->model : std::string(), c.model);
    EXPECT_EQ(model_place ? model_place->place : std::nullopt, c.place);
    Reopen r;
    std::vector<Json> records = c.records;
    for (Json& record : records)
      if (record["record"] == "task") record["folder"] = r.project().string();
    TaskOptions options;
    options.family = "session-family";
    auto s = r.open(records, options);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->model, c.model);
    EXPECT_EQ(s->options.family, c.family) << "the family is the record's, with or without a model";
  }
}

TEST(Reopen, TheConversationAndAnInterruptedCall) {
  Reopen r;
  const Json asked = {{"role", "user"}, {"content", "hi"}};
  const Json called = {{"role", "assistant"}, {"content", ""}};
  auto open = r.open({r.task(), rec("msg", {{"message", asked}, {"yours", true}}), rec("msg", {{"message", called}}),
                      rec("tool_call", {{"id", "c1"}, {"tool", "run"}}),
                      rec("reply", {{"step", 3}, {"cost", {{"micro_credits", 40}}}}),
                      rec("helper_reply", {{"cost", {{"micro_credits", 2}}}}), rec("reply", {{"step", 2}})});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->messages.size(), 3u);
  EXPECT_EQ(open->yours.size(), 1u);
  EXPECT_TRUE(open->map_given);
  EXPECT_EQ(open->messages[2]["tool_call_id"], "c1");
  EXPECT_EQ(open->messages[2]["tovrin_part"], "interrupted");
  ASSERT_EQ(open->pieces.size(), 1u);
  EXPECT_EQ(open->pieces[0].message_index, 2u);
  EXPECT_EQ(open->steps, 3u);
  EXPECT_EQ(open->spent_micro_credits, 42u);

  // A switch without a conversation of its own still takes the earlier model's
  // thinking out of the one replayed so far; one with a conversation replaces it
  // with that conversation as recorded.
  const Json thought = {{"role", "assistant"}, {"content", "done"}, {"reasoning_content", "mine"}};
  const Json thought_out = {{"role", "assistant"}, {"content", "done"}};
  struct SwitchCase {
    const char* what;
    Json fields;
    std::vector<Json> messages;
  };
  const std::vector<SwitchCase> switches = {
      {"a switch that brings no messages", {{"model", "m2"}}, {asked, thought_out}},
      {"a switch that brings its messages", {{"model", "m2"}, {"messages", Json::array({asked, thought})}},
       {asked, thought}},
  };
  for (const SwitchCase& c : switches) {
    SCOPED_TRACE(c.what);
    auto switched = r.open({r.task(), rec("msg", {{"message", asked}, {"yours", true}}), rec("msg", {{"message", thought}}),
                            rec("switch", c.fields)});
    ASSERT_TRUE(switched);
    ASSERT_EQ(switched->messages.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      EXPECT_EQ(switched->messages[i], c.messages[i]) << switched->messages[i].dump();
  }

  const Json result = {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}};
  auto closed = r.open({r.task(), rec("tool_call", {{"id", "c1"}, {"tool", "run"}}), rec("msg", {{"message", result}})});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->messages.size(), 1u);
}

// A forked task's marks come back one for each entry, in order: an entry that
// isn't an object is a mark of defaults, so the later marks keep their places.
TEST(Reopen, AForkedTasksMarksComeBackOneForEachEntry) {
  Reopen r;
  const Json marks = Json::array({Json{{"text", "first"}, {"at", 0}, {"yours", 0}, {"files", "t1"}}, 7,
                                  Json{{"text", "third"}, {"at", 2.5}, {"yours", -1}, {"files", nullptr}}});
  auto open = r.open({r.task(), rec("forked", {{"messages", Json::array()}, {"marks", marks}, {"steps", 4}})});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->marks.size(), 3u);
  EXPECT_EQ(open->marks[0].text, "first");
  EXPECT_EQ(open->marks[0].files, "t1");
  EXPECT_EQ(open->marks[1].text, "");
  EXPECT_EQ(open->marks[1].files, std::nullopt);
  EXPECT_EQ(open->marks[2].text, "third");
  EXPECT_EQ(open->marks[2].at, 0u);
  EXPECT_EQ(open->marks[2].yours, 0u);
  EXPECT_EQ(open->marks[2].files, std::nullopt);
}

TEST(Reopen, CheckpointsGoalsPlansAndWaits) {
  Reopen r;
  const Json call = {{"id", "c9"}, {"name", "run"}, {"arguments", "{}"}};
  auto s = r.open({r.task(), rec("checkpoint", {{"before", "a"}, {"after", "b"}}),
                   rec("checkpoint", {{"before", "b"}, {"after", "c"}, {"background", true}}), rec("undo"),
                   rec("goal", {{"command", "make test"}, {"state", "set"}}),
                   rec("goal", {{"command", "make test"}, {"state", "failed"}}),
                   rec("plan", {{"following", true}, {"steps", {{{"step", "a"}, {"state", "Completed "}}}}}),
                   rec("waiting", {{"call", call}, {"tool", "run"}, {"what", "run it"}, {"step", 4}}),
                   rec("step"), rec("msg", {{"message", {{"role", "user"}}}}),
                   rec("waiting", {{"later", {{"id", "c10"}, {"name", "read"}, {"arguments", "{}"}}}})});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->checkpoints.undo_stack.size(), 1u);
  EXPECT_EQ(s->checkpoints.redo_stack.size(), 1u);
  EXPECT_TRUE(s->checkpoints.background_checkpoints.contains("c"));
  EXPECT_EQ(s->goal.command, "make test") << "a failed check leaves the goal set";
  EXPECT_TRUE(s->plan.steps.empty()) << "a plan whose steps are all done is over";
  ASSERT_TRUE(s->wait.calls);
  EXPECT_EQ(s->wait.calls->calls.size(), 2u);
  EXPECT_EQ(s->wait.calls->what, "run it");
  EXPECT_EQ(s->wait.calls->step, 4u);

  auto done = r.open({r.task(), rec("checkpoint", {{"before", "a"}, {"after", "b"}}), rec("undo"), rec("task_done"),
                      rec("goal", {{"command", "true"}, {"state", "set"}}), rec("goal", {{"state", "passed"}}),
                      rec("waiting", {{"call", call}}), rec("answered"),
                      rec("plan", {{"following", true}, {"steps", Json::array({{{"step", "a"}, {"state", "done"}}, 7})}})});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->plan.steps.size(), 2u) << "every element of the plan is a step";
  EXPECT_EQ(done->plan.steps[1].step, "");
  EXPECT_EQ(done->plan.steps[1].state, PlanStepState::next);
  EXPECT_TRUE(done->checkpoints.redo_stack.empty());
  EXPECT_FALSE(done->goal.command) << "a passed goal is over";
  EXPECT_FALSE(done->wait.calls);
}

// A task that read a secret-looking file before it was kept still keeps its
// commands and fetches from reaching outside once it is reopened; the first
// file read is the one named.
TEST(Reopen, ASecretReadCutsTheReopenedTaskOffAgain) {
  Reopen r;
  auto s = r.open({r.task(), rec("secret_read", {{"file", ".env"}}), rec("secret_read", {{"file", "id_rsa"}})});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->secret_read, ".env");
  ASSERT_TRUE(s->internet && s->internet->rules);
  std::shared_lock lock(s->internet->rules->lock);
  EXPECT_EQ(s->internet->rules->rules.read_note, "this task has read .env");
}

TEST(Reopen, AttemptsAsidesAndThePersonsContextCommands) {
  Reopen r;
  const Json yours = {{"role", "user"}, {"content", "first"}};
  auto s = r.open({r.task(), rec("mark", {{"at", 0}, {"yours", 0}, {"text", "first"}}),
                   rec("msg", {{"message", yours}, {"yours", true}}),
                   rec("rewind", {{"to", 1}, {"files", "tree1"}}),
                   rec("aside", {{"n", 3}, {"step", 6}, {"question", "q"}, {"answer", "a"}, {"cost", {{"micro_credits", 5}}}}),
                   rec("aside_kept", {{"n", 2}}), rec("rule", {{"allow", "run make *"}}), rec("rule", {{"allow", "run make *"}}),
                   rec("helper", {{"helper", 4}}), rec("rule_read", {{"rule", "AGENTS.md"}, {"call", "c1"}}),
                   rec("shaped", {{"what", "pin"}, {"path", "a.txt"}}), rec("shaped", {{"what", "add"}, {"path", "b.txt"}}),
                   rec("shaped", {{"what", "drop"}, {"id", "c1"}, {"step", 2}}), rec("shaped", {{"what", "back"}, {"id", "c1"}}),
                   rec("mode", {{"mode", "plan"}}), rec("budget", {{"budget", 77}})});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->messages.empty()) << "rewound to before the first message";
  EXPECT_EQ(s->kept.attempt, 2u);
  EXPECT_EQ(s->kept.next_attempt, 3u);
  ASSERT_TRUE(s->kept.attempts.contains(1));
  EXPECT_EQ(s->kept.attempts[1].messages.size(), 1u);
  EXPECT_EQ(s->kept.attempts[1].files, "tree1");
  EXPECT_FALSE(s->kept.pending_aside) << "an aside kept under another number is dropped";
  EXPECT_FALSE(s->note);
  EXPECT_EQ(s->kept.asides, 3u);
  EXPECT_EQ(s->steps, 6u);
  EXPECT_EQ(s->options.allow_rules, std::vector<std::string>{"run make *"});
  EXPECT_EQ(s->kept.helpers_started, 4u);
  EXPECT_EQ(s->kept.rules_read["AGENTS.md"].first, "c1");
  EXPECT_EQ(s->pinned_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(s->added, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(s->put_back_store.empty()) << "a drop taken back clears nothing";
  EXPECT_EQ(s->options.mode, TaskMode::plan);
  EXPECT_EQ(s->options.budget_micro_credits, 77u);

  auto kept = r.open({r.task(), rec("aside", {{"n", 1}, {"question", " why? "}, {"answer", " because "}}),
                      rec("aside_kept", {{"n", 1}})});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->note, "(Earlier, on the side, the person asked: \"why?\" The answer was:)\nbecause");
}

// Going back and bringing an earlier attempt back replay as the task did them:
// each attempt keeps the undo list its checkpoints built, the one brought back
// leaves the earlier ones, and a rewind to message 0 goes back to the first.
TEST(Reopen, GoingBackAndAnEarlierAttemptReplayAsTheTaskDidThem) {
  Reopen r;
  const Json first = {{"role", "user"}, {"content", "first"}};
  const Json second = {{"role", "user"}, {"content", "second"}};
  auto s = r.open({r.task(), rec("mark", {{"at", 0}, {"yours", 0}, {"text", "first"}}),
                   rec("msg", {{"message", first}, {"yours", true}}),
                   rec("checkpoint", {{"before", "b1"}, {"after", "a1"}}),
                   rec("rewind", {{"to", 1}, {"files", "tree1"}}),
                   rec("mark", {{"at", 0}, {"yours", 0}, {"text", "second"}}),
                   rec("msg", {{"message", second}, {"yours", true}}),
                   rec("checkpoint", {{"before", "b2"}, {"after", "a2"}}),
                   rec("attempt", {{"to", 1}, {"files", "tree2"}})});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->kept.attempt, 1u);
  ASSERT_EQ(s->messages.size(), 1u);
  EXPECT_EQ(s->messages[0], first);
  EXPECT_EQ(s->checkpoints.undo_stack, (std::vector<CheckpointPair>{{"b1", "a1"}})) << "the attempt's own undo list";
  EXPECT_FALSE(s->kept.attempts.contains(1)) << "the attempt brought back is no earlier one";
  ASSERT_TRUE(s->kept.attempts.contains(2));
  EXPECT_EQ(s->kept.attempts[2].files, "tree2");
  EXPECT_EQ(s->kept.attempts[2].undo, (std::vector<CheckpointPair>{{"b2", "a2"}}));

  auto to_zero = r.open({r.task(), rec("mark", {{"at", 0}, {"yours", 0}, {"text", "first"}}),
                         rec("msg", {{"message", first}, {"yours", true}}), rec("rewind", {{"to", 0}})});
  ASSERT_TRUE(to_zero) << to_zero.error().text();
  EXPECT_TRUE(to_zero->messages.empty()) << "message 0 counts as the first, as going back does";
  EXPECT_TRUE(to_zero->marks.empty());
}

// The person's map switch, replayed: switched on while the map is off asks
// for it with the next message; while the map is already in the conversation
// nothing more is asked, so no second map goes out.
TEST(Reopen, TheMapSwitchOnAsksForAMapOnlyWhileTheMapIsOff) {
  struct Case {
    const char* what;
    bool map_in_message;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"the map is off", false, true},
      {"the map is in the first message", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen r;
    Json pieces = Json::array({Json{{"kind", "yours"}, {"at", 0}, {"bytes", 5}}});
    if (c.map_in_message) pieces.push_back(Json{{"kind", "map"}, {"at", 5}, {"bytes", 4}});
    const Json yours = {{"role", "user"}, {"content", c.map_in_message ? "firstmap." : "first"}, {"tovrin_pieces", pieces}};
    auto s = r.open({r.task(), rec("mark", {{"at", 0}, {"yours", 0}, {"text", "first"}}),
                     rec("msg", {{"message", yours}, {"yours", true}}), rec("shaped", {{"what", "map"}, {"on", true}})});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->map_given);
    EXPECT_EQ(s->map_asked, c.asked);
  }
}

TEST(Reopen, WithARecordsFolderTheFileGoesOnAndSaysSo) {
  Reopen r;
  TaskOptions options;
  options.records_folder = r.dir.path() / "sessions";
  auto s = r.open({r.task(), rec("reply", {{"step", 2}, {"cost", {{"micro_credits", 30}}}})}, options);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(s->record_file);
  const std::string text = testing::read_file(r.record());
  EXPECT_TRUE(text.ends_with(",\"record\":\"resumed\",\"spent\":30,\"step\":2}\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // /name: words that name nothing change nothing; a name is kept in the record.
  EXPECT_EQ(task_name_command(*s, "\"'?'\"").error().text(), "a name needs words: /name add a retry to the uploader");
  EXPECT_EQ(task_name_command(*s, "  add   a retry "), "add a retry");
  EXPECT_EQ(s->task_name, "add a retry");
  EXPECT_TRUE(testing::read_file(r.record()).ends_with(",\"name\":\"add a retry\",\"record\":\"name\"}\n"));

  std::filesystem::remove(r.record());
  EXPECT_FALSE(turn_reopen(r.record(), options, [](Event) {})) << "a record that is gone can't be reopened";
}

// The sites are worked out afresh as a task reopens: its record then tells of
// them, so the newest "internet" record is never one about rules gone since;
// a task that never had any and has none now gets no such line.
TEST(Reopen, TheRecordTellsTheSitesAsTheyAreWhenTheTaskGoesOn) {
  const Json earlier = rec("internet", {{"packages", false}, {"sites", {"pypi.org"}}, {"words", "pypi.org"}});
  struct Case {
    bool recorded_before;
    std::vector<std::string> allows;
    std::optional<std::string> words;  // the newest record's words; none: no internet record at all
  } const cases[] = {
      {true, {}, ""},
      {true, {"reach docs.rs"}, "docs.rs"},
      {false, {"reach docs.rs"}, "docs.rs"},
      {false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Reopen r;
    TaskOptions options;
    options.records_folder = r.dir.path() / "sessions";
    options.allow_rules = c.allows;
    std::vector<Json> records = {r.task()};
    if (c.recorded_before) records.push_back(earlier);
    auto s = r.open(records, options);
    ASSERT_TRUE(s) << s.error().text();
    std::optional<Json> newest;
    std::vector<Json> lines = read_file_lines(r.record()).value();
    for (Json& line : lines)
      if (line.value("record", "") == "internet") newest = std::move(line);
    if (!c.words) {
      EXPECT_FALSE(newest) << newest->dump();
      continue;
    }
    ASSERT_TRUE(newest) << *c.words;
    EXPECT_EQ((*newest)["words"], *c.words);
  }
}

// The task's totals go on over a reopening: the next turn's end counts the files
// changed before it, as it counts the steps and the credits.
TEST(Reopen, TheNextTurnsEndListsTheFilesChangedBeforeTheReopening) {
  Reopen r;
  auto events = std::make_shared<std::vector<Event>>();
  TaskOptions options;
  options.records_folder = r.dir.path() / "sessions";
  std::string text;
  for (const Json& line :
       {r.task(), rec("reply", {{"step", 2}, {"cost", {{"micro_credits", 30}}}}),
        rec("task_done", {{"outcome", "done"}, {"steps", 2}, {"spent", 30}, {"changed", {"a.txt"}}}),
        rec("reply", {{"step", 3}}),
        rec("task_done", {{"outcome", "done"}, {"steps", 3}, {"spent", 30}, {"changed", {"a.txt", 7, "b.txt"}}})})
    text += line.dump() + "\n";
  testing::write_file(r.record(), text);
  auto s = turn_reopen(r.record(), options, [events](Event e) { events->push_back(std::move(e)); });
  ASSERT_TRUE(s) << s.error().text();
  s->changed_files.insert("c.txt");  // what the next turn changes
  (void)turn_record_outcome(*s, TaskOutcome::done);
  const std::vector<std::string> all{"a.txt", "b.txt", "c.txt"};
  ASSERT_FALSE(events->empty());
  const auto* done = std::get_if<events::TaskDone>(&events->back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->files_changed, all);
  EXPECT_EQ(done->steps, 3u);
  EXPECT_EQ(done->cost_micro_credits, 30u);
  const std::string written = testing::read_file(r.record());
  EXPECT_TRUE(written.ends_with("\"changed\":[\"a.txt\",\"b.txt\",\"c.txt\"],\"outcome\":\"done\",\"record\":"
                                "\"task_done\",\"spent\":30,\"steps\":3}\n"))
      << written;
}

TEST(Reopen, RecordsReadBackOnResume) {
  EXPECT_FALSE(record_model_place({rec("switch", {{"model", "m"}})}));
  const auto before = record_model_place({rec("switch", {{"model", "s"}}), rec("task", {{"model", "t"}})});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->model, "s") << "the whole list is searched for a switch";
  EXPECT_FALSE(record_model_place({rec("task", {{"model", "t"}}), rec("switch", {{"place", "p"}})}));
  const auto reviewed = records_reviewed_files({rec("reviewed", {{"path", "a"}, {"now", "x"}}),
                                                rec("reviewed", {{"path", "b"}, {"now", "y"}}),
                                                rec("reviewed", {{"path", "a"}, {"now", "z"}, {"reviewed", false}})});
  EXPECT_EQ(reviewed, (std::map<std::string, std::string>{{"b", "y"}}));
  std::vector<std::string> folders = {"/a"};
  records_added_folders({rec("add_dir", {{"folder", "/a"}}), rec("add_dir", {{"folder", "/a/"}})}, folders);
  EXPECT_EQ(folders, (std::vector<std::string>{"/a", "/a/"}));
  EXPECT_EQ(json_from_optional_text(std::nullopt), Json(nullptr));
  EXPECT_EQ(parse_task_mode("Plan"), std::nullopt);
  EXPECT_EQ(parse_task_mode("ask-first"), TaskMode::ask);
}

// One record applied to tables that already hold a marked file and a put-back
// checkpoint: a "reviewed" record is read as a file of that record alone.
TEST(Reopen, OneRecordPutBack) {
  struct Case {
    const char* what;
    Json record;
    std::map<std::string, std::string> reviewed, put_backs;
  };
  const std::map<std::string, std::string> marked{{"a", "x"}}, put{{"c1", "c0"}};
  const std::vector<Case> cases = {
      {"a new mark replaces the old", rec("reviewed", {{"path", "a"}, {"now", "y"}}), {{"a", "y"}}, put},
      {"a mark whose flag isn't true or false still marks", rec("reviewed", {{"path", "b"}, {"now", "y"}, {"reviewed", "no"}}),
       {{"a", "x"}, {"b", "y"}}, put},
      {"reviewed false takes the mark away", rec("reviewed", {{"path", "a"}, {"now", "y"}, {"reviewed", false}}), {}, put},
      {"a mark without a now text takes it away", rec("reviewed", {{"path", "a"}}), {}, put},
      {"a path that isn't a text changes nothing", rec("reviewed", {{"path", 3}, {"now", "y"}}), marked, put},
      {"a checkpoint put back", rec("checkpoint", {{"after", "c2"}, {"put_back", "c1"}}), marked,
       {{"c1", "c0"}, {"c2", "c1"}}},
      {"a checkpoint without put_back", rec("checkpoint", {{"after", "c2"}}), marked, put},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> reviewed = marked, put_backs = put;
    turn_put_back_record(c.record, put_backs, reviewed);
    EXPECT_EQ(reviewed, c.reviewed) << c.what;
    EXPECT_EQ(put_backs, c.put_backs) << c.what;
  }
}

// The reports helpers wrote, kept with the messages that carry them, are the
// resumed task's again: the context map shows them as before.
TEST(Reopen, HelpersReportsComeBackWithTheirMessages) {
  Reopen r;
  {
    TurnState writer("77-0000abcd", r.project(), "m1", TaskOptions{}, [](Event) {});
    writer.record_file.emplace(record_file_create(r.record().parent_path(), "77-0000abcd").value());
    turn_record(writer, "task", {{"folder", r.project().string()}, {"model", "m1"}, {"mode", "ask"}});
    turn_push_message(writer, Json{{"role", "assistant"},
                                   {"content", ""},
                                   {"tool_calls", Json::array({Json{{"id", "sp"},
                                                                    {"type", "function"},
                                                                    {"function", {{"name", "sprout"},
                                                                                  {"arguments", "{}"}}}}})}});
    turn_push_message(writer, Json{{"role", "tool"}, {"tool_call_id", "sp"}, {"name", "sprout"}, {"content", "r"}},
                      {HelperReportLinks{1, "Config", {{"docs", "https://docs.example/"}}}});
    turn_push_message(writer, Json{{"role", "user"}, {"content", "named words"}, {"tovrin_part", "helper"}},
                      {HelperReportLinks{2, "Found", {}}});
    turn_push_message(writer, Json{{"role", "user"}, {"content", "no report"}, {"tovrin_part", "helper"}}, {});
  }
  const std::string text = testing::read_file(r.record());
  std::size_t kept = 0;
  for (std::size_t at = text.find("\"reports\""); at != std::string::npos; at = text.find("\"reports\"", at + 1)) ++kept;
  EXPECT_EQ(kept, 2u) << "only the messages that carry reports keep them: " << text;
  Result<TurnState> s = turn_reopen(r.record(), TaskOptions{}, [](Event) {});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->messages.size(), 4u);
  ASSERT_EQ(s->helper_reports.count("sp"), 1u);
  EXPECT_EQ(s->helper_reports["sp"][0].title, "Config");
  EXPECT_EQ(s->helper_reports["sp"][0].links.size(), 1u);
  ASSERT_EQ(s->named_helper_reports.size(), 1u);
  EXPECT_EQ(s->named_helper_reports.begin()->first, text_key_hex12("named words"));
  EXPECT_EQ(s->named_helper_reports.begin()->second[0].number, 2u);
}

}  // namespace
}  // namespace tovrin::agent
