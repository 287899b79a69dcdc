// The task tree read from record values: the kinds the turn writes, the
// attempts, the notes of what went wrong, helpers, and the file reader's
// refusals.
#include "cli/tui/tree/task_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

using json::Json;

std::vector<Json> tt_lines(std::initializer_list<const char*> lines) {
  std::vector<Json> out;
  for (const char* l : lines) out.push_back(Json::parse(l));
  return out;
}

TaskTree tt_built(std::initializer_list<const char*> lines) {
  auto tree = task_tree_build("/s/2026-12-01-abc.jsonl", tt_lines(lines));
  EXPECT_TRUE(tree);
  return tree ? *tree : TaskTree{};
}

std::vector<std::string> tt_note_texts(const TaskTree& t) {
  std::vector<std::string> out;
  for (const auto& n : t.notes) out.push_back(n.step ? std::to_string(*n.step) + ": " + n.text : n.text);
  return out;
}

TEST(TaskTree, NoTaskRecordGivesNoTree) {
  EXPECT_FALSE(task_tree_build("/s/a.jsonl", tt_lines({R"({"record":"step","step":1})", R"({"record":"reply","text":"hi"})"})));
}

TEST(TaskTree, ATurnWithCallsResultsAndCosts) {
  TaskTree t = tt_built({
      R"({"record":"task","at_ms":5,"model":"m1","place":"this computer","folder":"/p","mode":"code","name":"fix it"})",
      R"({"record":"mark","text":"\n  fix the parser  \nplease","at_ms":6})",
      R"({"record":"step","step":1,"at_ms":7})",
      R"({"record":"reply","step":1,"text":"reading","thinking_chars":12,"cost":{"micro_credits":30,"read":100,"written":7,"thinking":4,"species":"pine","entry":9,"prices":[1,2]},"calls":[{"id":"c1","name":"read","arguments":"{\"path\":\"src/a.rs\"}"}]})",
      R"({"record":"tool_result","step":1,"id":"c1","ok":false,"summary":"no such file"})",
      R"({"record":"message","joined":true,"text":"also the tests","at_ms":8})",
      R"({"record":"message","text":"not joined"})",
      R"({"record":"step","step":2,"at_ms":9})",
      R"({"record":"reply","step":2,"text":"  done  ","cost":{"micro_credits":20,"read":50,"written":3}})",
      R"({"record":"task_done","outcome":"done","changed":["src/a.rs",3]})",
  });
  EXPECT_EQ(t.id, "2026-12-01-abc");
  EXPECT_EQ(t.name, "fix it");
  EXPECT_EQ(t.title, "fix the parser");
  EXPECT_EQ(t.started_ms, 5u);
  EXPECT_EQ(t.last_ms, 9u);
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_FALSE(t.messages[0].joined);
  EXPECT_TRUE(t.messages[1].joined);
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].message, 0u);
  EXPECT_EQ(t.steps[1].message, 1u);
  EXPECT_EQ(t.steps[0].answered_by, "an NVIDIA computer");
  EXPECT_EQ(t.steps[0].thinking_chars, 12u);
  EXPECT_EQ(t.steps[0].thinking, 4u);
  EXPECT_EQ(t.steps[1].thinking_chars, 0u);
  EXPECT_EQ(t.steps[0].entry, 9u);
  EXPECT_EQ(t.steps[0].prices, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  ASSERT_EQ(t.steps[0].calls.size(), 1u);
  EXPECT_EQ(t.steps[0].calls[0].title, "src/a.rs");
  EXPECT_EQ(t.steps[0].calls[0].status, CallStatus::DidntWork);
  EXPECT_EQ(t.micro_credits, 50u);
  EXPECT_EQ(t.read, 150u);
  EXPECT_EQ(t.last_answer, "  done  ");
  EXPECT_EQ(t.outcome, "done");
  EXPECT_EQ(t.changed, std::vector<std::string>{"src/a.rs"});
  EXPECT_EQ(tt_note_texts(t), std::vector<std::string>{"1: read src/a.rs didn't work: no such file"});
}

