// Memory notes as a person meets them in tovrin code --memory: a note kept
// with /remember and read by the next task's first message, a note another
// agent left that waits for the person's yes, a "don't" note that fences
// files off from the model's edits, and tovrin forget leaving the notes alone.
// The model is the stand-in; the notes file is read as the person would.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

constexpr std::string_view kNotesHeader = "(Notes from earlier sessions in this project.";

fs::path memory_notes_file(const CodeProject& p) { return p.home() / "code" / "memory" / (p.folder_key() + ".json"); }

Json kept_notes(const CodeProject& p) { return Json::parse(read_file(memory_notes_file(p))); }

// `tovrin code --plain --memory` with the typed lines on standard input.
RunResult typed_session(const CodeProject& p, const ModelStandIn& model, const std::string& lines) {
  RunOptions o;
  o.args = {"code", "--plain", "--memory", "--server", model.v1_url(), "--model", "stub"};
  o.env = p.env;
  o.cwd = p.folder();
  o.stdin_text = lines;
  return run(TOVRIN_BINARY, o);
}

// `tovrin code --plain --memory` fed by the shell lines `feed`, which may call
// `seen REGEX` to wait until the output so far has a line matching it, and
// `again LINE REFUSED REGEX` to type LINE, and type it again each time a new
// REFUSED line comes (a command typed while the turn still finishes), until a
// line matches REGEX.
RunResult fed_session(const CodeProject& p, const ModelStandIn& model, const std::string& feed) {
  RunOptions o;
  o.args = {"-c", "seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; "
                  "echo \"never seen: $1\" >&2; return 1; }\n"
                  "again() { for _ in $(seq 20); do n=$(grep -c \"$2\" \"$T/out\"); echo \"$1\"; "
                  "for _ in $(seq 1200); do grep -qE \"$3\" \"$T/out\" && return 0; "
                  "[ \"$(grep -c \"$2\" \"$T/out\")\" -gt \"$n\" ] && break; sleep 0.05; done; done; "
                  "echo \"never seen: $3\" >&2; return 1; }\n( " + feed + " ) | \"$TOVRIN\" code --plain --memory "
                  "--server " + model.v1_url() + " --model stub > \"$T/out\" 2> \"$T/err\"; status=$?; "
                  "cat \"$T/out\"; cat \"$T/err\" >&2; exit $status"};
  o.env = p.env;
  o.env["TOVRIN"] = TOVRIN_BINARY;
  o.cwd = p.folder();
  return run("/bin/bash", o);
}