TEST(TaskTree, RecordsThatNeedAStepAreDroppedBeforeTheFirst) {
  TaskTree t = tt_built({
      R"({"record":"task","model":"m"})",
      R"({"record":"step_failed","step":4,"error":"timed out"})",
      R"({"record":"goal","command":"make","state":"passed"})",
      R"({"record":"reply","text":"early","cost":{"micro_credits":5}})",
  });
  EXPECT_TRUE(t.steps.empty());
  EXPECT_EQ(t.micro_credits, 5u);  // the totals still count
  // step_failed's note is the one part that needs no step.
  EXPECT_EQ(tt_note_texts(t), std::vector<std::string>{"4: the step didn't come back: timed out"});
}

TEST(TaskTree, NotesOfWhatWentWrong) {
  struct Case {
    const char* record;
    std::string note;  // "" for none
  };
  const std::vector<Case> cases = {
      {R"({"record":"hook","code":2,"command":"lint"})", "1: a hook failed: lint, exit 2"},
      {R"({"record":"hook","code":-1,"command":"lint"})", "1: a hook failed: lint, exit -1"},
      {R"({"record":"hook","timed_out":true,"command":"lint"})", "1: a hook failed: lint, it timed out"},
      {R"({"record":"hook","code":0,"command":"lint"})", ""},
      {R"({"record":"tests","code":1,"command":"ctest","seconds":2.5})", "1: the tests failed: ctest, exit 1"},
      {R"({"record":"tests","command":"ctest"})", "1: the tests didn't finish: ctest"},
      {R"({"record":"tests","code":0,"command":"ctest"})", ""},
      {R"({"record":"stuck","stopped":true,"said":"reading the same file"})", "1: going round in circles: reading the same file"},
      {R"({"record":"task_done","outcome":"budget"})", "1: it stopped: out of budget"},
      {R"({"record":"answer","step":1,"tool":"run","answer":"No, not that"})", "1: you said no: No, not that"},
      {R"({"record":"answer","step":1,"tool":"run","answer":"Stop"})", "1: you said no: Stop"},
      {R"({"record":"answer","tool":"run","answer":"Yes"})", ""},
  };
  for (const Case& c : cases) {
    TaskTree t = tt_built({R"({"record":"task","model":"m"})", R"({"record":"step","step":1})",
                           R"({"record":"tool_call","id":"c","tool":"run","arguments":{"command":"ls"}})",
                           R"({"record":"question","tool":"run","what":"may I?"})", c.record});
    const auto notes = tt_note_texts(t);
    if (c.note.empty()) EXPECT_TRUE(notes.empty()) << c.record;
    else EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.record;
  }
}

TEST(TaskTree, ACallOfTheReplyAndItsOwnRecordAreOneCall) {
  // The reply lists its calls without ids; the call's own record names it.
  TaskTree t = tt_built({
      R"({"record":"task","model":"m"})",
      R"({"record":"step","step":1})",
      R"({"record":"reply","step":1,"calls":[{"name":"write","arguments":{"path":"a"}},{"name":"run","arguments":{"command":"ls"}}]})",
      R"({"record":"tool_call","step":1,"id":"c1","tool":"write","arguments":{"path":"a"}})",
      R"({"record":"tool_result","step":1,"id":"c1","ok":true,"summary":"wrote a"})",
      R"({"record":"tool_call","step":1,"id":"c2","tool":"run","arguments":{"command":"ls"}})",
      R"({"record":"tool_call","step":1,"id":"c2","tool":"run","arguments":{"command":"ls"}})",
  });
  ASSERT_EQ(t.steps[0].calls.size(), 2u);
  EXPECT_EQ(t.steps[0].calls[0].id, "c1");
  EXPECT_EQ(t.steps[0].calls[0].summary, "wrote a");
  EXPECT_EQ(t.steps[0].calls[1].id, "c2");
  EXPECT_EQ(t.steps[0].calls[1].status, CallStatus::NeverFinished);
}

// A call's title is the editor's short title of it, by the tool's own arguments.
TEST(TaskTree, ACallsTitleIsTheEditorsShortTitle) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"read", Json{{"paths", {"src/a.rs", " ", "src/b.rs"}}}, "src/a.rs, src/b.rs"},
      {"search", Json{{"text", "fn main"}}, "\u201cfn main\u201d"},
      {"ask", Json{{"question", "which one?"}}, "a question for you"},
      {"mcp", Json{{"server", "docs"}, {"tool", "find"}}, "docs \u00b7 find"},
      {"run", Json{{"command", "make test"}}, "make test"},
      {"write", Json{{"path", "notes.md"}}, "notes.md"},
  };
  for (const Case& c : cases) {
    const std::vector<Json> v = {Json{{"record", "task"}, {"model", "m"}}, Json{{"record", "step"}, {"step", 1}},
                                 Json{{"record", "tool_call"}, {"id", "c"}, {"tool", c.tool}, {"arguments", c.arguments}}};
    auto t = task_tree_build("/s/a.jsonl", v);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->steps[0].calls.size(), 1u);
    EXPECT_EQ(t->steps[0].calls[0].title, c.title) << c.tool;
  }
}

TEST(TaskTree, TheSameCallThreeTimesInARowIsNotedOnce) {
  std::vector<Json> v = tt_lines({R"({"record":"task","model":"m"})", R"({"record":"step","step":1})"});
  for (int i = 0; i < 5; ++i) {
    v.push_back(Json{{"record", "tool_call"}, {"id", "c" + std::to_string(i)}, {"tool", "run"},
                     {"arguments", Json{{"command", "make"}}}});
    v.push_back(Json{{"record", "tool_result"}, {"id", "c" + std::to_string(i)}, {"ok", true}, {"step", 1}});
  }
  auto t = task_tree_build("/s/a.jsonl", v);
  ASSERT_TRUE(t);
  EXPECT_EQ(tt_note_texts(*t), std::vector<std::string>{"1: the same call three times in a row: run make"});
}

TEST(TaskTree, GoalLines) {
  struct Case {
    const char* record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"record":"goal","command":"make","state":"blocked","same":3,"code":2})",
       "blocked: the goal's `make` failed the same way 3 times in a row, exit 2"},
      {R"({"record":"goal","command":"make","state":"passed"})", "the goal is met: `make` passes"},
      {R"({"record":"goal","command":"make","state":"failed","ran":false,"same":2})",
       "the goal's `make` fails as before, nothing changed (2 the same way in a row)"},
      {R"({"record":"goal","command":"make","state":"failed","same":1,"code":1})",
       "the goal's `make` failed, exit 1 (1 the same way in a row)"},
      {R"({"record":"goal","command":"make","state":"set"})", ""},
  };
  for (const Case& c : cases) {
    TaskTree t = tt_built({R"({"record":"task","model":"m"})", R"({"record":"step","step":1})", c.record});
    const auto& notes = t.steps.at(0).notes;
    if (c.line.empty()) EXPECT_TRUE(notes.empty()) << c.record;
    else EXPECT_EQ(notes, std::vector<std::string>{c.line}) << c.record;
  }
}

TEST(TaskTree, OnlyARunOutsideTheSandboxIsNotedAsOne) {
  struct Case {
    const char* record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"record":"outside","step":1,"command":"make","package":null,"outside":["make"],"inside":[]})",
       "ran outside the sandbox, as you, with your o: make"},
      // Refused before anyone was asked: nothing went outside.
      {R"({"record":"outside","command":"make","refused":"plan mode runs nothing outside the sandbox"})", ""},
  };
  for (const Case& c : cases) {
    TaskTree t = tt_built({R"({"record":"task","model":"m"})", R"({"record":"step","step":1})", c.record});
    const auto& notes = t.steps.at(0).notes;
    if (c.line.empty()) EXPECT_TRUE(notes.empty()) << c.record;
    else EXPECT_EQ(notes, std::vector<std::string>{c.line}) << c.record;
  }
}