// The user messages of every request, joined.
std::string user_texts(const ModelStandIn& model) {
  std::string out;
  for (const std::string& body : model.chat_bodies()) {
    const Json sent = Json::parse(body);
    for (const Json& m : sent["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
  }
  return out;
}

Json note_json(std::uint64_t id, const std::string& kind, const std::string& text, const std::string& source,
               const std::string& state, Json rooted = Json::array()) {
  return Json{{"id", id},          {"kind", kind},     {"key", "k" + std::to_string(id)},
              {"text", text},      {"source", source}, {"state", state},
              {"rooted", rooted},  {"written_ms", 9'000'000'000'000ull},
              {"replaced_ms", nullptr}, {"helped", 0}, {"hurt", 0},
              {"pinned", false},   {"grove", false},   {"used_ms", nullptr}};
}

void write_notes(const CodeProject& p, const Json& notes, std::uint64_t next_id) {
  write_file(memory_notes_file(p), Json{{"subject", p.folder().string()}, {"next_id", next_id}, {"notes", notes}}.dump(2));
}

TEST(Memory, ARememberedNoteIsKeptListedAndReadByTheFirstMessage) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = typed_session(p, model, "/remember the tests need TZ=UTC\n/memory\nrun the tests\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("remembered as memory 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memories: 1 note: the tests need TZ=UTC; /memory keep N or /memory forget N"),
            std::string::npos)
      << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(memory_notes_file(p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json saved = kept_notes(p);
  EXPECT_EQ(saved["next_id"], 2);
  ASSERT_EQ(saved["notes"].size(), 1u);
  EXPECT_EQ(saved["notes"][0]["source"], "you");
  EXPECT_EQ(saved["notes"][0]["state"], "heartwood");
  EXPECT_EQ(saved["notes"][0]["key"], "you: the tests need TZ=UTC");
  const std::string sent = user_texts(model);
  const std::size_t header = sent.find(kNotesHeader);
  ASSERT_NE(header, std::string::npos) << sent;
  EXPECT_NE(sent.find("\n- note: the tests need TZ=UTC", header), std::string::npos) << sent;
}

// The memory commands' own words in plain lines: quotes around what to keep
// are not kept, a form the worker can't take says its usage, another word is
// looked for among the skills and plugins, and an old word's note comes before
// what the command says.
TEST(Memory, TheCommandsWordsAndTheWordsTheyKeep) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = typed_session(p, model,
                              "/remember \"use pnpm\"\n/remember\n/memory keep\n/promote x\n/memory frobnicate\n"
                              "/thinking long\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("remembered as memory 1"), std::string::npos) << r.out;
  const Json saved = kept_notes(p);
  ASSERT_EQ(saved["notes"].size(), 1u);
  EXPECT_EQ(saved["notes"][0]["text"], "use pnpm");
  for (const char* said : {"/remember says what to keep, as /remember use pnpm",
                           "/memory keep N, with the memory's number",
                           "/promote N, with the memory's number from /memory",
                           "looking for /memory among your skills and plugins",
                           "there's no /memory: type / to see the commands; /skills and /plugins list yours"})
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
  const std::size_t note = r.out.find("now /think: /thinking works until the next version");
  const std::size_t level = r.out.find("thinking high from the next step");
  ASSERT_NE(note, std::string::npos) << r.out;
  ASSERT_NE(level, std::string::npos) << r.out;
  EXPECT_LT(note, level) << r.out;
  EXPECT_TRUE(model.chat_bodies().empty());
}

TEST(Memory, WithoutTheOptionTheMemoryCommandsSayMemoryIsOff) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = p.plain(model, "/remember x\n/memory\n/memory keep 3\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("memory is off: tovrin code --memory turns it on"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("there's no memory 3 to change"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(p.home() / "code" / "memory"));
  EXPECT_TRUE(model.chat_bodies().empty());
}

TEST(Memory, AnotherAgentsNoteWaitsForTheYesBeforeAnyRequestReadsIt) {
  CodeProject p;
  const fs::path inbox = p.home() / "code" / "memory" / (p.folder_key() + ".from-agents");
  write_file(inbox / "1-1-0.json", R"({"kind":"fact","text":"the API lives in api/","files":[],"written_ms":1})");
  ModelStandIn model({model_step::text("ok"), model_step::text("ok")}, {"stub"});
  RunResult run1 = p.code(model, {"--memory", "--json", "--run", "x"});
  EXPECT_EQ(run1.status, 0) << run1.err;
  const Json saved = kept_notes(p);
  EXPECT_EQ(saved["next_id"], 2);
  ASSERT_EQ(saved["notes"].size(), 1u);
  EXPECT_EQ(saved["notes"][0]["source"], "agent");
  EXPECT_EQ(saved["notes"][0]["state"], "proposed");
  EXPECT_FALSE(fs::exists(inbox));
  // It waits as one memories event, the list a session offers to keep.
  const std::vector<Json> told = events_of(run1.out, "memory");
  ASSERT_EQ(told.size(), 1u) << run1.out;
  EXPECT_EQ(told[0]["proposed"], Json::array({Json::array({1, "fact, from another agent", "the API lives in api/"})}))
      << told[0];
  EXPECT_EQ(user_texts(model).find("the API lives in api/"), std::string::npos);
  // Kept, it goes with the next task's first message.
  ModelStandIn after({model_step::text("ok")}, {"stub"});
  RunResult r = typed_session(p, after, "/memory keep 1\nlook\n");
  EXPECT_NE(r.out.find("memory 1 kept"), std::string::npos) << r.out;
  EXPECT_NE(user_texts(after).find("- fact: the API lives in api/"), std::string::npos) << user_texts(after);
  EXPECT_EQ(kept_notes(p)["notes"][0]["state"], "sapwood");
}

TEST(Memory, ADontNoteFencesItsFilesOffFromTheModelsEdits) {
  struct Case {
    std::string name;
    Json rooted;
    std::string path;
    bool refused;
  } cases[] = {
      {"the file the note is rooted at", Json::array({Json::array({"gen/a.rs", ""})}), "gen/a.rs", true},
      {"the file itself, written with ./", Json::array({Json::array({"src/x.rs", "0"})}), "./src/x.rs", true},
      {"another file of the same folder", Json::array({Json::array({"gen/a.rs", ""})}), "gen/b.rs", false},
      {"another file", Json::array({Json::array({"gen/a.rs", ""})}), "src/b.rs", false},
  };
  for (const Case& c : cases) {
    CodeProject p;
    p.file("gen/a.rs", "old\n");
    p.file("src/x.rs", "old\n");
    write_notes(p, Json::array({note_json(1, "constraint", "don't change what gen/ holds: it's made by make gen", "you",
                                          "heartwood", c.rooted)}),
                2);
    ModelStandIn model = one_call("write", Json{{"path", c.path}, {"content", "new\n"}});
    RunResult r = p.go(model, "ask", "--json", {"--memory"});
    const std::string refusal = "not allowed by your notes: don't change what gen/ holds: it's made by make gen";
    const std::vector<std::string> results = tool_results(model);
    if (c.refused) {
      EXPECT_EQ(r.status, 0) << c.name << r.err;
      ASSERT_EQ(results.size(), 1u) << c.name;
      EXPECT_NE(results[0].find(refusal), std::string::npos) << c.name << ": " << results[0];
    } else {
      // Not fenced: the write waits for a yes nobody can give in a run.
      EXPECT_EQ(r.out.find(refusal), std::string::npos) << c.name;
      for (const std::string& result : results) EXPECT_EQ(result.find(refusal), std::string::npos) << c.name;
    }
    if (c.refused) {
      EXPECT_EQ(read_file(p.folder() / fs::path(c.path).lexically_normal()), "old\n") << c.name;
    }
  }
}

TEST(Memory, ARememberedDontNoteNamingAFileFencesThatFile) {
  CodeProject p;
  p.file("gen/a.rs", "old\n");
  ModelStandIn model({model_step::tool_call("call_1", "write", Json{{"path", "gen/a.rs"}, {"content", "x"}}.dump()),
                      model_step::text("ok")},
                     {"stub"});
  RunResult r = typed_session(p, model, "/remember don't edit gen/a.rs by hand\nchange it\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const Json note = kept_notes(p)["notes"][0];
  EXPECT_EQ(note["kind"], "constraint");
  ASSERT_EQ(note["rooted"].size(), 1u);
  EXPECT_EQ(note["rooted"][0][0], "gen/a.rs");
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("not allowed by your notes: don't edit gen/a.rs by hand"), std::string::npos)
      << results[0];
  EXPECT_EQ(read_file(p.folder() / "gen/a.rs"), "old\n");
}

TEST(Memory, AFileReadBringsItsNoteOnceAndForgetLeavesTheNotes) {
  CodeProject p;
  p.file("tests/unit.rs", "fn t() {}\n");
  ModelStandIn keep({model_step::text("ok")}, {"stub"});
  RunResult kept = typed_session(p, keep, "/remember the unit tests live in tests/unit.rs.\n");
  ASSERT_NE(kept.out.find("remembered as memory 1"), std::string::npos) << kept.out;
  ModelStandIn model({model_step::tool_call("c1", "read", Json{{"paths", {"./tests/unit.rs", "tests/unit.rs"}}}.dump()),
                      model_step::text("ok")},
                     {"stub"});
  RunResult r = p.code(model, {"--memory", "--json", "--run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  const std::string line =
      "(A note from earlier sessions about tests/unit.rs; it may be out of date: note: the unit tests live in "
      "tests/unit.rs.)";
  const std::size_t at = results[0].find(line);
  ASSERT_NE(at, std::string::npos) << results[0];
  EXPECT_EQ(results[0].find(line, at + 1), std::string::npos) << results[0];
  // tovrin forget deletes tasks and history; the memories stay.
  RunOptions o;
  o.args = {"forget", "--yes"};
  o.env = p.env;
  RunResult forgot = run(TOVRIN_BINARY, o);
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  ASSERT_TRUE(fs::exists(memory_notes_file(p)));
  EXPECT_EQ(kept_notes(p)["notes"][0]["text"], "the unit tests live in tests/unit.rs.");
}

TEST(Memory, APromotedMemoryJoinsTheRulesFileAfterTheYes) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = fed_session(p, model,
                            "echo '/remember never sleep in tests'; seen 'remembered as memory 1'; "
                            "echo '/promote 1'; seen '^       y '; echo y; seen 'TOVRIN.md now says'; "
                            "again '/promote 1' 'after this turn' 'in use to promote'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("TOVRIN.md now says - don't: never sleep in tests"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("there's no memory 1 in use to promote"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(p.folder() / "TOVRIN.md"),
            "# TOVRIN.md\n\nNotes for coding agents, kept by the people who work here.\n\n- don't: never sleep in tests\n");
  EXPECT_EQ(kept_notes(p)["notes"][0]["state"], "deadwood");
  // A no writes nothing.
  CodeProject q;
  ModelStandIn none({model_step::text("ok")}, {"stub"});
  RunResult no = fed_session(q, none,
                             "echo '/remember use pnpm'; seen 'remembered as memory 1'; echo '/promote 1'; "
                             "seen '^       y '; echo n; seen 'not promoted'");
  EXPECT_EQ(no.status, 0) << no.err << no.out;
  EXPECT_FALSE(fs::exists(q.folder() / "TOVRIN.md"));
  EXPECT_EQ(kept_notes(q)["notes"][0]["state"], "heartwood");
  // The card's yes to every edit is a yes too.
  CodeProject e;
  ModelStandIn every({model_step::text("ok")}, {"stub"});
  RunResult all = fed_session(e, every,
                              "echo '/remember use pnpm'; seen 'remembered as memory 1'; echo '/promote 1'; "
                              "seen '^       y '; echo e; seen 'TOVRIN.md now says'");
  EXPECT_EQ(all.status, 0) << all.err << all.out;
  EXPECT_NE(read_file(e.folder() / "TOVRIN.md").find(": use pnpm\n"), std::string::npos)
      << read_file(e.folder() / "TOVRIN.md");
  EXPECT_EQ(kept_notes(e)["notes"][0]["state"], "deadwood");
}

// Plain lines whose input ends right after /promote: nobody is left to say yes
// on the card, so the memory stays a memory and TOVRIN.md isn't made.
TEST(Memory, PromotingWhenTheInputHasEndedSaysWhoIsMissing) {
  CodeProject p;
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  write_notes(p, Json::array({note_json(1, "constraint", "never sleep in tests", "you", "heartwood")}), 2);
  RunResult r = typed_session(p, model, "/promote 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("promoting needs someone to say yes: use tovrin code's screen"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not promoted"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(p.folder() / "TOVRIN.md"));
  EXPECT_EQ(kept_notes(p)["notes"][0]["state"], "heartwood");
}

TEST(Memory, LearningProposesWhatTheAnswerHoldsAndWaitsForTheYes) {
  CodeProject p;
  const std::string answer =
      "Here is what I saw:\n"
      "{\"kind\": \"command\", \"key\": \"tests\", \"text\": \"make check runs the tests\"}\n"
      "{\"kind\": \"fact\", \"key\": \"push\", \"text\": \"then git push to main\"}\n"
      "{\"kind\": \"fact\", \"key\": \"late\", \"text\": \"a fourth line is never read\"}\n";
  ModelStandIn model({model_step::text("done"), model_step::text(answer)}, {"stub"});
  RunResult r = fed_session(p, model, "echo 'run the tests'; seen 'done'; again /learn "
                                      "'learn after this turn\\|memories wait for this turn' 'memory to keep'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // The screen's list of memories to keep shows them, as it does a turn's own.
  EXPECT_NE(r.out.find("1 memory to keep"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("command: make check runs the tests"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/memory keep N keeps one"), std::string::npos) << r.out;
  const Json saved = kept_notes(p);
  ASSERT_EQ(saved["notes"].size(), 1u);  // the risky one is refused, the fourth line unread
  EXPECT_EQ(saved["notes"][0]["state"], "proposed");
  EXPECT_EQ(saved["notes"][0]["source"], "model");
  EXPECT_EQ(saved["notes"][0]["key"], "learned: tests");
  const Json learn = request(model, 1);
  EXPECT_EQ(learn.value("max_tokens", 0), 800);
  EXPECT_EQ(learn.value("reasoning_effort", ""), "low");
  EXPECT_TRUE(!learn.contains("tools") || learn["tools"].empty());
  EXPECT_TRUE(learn["messages"].back()["content"].get<std::string>().starts_with("From this task so far, propose"));
}

// A message queued while /learn works waits for it, and the key that takes a
// queued message back does so then too, as while a turn works.
TEST(Memory, AMessageQueuedWhileLearningCanBeTakenBack) {
  CodeTerminal term;
  ModelStandIn model({model_step::text("done"), model_step::slow(model_step::text("nothing"), 600'000)}, {"stub"});
  term.open_shell(130, 40);
  term.run_code("--memory --server " + model.v1_url() + " --model stub");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("run the tests");
  ASSERT_TRUE(term.wait_screen("type what's next")) << term.screen();
  term.type("/learn");
  // The learning step has reached the model, which holds its answer.
  ASSERT_TRUE(term.wait_until([&] { return model.chat_bodies().size() >= 2; })) << term.screen();
  term.type("then tidy up");
  ASSERT_TRUE(term.wait_screen("queued  then tidy up")) << term.screen();
  term.keys("Up");
  ASSERT_TRUE(term.wait_until([&] {
    const std::string shown = term.screen();
    return shown.find("queued  then tidy up") == std::string::npos && shown.find("then tidy up") != std::string::npos;
  })) << term.screen();
  EXPECT_EQ(term.screen().find("that waits for /learn"), std::string::npos) << term.screen();
  term.keys("C-c");  // empties the typing area
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("then tidy up") == std::string::npos; })) << term.screen();
  term.keys("Escape");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("esc stop") == std::string::npos; })) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_EQ(model.chat_bodies().size(), 2u);  // the message taken back never went
}

TEST(Memory, ContextListsTheNextStepAndADroppedResultComesBack) {
  CodeProject p;
  p.file("a.txt", "the secret word is plum\n");
  ModelStandIn model({model_step::tool_call("c1", "read", Json{{"path", "a.txt"}}.dump()), model_step::text("read it"),
                      model_step::text("ok"), model_step::text("ok again")},
                     {"stub"});
  RunResult r = fed_session(p, model,
                            "echo 'read a.txt'; seen 'read it'; "
                            // The turn may still be ending: /context then waits, and is asked again.
                            "for _ in $(seq 50); do k=$(grep -c 'waits for this turn to end' \"$T/out\"); "
                            "echo /context; "
                            "until grep -q 'the next step reads about' \"$T/out\" || "
                            "[ $(grep -c 'waits for this turn to end' \"$T/out\") -gt $k ]; do sleep 0.05; done; "
                            "grep -q 'the next step reads about' \"$T/out\" && break; sleep 0.2; done; "
                            "seen 'the next step reads about'; "
                            // The notice wraps wherever its width falls: its lines are read as one.
                            "n=$(tr '\\n' ' ' < \"$T/out\" | grep -oE '[0-9]+ +result' | head -1 | cut -d' ' -f1); "
                            "echo \"/context drop $n\"; seen 'is out of what the next step reads'; echo again; "
                            "seen ' step 3$'; "
                            // The turn may still be ending: a drop then waits, and is asked again.
                            "for _ in $(seq 50); do k=$(grep -c 'waits for this turn to end' \"$T/out\"); "
                            "echo \"/context drop $n\"; "
                            "until grep -q 'is back in what' \"$T/out\" || "
                            "[ $(grep -c 'waits for this turn to end' \"$T/out\") -gt $k ]; do sleep 0.05; done; "
                            "grep -q 'is back in what' \"$T/out\" && break; sleep 0.2; done; "
                            "echo more; seen 'ok again'");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("the next step reads about "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step 1's result is back in what the next step reads"), std::string::npos) << r.out;
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 4u) << r.out;
  EXPECT_NE(bodies[1].find("plum"), std::string::npos);
  EXPECT_EQ(bodies[2].find("plum"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[3].find("plum"), std::string::npos);
}

// A task's commands teach the notes: the test command that passed waits as a
// "test" note, a program that isn't there as a "don't"; once kept, the next
// task reads the note with its first message and a pass counts for it.
TEST(Memory, ATasksCommandsProposeNotesThatCountOnceKept) {
  CodeProject p;
  p.file("Makefile", "check:\n\t@echo all good\n");
  ModelStandIn first({model_step::tool_call("c1", "run", Json{{"command", "make check"}}.dump()),
                      model_step::tool_call("c2", "run", Json{{"command", "frobnicate-tool --all"}}.dump()),
                      model_step::text("checked")},
                     {"stub"});
  RunResult r = p.code(first, {"--mode", "go", "--memory", "--json", "--run", "check the project"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json saved = kept_notes(p);
  ASSERT_EQ(saved["notes"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["notes"][0]["key"], "test");
  EXPECT_EQ(saved["notes"][0]["text"], "make check");
  EXPECT_EQ(saved["notes"][0]["state"], "proposed");
  EXPECT_EQ(saved["notes"][1]["key"], "no: frobnicate-tool --all");
  EXPECT_EQ(saved["notes"][1]["kind"], "constraint");
  EXPECT_EQ(saved["notes"][1]["source"], "seen");
  // The person keeps the test note; the next task is given it and passes with it.
  ModelStandIn quiet({model_step::text("ok")}, {"stub"});
  RunResult kept = typed_session(p, quiet, "/memory keep 1\n");
  ASSERT_NE(kept.out.find("memory 1 kept"), std::string::npos) << kept.out;
  ModelStandIn next({model_step::tool_call("c1", "run", Json{{"command", "make check"}}.dump()), model_step::text("ok")},
                    {"stub"});
  r = p.code(next, {"--mode", "go", "--memory", "--json", "--run", "check again"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string sent = user_texts(next);
  const std::size_t header = sent.find(kNotesHeader);
  ASSERT_NE(header, std::string::npos) << sent;
  EXPECT_NE(sent.find("\n- command: make check", header), std::string::npos) << sent;
  saved = kept_notes(p);
  EXPECT_EQ(saved["notes"][0]["state"], "sapwood");
  EXPECT_EQ(saved["notes"][0]["helped"], 1);
  EXPECT_TRUE(saved["notes"][0]["used_ms"].is_number()) << saved.dump();
  EXPECT_EQ(saved["notes"].size(), 2u);  // the same command proposes no second note
}

// /init surveys the project: the overview shows as the tree card, and the
// model reads it after the message, which the person sees alone.
TEST(Memory, InitSendsTheProjectsOverviewWithItsMessage) {
  CodeProject p;
  ModelStandIn quiet({model_step::text("ok")}, {"stub"});
  ASSERT_EQ(typed_session(p, quiet, "/remember the tests need TZ=UTC\n").status, 0);
  p.file("AGENTS.md", "# Agents\nBuild with make.\n");
  ModelStandIn model({model_step::text("Drafted.")}, {"stub"});
  RunResult r = fed_session(p, model, "echo n; seen 'runs without them'; echo /init; seen Drafted");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string sent = user_texts(model);
  const std::size_t survey = sent.find("What tovrin code keeps about this project now");
  ASSERT_NE(survey, std::string::npos) << sent << r.out << r.err;
  EXPECT_LT(sent.find("draft an AGENTS.md at its root"), survey);
  EXPECT_NE(sent.find("RULES: AGENTS.md, 2 lines\n", survey), std::string::npos) << sent;
  EXPECT_NE(sent.find("MEMORY: 1 confirmed \u00b7 0 new \u00b7 0 waiting for you \u00b7 0 unused \u00b7 0 retired", survey),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("TASKS: ", survey), std::string::npos) << sent;
  // The card in the transcript, and the person's own line without the survey.
  EXPECT_NE(r.out.find("TREE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 confirmed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("What tovrin code keeps about this project now"), std::string::npos) << r.out;
}

// One rules file has one line count: a final line feed opens no further line,
// in /tree's words and in the overview /init sends.
TEST(Memory, ARulesFileHasOneLineCountInTheTreeAndTheOverview) {
  CodeProject p;
  p.file("AGENTS.md", "# Agents\nBuild with make.\nTest with make check.\n");
  ModelStandIn model({model_step::text("Drafted.")}, {"stub"});
  RunResult r = fed_session(p, model,
                            "echo n; seen 'runs without them'; echo /tree; seen 'AGENTS.md \\(3 lines\\)'; "
                            "echo /init; seen Drafted");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("AGENTS.md (3 lines)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("4 lines"), std::string::npos) << r.out;
  const std::string sent = user_texts(model);
  EXPECT_NE(sent.find("RULES: AGENTS.md, 3 lines\n"), std::string::npos) << sent;
}

}  // namespace
}  // namespace tovrin::testing