TEST(TaskTree, RewindAndAttemptMarkEarlierMessages) {
  TaskTree t = tt_built({
      R"({"record":"task","model":"m"})",
      R"({"record":"mark","text":"one"})",
      R"({"record":"mark","text":"two"})",
      R"({"record":"message","joined":true,"text":"two and a half"})",
      R"({"record":"rewind","to":2})",
      R"({"record":"mark","text":"two again"})",
  });
  ASSERT_EQ(t.messages.size(), 4u);
  EXPECT_EQ(t.attempt, 2u);
  EXPECT_EQ(t.attempts, 2u);
  EXPECT_FALSE(t.messages[0].earlier_attempt);
  EXPECT_TRUE(t.messages[1].earlier_attempt);
  EXPECT_TRUE(t.messages[2].earlier_attempt);
  EXPECT_FALSE(t.messages[3].earlier_attempt);
  EXPECT_EQ(t.messages[3].attempt, 2u);

  // Back to the first attempt: its messages count again, the new one is earlier.
  auto back = task_tree_build("/s/a.jsonl", [&] {
    auto v = tt_lines({R"({"record":"task","model":"m"})", R"({"record":"mark","text":"one"})",
                       R"({"record":"mark","text":"two"})", R"({"record":"message","joined":true,"text":"j"})",
                       R"({"record":"rewind","to":2})", R"({"record":"mark","text":"two again"})",
                       R"({"record":"attempt","n":1})"});
    return v;
  }());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attempt, 1u);
  EXPECT_FALSE(back->messages[1].earlier_attempt);
  EXPECT_FALSE(back->messages[2].earlier_attempt);  // joined: takes the flag of the message before it
  EXPECT_TRUE(back->messages[3].earlier_attempt);
}

TEST(TaskTree, AMarkClearsTheOutcomeOfTheTurnBefore) {
  TaskTree t = tt_built({R"({"record":"task","model":"m"})", R"({"record":"task_done","outcome":"done"})",
                         R"({"record":"mark","text":"more"})"});
  EXPECT_FALSE(t.outcome);
}

TEST(TaskTree, SwitchesAndModes) {
  TaskTree t = tt_built({
      R"({"record":"task","model":"a","place":"public network","mode":"code"})",
      R"({"record":"step","step":1})",
      R"({"record":"switch","model":"b","place":"this computer","at_ms":3})",
      R"({"record":"step","step":2})",
      R"({"record":"mode","mode":"plan"})",
  });
  ASSERT_EQ(t.switches.size(), 1u);
  EXPECT_EQ(t.switches[0].from_model, "a");
  EXPECT_EQ(t.switches[0].to_model, "b");
  EXPECT_EQ(t.switches[0].step, 1u);
  EXPECT_EQ(t.steps[1].model, "b");
  EXPECT_EQ(t.steps[1].place, "this computer");
  EXPECT_EQ(t.last_place, "this computer");
  EXPECT_EQ(t.mode, "plan");
  ASSERT_EQ(t.mode_switches.size(), 2u);
  EXPECT_EQ(t.mode_switches[1].from_mode, "code");
  EXPECT_EQ(t.mode_switches[1].after_step, 2u);
}

// The models a task used, once each in order of first use: going back to the
// first model adds nothing, and a task that never switched has its one model.
TEST(TaskTree, TheModelsATaskUsed) {
  const TaskTree back = tt_built({
      R"({"record":"task","model":"a"})",
      R"({"record":"switch","model":"b"})",
      R"({"record":"switch","model":"a"})",
      R"({"record":"switch","model":"c"})",
  });
  EXPECT_EQ(task_models_used(back), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(task_models_used(tt_built({R"({"record":"task","model":"only"})"})), std::vector<std::string>{"only"});
}

TEST(TaskTree, HowACheckEndedInWords) {
  const struct {
    std::optional<std::int64_t> code;
    std::string words;
    std::string_view css;
  } cases[] = {{0, "passed", "ok"}, {1, "failed, exit 1", "error"}, {-1, "failed, exit -1", "error"},
               {std::nullopt, "didn't finish", "error"}};
  for (const auto& c : cases) {
    const auto [words, css] = check_outcome_words(c.code);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(css, c.css) << c.words;
  }
}

TEST(TaskTree, HelpersNestAndAddToTheTotals) {
  TaskTree t = tt_built({
      R"({"record":"task","model":"m"})",
      R"({"record":"step","step":1})",
      R"({"record":"reply","step":1,"text":"","cost":{"micro_credits":10,"read":1,"written":1}})",
      R"({"record":"helper","helper":1,"step":1,"job":"look at the docs","at_ms":4})",
      R"({"record":"helper_step","helper":1,"step":1})",
      R"({"record":"helper_reply","helper":1,"step":1,"text":"found it","cost":{"micro_credits":7,"read":2,"written":3}})",
      R"({"record":"helper_done","helper":1,"outcome":"stopped"})",
      R"({"record":"helper_done","helper":1,"outcome":"done"})",
  });
  ASSERT_EQ(t.helpers.size(), 1u);
  const TreeHelper& h = t.helpers[0];
  EXPECT_EQ(h.job, "look at the docs");
  EXPECT_EQ(h.from_step, 1u);
  EXPECT_EQ(h.end, "stopped");  // the first end counts
  ASSERT_EQ(h.steps.size(), 1u);
  EXPECT_EQ(h.steps[0].reply, "found it");
  EXPECT_EQ(t.micro_credits, 17u);
  EXPECT_EQ(t.written, 4u);
  EXPECT_EQ(h.trouble, (std::vector<TreeNote>{{"it stopped: you stopped it", 1}})) << "at the helper's last step";
  // The task's note says at which of the helper's own steps it happened.
  EXPECT_EQ(tt_note_texts(t), std::vector<std::string>{"1: helper 1 at its step 1: it stopped: you stopped it"});
}

// How a helper ended, in words, and the trouble its end adds: at its last
// step when it took one, "at a limit" only when it reported something.
TEST(TaskTree, AHelpersEndInWordsAndItsTrouble) {
  const struct {
    const char* done;     // the helper_done record's fields after "helper":1
    bool with_step;       // the helper took a step
    std::string words;
    std::optional<TreeNote> trouble;
  } cases[] = {
      {"", true, "no end written", std::nullopt},
      {R"(,"outcome":"done")", true, "reported", std::nullopt},
      {R"(,"outcome":"steps","report":"half of it")", true, "reported at its step limit",
       TreeNote{"it stopped at a limit: reported at its step limit", 1}},
      {R"(,"outcome":"steps")", true, "reported at its step limit", TreeNote{"it stopped: reported at its step limit", 1}},
      {R"(,"outcome":"steps","why":"ten steps")", false, "reported at a limit: ten steps",
       TreeNote{"it stopped: reported at a limit: ten steps", std::nullopt}},
      {R"(,"outcome":"budget","report":"some")", true, "reported as its share of the credits ran out",
       TreeNote{"it stopped at a limit: reported as its share of the credits ran out", 1}},
      {R"(,"outcome":"budget","report":"  ")", true, "didn't report: ", TreeNote{"it stopped: didn't report: ", 1}},
      {R"(,"outcome":"error","why":"the model didn't answer")", true, "failed: the model didn't answer",
       TreeNote{"it stopped: failed: the model didn't answer", 1}},
      {R"(,"outcome":"error","why":"its share of the seeds ran out")", true, "failed: its share of the credits ran out",
       TreeNote{"it stopped: failed: its share of the credits ran out", 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {R"({"record":"task","model":"m"})", R"({"record":"step","step":1})",
                                      R"({"record":"helper","helper":1,"step":1,"job":"j"})"};
    if (c.with_step) lines.push_back(R"({"record":"helper_step","helper":1,"step":1})");
    if (*c.done) lines.push_back(std::string(R"({"record":"helper_done","helper":1)") + c.done + "}");
    std::vector<Json> values;
    for (const std::string& l : lines) values.push_back(Json::parse(l));
    auto built = task_tree_build("/s/2026-12-01-abc.jsonl", values);
    ASSERT_TRUE(built) << c.done;
    const TaskTree& t = *built;
    ASSERT_EQ(t.helpers.size(), 1u) << c.done;
    const TreeHelper& h = t.helpers[0];
    EXPECT_EQ(helper_end_words(h), c.words) << c.done;
    if (c.trouble) EXPECT_EQ(h.trouble, std::vector<TreeNote>{*c.trouble}) << c.done;
    else EXPECT_TRUE(h.trouble.empty()) << c.done;
  }
}

// A helper's number is read only as a whole number (a text counts as 0), its
// end only from a "helper_done" whose number is one, its files read only from
// the texts of "read"; "Helper" and "helper " are no helper records.
TEST(TaskTree, AHelpersNumberEndAndFilesAreReadStrictly) {
  std::vector<Json> values;
  for (const char* l : {
           R"({"record":"task","model":"m"})",
           R"({"record":"step","step":1})",
           R"({"record":"helper","helper":"3","step":1,"job":"j"})",
           R"({"record":"helper_done","helper":"x","outcome":"error","why":"not this one"})",
           R"({"record":"helper_done","helper":0,"outcome":"done","read":[1,"a.txt",{"b":1},"b.txt"]})",
           R"({"record":"Helper","helper":2,"step":1,"job":"k"})",
           R"({"record":"helper ","helper":4,"step":1,"job":"l"})",
       })
    values.push_back(Json::parse(l));
  auto built = task_tree_build("/s/2026-12-01-abc.jsonl", values);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->helpers.size(), 1u);
  const TreeHelper& h = built->helpers[0];
  EXPECT_EQ(h.number, 0u);
  EXPECT_EQ(h.job, "j");
  EXPECT_EQ(h.end, "done");
  EXPECT_EQ(h.why, "");
  EXPECT_EQ(h.files_read, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(helper_end_words(h), "reported");
  EXPECT_TRUE(h.trouble.empty());
}

TEST(TaskTree, FirstLineTitle) {
  EXPECT_EQ(first_line_title(""), "");
  EXPECT_EQ(first_line_title("\n  \r\n  hello  \r\nworld"), "hello");
  EXPECT_EQ(first_line_title(std::string(90, 'x')), std::string(90, 'x'));
  EXPECT_EQ(first_line_title(std::string(91, 'x')), std::string(90, 'x') + "...");
  // Characters, not bytes: 91 two-byte letters are cut after 90 of them.
  std::string long_word;
  for (int i = 0; i < 91; ++i) long_word += "\u00e9";
  EXPECT_EQ(first_line_title(long_word), long_word.substr(0, 180) + "...");
}

TEST(TaskTree, TheFileReaderSkipsDamagedLinesAndRefusesWhatIsNotAFile) {
  ::tovrin::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  {
    std::ofstream out(file);
    out << R"({"record":"task","model":"m"})" << "\n{not json\n" << R"({"record":"mark","text":"hi"})" << "\n";
  }
  auto tree = task_tree_of_file(file, nullptr);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->messages.size(), 1u);
  EXPECT_TRUE(tt_note_texts(*tree).empty());  // a line that isn't JSON is skipped, as every reader skips it

  const auto pipe = dir.path() / "p.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(task_tree_of_file(pipe, nullptr));  // never blocks on a named pipe
  EXPECT_FALSE(task_tree_of_file(dir.path() / "missing.jsonl", nullptr));
}

}  // namespace
}  // namespace tovrin::tui
