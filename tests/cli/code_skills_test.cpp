// Skills end to end: a trusted project skill named by its front matter is
// listed to the model, read as skill:NAME and counted in the use record; an
// untrusted one reaches no request; /NAME runs a skill and /skills lists it
// with its uses; /skills check's card; the same commands passing in several
// tasks bring the offer of a skill draft, whose cards take their keys (typed
// lines in plain lines, keys on the full screen in tmux); and the completion
// menu lists the project's skills.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using code_project::events_of;
using code_project::notes_of;

constexpr const char* kRelease =
    "---\nname: release\ndescription: Cut a release of the project and tag it.\n---\n"
    "1. Run `make dist` with $ARGUMENTS.\n2. Tag the commit.\n";

struct SkillsProject : CodeProject {
  explicit SkillsProject(bool with_release = true) {
    if (with_release) file(".agents/skills/rel/SKILL.md", kRelease);
  }

  // The person's yes to the folder's own files, typed in a session in plain lines.
  void trust_by_yes() const {
    const RunResult r = typed("y\n");
    ASSERT_TRUE(fs::exists(home() / "code" / "trust" / (folder_key() + ".json"))) << r.out << r.err;
  }

  // `tovrin code --plain` with the typed lines on standard input.
  RunResult typed(const std::string& lines, const ModelStandIn* model = nullptr) const {
    ModelStandIn quiet({model_step::text("ok")}, {"stub"});
    RunOptions o;
    o.args = {"code", "--plain", "--server", (model ? *model : quiet).v1_url(), "--model", "stub"};
    o.env = env;
    o.cwd = folder();
    o.stdin_text = lines;
    return run(TOVRIN_BINARY, o);
  }

  // `tovrin code --plain` fed by the shell lines `feed`, which may call `seen
  // REGEX` to wait until the output so far has a line matching it.
  RunResult fed(const ModelStandIn& model, const std::string& feed, const std::string& options = "") const {
    RunOptions o;
    o.args = {"-c", "seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; "
                    "echo \"never seen: $1\" >&2; return 1; }\n( " + feed + " ) | \"$TOVRIN\" code --plain " +
                    options + " --server " + model.v1_url() + " --model stub > \"$T/out\" 2> \"$T/err\"; status=$?; "
                    "cat \"$T/out\"; cat \"$T/err\" >&2; exit $status"};
    o.env = env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = folder();
    return run("/bin/bash", o);
  }

  RunResult task(const ModelStandIn& model, const std::string& words = "go", std::vector<std::string> more = {}) const {
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "stub", "--json", "--run", words};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  Json use_record() const {
    const fs::path path = home() / "code" / "skills" / (folder_key() + ".json");
    std::ifstream in(path);
    if (!in) return Json();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }
};

// The output with every run of white space made one space: notices wrap at
// the terminal's width.
std::string skills_flat(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

std::string system_text(const ModelStandIn& model, std::size_t index) {
  for (const Json& m : code_project::request(model, index).value("messages", Json::array()))
    if (m.value("role", "") == "system") return m.value("content", "");
  return "";
}

std::string last_user_text(const ModelStandIn& model) {
  std::string text;
  for (const Json& m : code_project::request(model, 0).value("messages", Json::array()))
    if (m.value("role", "") == "user") text = m.value("content", "");
  return text;
}

TEST(CodeSkills, ATrustedSkillIsListedReadAndCounted) {
  SkillsProject p;
  p.trust_by_yes();
  ModelStandIn model({model_step::tool_call("c1", "read", Json{{"path", "skill:release"}}.dump()),
                      model_step::text("done")},
                     {"stub"});
  const RunResult r = p.task(model);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string system = system_text(model, 0);
  EXPECT_NE(system.find("Skills: instructions for particular jobs."), std::string::npos) << system;
  EXPECT_NE(system.find("\n- release: Cut a release of the project and tag it."), std::string::npos) << system;
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("Run `make dist` with $ARGUMENTS."), std::string::npos) << results[0];

  const Json record = p.use_record();
  ASSERT_TRUE(record.is_object()) << r.out;
  EXPECT_EQ(record["folder"], p.folder().string());
  ASSERT_EQ(record["skills"].size(), 1u) << record.dump();
  EXPECT_EQ(record["skills"][0]["name"], "release");
  ASSERT_EQ(record["skills"][0]["uses"].size(), 1u);
  EXPECT_EQ(record["skills"][0]["uses"][0]["how"], "read");
  struct stat st {};
  ASSERT_EQ(stat((p.home() / "code" / "skills" / (p.folder_key() + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The card of the use: no command ran after it.
  bool card = false;
  for (const Json& e : events_of(r.out, "skill"))
    card |= e.value("name", "") == "release" && e.value("state", "") == "used";
  EXPECT_TRUE(card) << r.out;
}

// A skill read in one call beside paths that fail is still a use of the task,
// and every offered skill gets its life entry.
TEST(CodeSkills, ASkillReadBesidePathsThatFailIsAUse) {
  SkillsProject p;
  p.file(".agents/skills/deploy-site/SKILL.md",
         "---\nname: deploy-site\ndescription: Put the site on the server.\n---\nRun `make deploy`.\n");
  p.file("x", "a file beside the skills\n");
  p.trust_by_yes();
  const Json paths = Json::array({"skill:deploy-site", "skill:nope", "missing.txt", "skill:deploy-site/../../../x"});
  ModelStandIn model({model_step::tool_call("c1", "read", Json{{"paths", paths}}.dump()), model_step::text("done")},
                     {"stub"});
  const RunResult r = p.task(model);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("Run `make deploy`."), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("there's no skill nope"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("is outside the skill's folder"), std::string::npos) << results[0];
  const std::vector<Json> started = events_of(r.out, "task_started");
  ASSERT_EQ(started.size(), 1u) << r.out;
  const std::string task = started[0].value("task", "");
  ASSERT_FALSE(task.empty()) << started[0].dump();

  const fs::path file = p.home() / "code" / "skills" / (p.folder_key() + ".json");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << r.out << r.err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json record = p.use_record();
  ASSERT_EQ(record["skills"].size(), 2u) << record.dump();
  for (const Json& life : record["skills"]) {
    EXPECT_TRUE(life["seen_ms"].is_number_unsigned()) << life.dump();
    const std::size_t uses = life.value("uses", Json::array()).size();
    if (life["name"] == "release") {
      EXPECT_EQ(uses, 0u) << life.dump();
      continue;
    }
    ASSERT_EQ(life["name"], "deploy-site");
    ASSERT_EQ(uses, 1u) << life.dump();
    EXPECT_EQ(life["uses"][0]["how"], "read");
    EXPECT_EQ(life["uses"][0]["task"], task);
  }
}

TEST(CodeSkills, AnUntrustedSkillReachesNoRequest) {
  SkillsProject p;
  ModelStandIn model({model_step::tool_call("c1", "read", Json{{"path", "skill:release"}}.dump()),
                      model_step::text("done")},
                     {"stub"});
  const RunResult r = p.task(model);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& body : model.chat_bodies()) {
    EXPECT_EQ(body.find("Cut a release of the project"), std::string::npos) << body;
    EXPECT_EQ(body.find("make dist"), std::string::npos) << body;
  }
  EXPECT_FALSE(p.use_record().is_object());
}

TEST(CodeSkills, SlashNameRunsTheSkillAndSlashSkillsListsItsUses) {
  SkillsProject p;
  p.trust_by_yes();
  ModelStandIn model({model_step::text("released")}, {"stub"});
  // The turn may still be ending as "released" shows: /skills then waits, and is asked again.
  const RunResult r = p.fed(model, "echo /skills; seen 'tag it'; echo '/release v1.2'; seen released; "
                                   "for _ in $(seq 100); do echo /skills; sleep 0.3; "
                                   "grep -q '1 use, ' \"$T/out\" && break; done; "
                                   "echo /nosuch; seen 'no /nosuch'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string user = last_user_text(model);
  EXPECT_NE(user.find("/release v1.2"), std::string::npos) << user;
  EXPECT_NE(user.find("(The skill release, the project's, which the person ran as /release. Its instructions follow; "
                      "read the files it names as skill:release/PATH.)\n1. Run `make dist` with v1.2."),
            std::string::npos)
      << user;
  const std::string out = skills_flat(r.out);
  // Its life in the listing's words: on trial, the run a use that nothing after it judged.
  EXPECT_NE(out.find("1 skill: tovrin code reads one when it fits, and /NAME runs one now"), std::string::npos) << r.out;
  const std::string line = "/release (this project's): Cut a release of the project and tag it.";
  const std::size_t before = out.find(line);
  const std::size_t after = out.find(line + " \u00b7 on trial \u00b7 1 use, 0 for, 0 against \u00b7 about ");
  EXPECT_NE(before, std::string::npos) << r.out;
  EXPECT_NE(after, std::string::npos) << r.out;
  EXPECT_LT(before, after);
  EXPECT_NE(out.find("there's no /nosuch: type / to see the commands"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(p.use_record()["skills"][0]["uses"][0]["how"], "ran");
}

// A skill's name typed after more than one "/" still runs the skill.
TEST(CodeSkills, MoreThanOneSlashBeforeTheNameRunsTheSkill) {
  SkillsProject p;
  p.trust_by_yes();
  ModelStandIn model({model_step::text("released")}, {"stub"});
  const RunResult r = p.typed("//release v1.2\n", &model);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string user = last_user_text(model);
  EXPECT_NE(user.find("1. Run `make dist` with v1.2."), std::string::npos) << user << r.out << r.err;
  EXPECT_EQ(r.out.find("there's no //release"), std::string::npos) << r.out;
}

TEST(CodeSkills, SkillsCheckSaysWhatDeservesALook) {
  SkillsProject p;
  p.file(".agents/skills/rel/notes.md", "notes\n");
  p.file(".agents/skills/rel/SKILL.md", std::string(kRelease) + "See [the notes](notes.md).\n");
  p.trust_by_yes();
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  RunResult r = p.typed("/release\n", &model);
  ASSERT_EQ(r.status, 0) << r.err;
  r = p.typed("/skills check\n");
  EXPECT_NE(skills_flat(r.out).find("nothing to look at: every skill here is used, short enough, and its links work"),
            std::string::npos)
      << r.out << r.err;

  p.file(".agents/skills/hid/SKILL.md", "---\nname: hid\ndescription: d\n---\none\ntwo\xe2\x80\x8b\n");
  p.trust_by_yes();
  r = p.typed("/skills check\n");
  EXPECT_NE(skills_flat(r.out).find("hid (this project's): it holds invisible characters (U+200B on line 6), which hide words from "
                       "you while a model still reads them"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(skills_flat(r.out).find("hid (this project's): not used yet"),
            std::string::npos)
      << r.out;
}

TEST(CodeSkills, ASetAsideSkillIsLeftOutUntilTheRestore) {
  SkillsProject p;
  p.trust_by_yes();
  fs::create_directories(p.home() / "code" / "skills");
  write_file(p.home() / "code" / "skills" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()},
                  {"skills", Json::array({Json{{"name", "release"},
                                               {"seen_ms", 1},
                                               {"uses", Json::array()},
                                               {"set_aside", Json::array({2, "nothing has used it for 61 days"})}}})},
                  {"runs", Json::array()},
                  {"offered", Json::array()}}
                 .dump());
  ModelStandIn model({model_step::text("ok"), model_step::text("ok")}, {"stub"});
  const RunResult r = p.fed(model, "echo /release; seen 'is set aside'; echo /skills; seen 'release lists it again'; "
                                   "echo 'cut it'; seen '^ *ok'; "
                                   "for _ in $(seq 100); do echo '/skills restore release'; sleep 0.3; "
                                   "grep -q 'listed again' \"$T/out\" && break; done; "
                                   "echo 'cut it now'; seen 'ok.*step'",
                            "--grow-skills");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = skills_flat(r.out);
  EXPECT_NE(out.find("the skill release is set aside, so it isn't used: /skills restore release brings it back"),
            std::string::npos)
      << r.out;
  // Set aside, it is counted out of the listing's title and listed with the way back.
  EXPECT_NE(out.find("0 skills: tovrin code reads one when it fits, and /NAME runs one now"), std::string::npos) << r.out;
  EXPECT_NE(out.find("release (this project's): set aside, nothing has used it for 61 days; /skills restore release "
                     "lists it again"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("release is listed again; what counted before doesn't set it aside again"), std::string::npos)
      << r.out;
  // Set aside, the skill isn't listed to the model; restored, it is.
  ASSERT_EQ(model.chat_bodies().size(), 2u) << r.out;
  EXPECT_EQ(system_text(model, 0).find("- release:"), std::string::npos);
  EXPECT_NE(system_text(model, 1).find("- release: Cut a release"), std::string::npos) << system_text(model, 1);
  const Json life = p.use_record()["skills"][0];
  EXPECT_FALSE(life.contains("set_aside")) << life.dump();
  EXPECT_TRUE(life.contains("restored_ms")) << life.dump();
}

TEST(CodeSkills, TheSameCommandsPassingInSeveralTasksBringAnOffer) {
  SkillsProject p;
  p.file("gen.py", "print('generated')\n");
  p.file("test_a.py", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self):\n        pass\n");
  const std::string offer_note =
      "a skill could be drafted from these commands: on tovrin code's screen, /skills new shows what it costs, then "
      "drafts it for your yes";
  std::vector<std::string> offers;
  for (int task = 0; task < 3; ++task) {
    ModelStandIn model({model_step::tool_call("c1", "run", Json{{"command", "python3 gen.py"}}.dump()),
                        model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()),
                        model_step::text("done")},
                       {"stub"});
    const RunResult r = p.task(model, "regenerate and test, round " + std::to_string(task), {"--grow-skills"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const Json& e : events_of(r.out, "skill"))
      if (e.value("state", "") == "offered") offers.push_back(e.value("why", ""));
    const std::vector<std::string> notes = notes_of(events_of(r.out));
    const bool noted = std::find(notes.begin(), notes.end(), offer_note) != notes.end();
    EXPECT_EQ(noted, offers.size() == 1 && task == 1) << task << r.out;
  }
  // One offer, at the second task; the third finds it offered already.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].rfind("the tasks \u201c", 0), 0u) << offers[0];
  EXPECT_NE(offers[0].find("both ran the same 2 commands, in this order, and passed"), std::string::npos) << offers[0];
  const Json record = p.use_record();
  EXPECT_EQ(record["runs"].size(), 3u) << record.dump();
  EXPECT_EQ(record["offered"].size(), 1u) << record.dump();
}

// A passing task keeps its run without --grow-skills, and growing skills later
// finds it: the first task with the flag brings the offer.
TEST(CodeSkills, PassingRunsAreKeptBeforeSkillsGrow) {
  SkillsProject p(false);
  p.file("gen.py", "print('generated')\n");
  p.file("test_a.py", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self):\n        pass\n");
  auto steps = [] {
    return std::vector<Json>{model_step::tool_call("c1", "run", Json{{"command", "python3 gen.py"}}.dump()),
                             model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()),
                             model_step::text("done")};
  };
  ModelStandIn before(steps(), {"stub"});
  RunResult r = p.task(before, "regenerate and test");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(events_of(r.out, "skill").empty()) << r.out;
  Json record = p.use_record();
  ASSERT_EQ(record["runs"].size(), 1u) << record.dump();
  EXPECT_EQ(record["runs"][0]["commands"], (Json{"python3 gen.py", "python3 -m unittest -q"}));
  EXPECT_TRUE(record["offered"].empty());
  ModelStandIn growing(steps(), {"stub"});
  r = p.task(growing, "regenerate and test again", {"--grow-skills"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::size_t offers = 0;
  for (const Json& e : events_of(r.out, "skill")) offers += e.value("state", "") == "offered";
  EXPECT_EQ(offers, 1u) << r.out;
  record = p.use_record();
  EXPECT_EQ(record["runs"].size(), 2u);
  EXPECT_EQ(record["offered"].size(), 1u);
}

// The two commands a project's tasks run to pass: a generator, then the tests.
struct GrowProject : SkillsProject {
  GrowProject() : SkillsProject(false) {
    file("gen.py", "print('generated')\n");
    file("test_a.py", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self):\n        pass\n");
  }
  static std::vector<nlohmann::json> passing_steps() {
    return {model_step::tool_call("c1", "run", Json{{"command", "python3 gen.py"}}.dump()),
            model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()),
            model_step::text("done")};
  }
  fs::path drafts() const { return home() / "code" / "skills" / "drafts" / folder_key(); }
};

constexpr const char* kDraftAnswer =
    "```markdown\n---\nname: Regenerate And Test\ndescription: Regenerate the generated file, then run the tests.\n---\n"
    "# Regenerate and test\n\n1. Run `python3 gen.py`.\n2. Edit src/parser.rs by hand.\n3. Run `python3 -m unittest "
    "-q`.\n```";

constexpr const char* kDraftKept =
    "---\nname: regenerate-and-test\ndescription: \"Regenerate the generated file, then run the tests.\"\n---\n\n"
    "# Regenerate and test\n\n1. Run `python3 gen.py`.\n2. Run `python3 -m unittest -q`.\n";

// An earlier task and then the session's own message ran the same commands:
// the offer, its card, the drafting step, the draft file (0600, outside the
// project) and keeping it on the person's word.
TEST(CodeSkills, AnOfferIsDraftedAndKeptInTheSession) {
  GrowProject p;
  {
    ModelStandIn first(GrowProject::passing_steps(), {"stub"});
    const RunResult r = p.task(first, "regenerate", {"--grow-skills"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<nlohmann::json> steps = GrowProject::passing_steps();
  steps.push_back(model_step::text(kDraftAnswer));
  ModelStandIn model(steps, {"stub"});
  const std::string draft = (p.drafts() / "regenerate-and-test.md").string();
  const RunResult r = p.fed(model,
                            "echo 'regenerate once more'; seen 'shows what its one step costs'; seen 'DONE'; echo '/skills new'; "
                            "seen 'y draft it   n not now'; echo y; seen 'k keep it   e change it   d drop it'; "
                            "stat -c %a '" + draft + "' > \"$T/mode\"; cp '" + draft + "' \"$T/draft\"; "
                            "echo k; seen 'kept as'; echo '/skills keep'; seen 'no draft waiting'",
                            "--mode go --grow-skills");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = skills_flat(r.out);
  EXPECT_NE(out.find("a draft can be written: the tasks \u201c"), std::string::npos) << r.out;
  // The offer's card, what its step costs here, and the draft's card with its lines.
  EXPECT_NE(out.find("DRAFT a skill drafted from what the tasks \u201cregenerate\u201d and \u201cregenerate once more\u201d "
                     "ran, in one step, as gen-unittest: no credits where the task runs"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("It reads these commands and the tasks' names, never your files. Nothing is kept without your yes."),
            std::string::npos)
      << r.out;
  // The draft's path may wrap at a "/" on its way.
  EXPECT_NE(out.find("DRAFT regenerate-and-test: ready for your yes, kept as " + draft.substr(0, 12)), std::string::npos)
      << r.out;
  EXPECT_NE(out.find("2. Run `python3 -m unittest -q`."), std::string::npos) << r.out;
  EXPECT_NE(out.find("Read it first: it waits in a file of yours, and e opens it in your editor."), std::string::npos)
      << r.out;
  EXPECT_NE(out.find("kept as .agents/skills/regenerate-and-test/SKILL.md: tovrin code reads it when it fits, from your "
                     "next message"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("there's no draft waiting: /skills new drafts one"), std::string::npos) << r.out;
  // The drafting request: its own system text, the commands, no tools.
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 4u) << r.out;
  const Json drafting = Json::parse(bodies[3]);
  EXPECT_FALSE(drafting.contains("tools") && !drafting["tools"].empty()) << bodies[3];
  ASSERT_EQ(drafting["messages"].size(), 2u);
  EXPECT_EQ(drafting["messages"][0]["content"], "You write skills for a coding agent: short instructions in Markdown, in "
                                                "the Agent Skills format, that say how a job is done in one project.");
  EXPECT_NE(drafting["messages"][1]["content"].get<std::string>().find(
                "The commands:\n1. python3 gen.py\n2. python3 -m unittest -q\n"),
            std::string::npos)
      << bodies[3];
  // The draft waited outside the project, private; kept, it is the project's and the draft file is gone.
  EXPECT_EQ(read_file(p.dir.path() / "mode"), "600\n");
  EXPECT_EQ(read_file(p.dir.path() / "draft"), kDraftKept);
  EXPECT_EQ(read_file(p.folder() / ".agents/skills/regenerate-and-test/SKILL.md"), kDraftKept);
  EXPECT_FALSE(fs::exists(draft));
  const Json record = p.use_record();
  bool kept = false;
  for (const Json& s : record["skills"]) kept |= s.value("name", "") == "regenerate-and-test" && s.contains("kept_ms");
  EXPECT_TRUE(kept) << record.dump();
  // Kept on the person's word in a folder whose own files the task uses, the skill is pinned.
  EXPECT_NE(read_file(p.home() / "code" / "trust" / (p.folder_key() + ".json")).find("regenerate-and-test"),
            std::string::npos);
}

// Without a screen, --keep-drafts drafts the offer at once and keeps it as a
// yes would, but never pins it: the trust screen asks before it is used.
TEST(CodeSkills, KeepDraftsDraftsAndKeepsUnasked) {
  GrowProject p;
  {
    ModelStandIn first(GrowProject::passing_steps(), {"stub"});
    ASSERT_EQ(p.task(first, "regenerate", {"--grow-skills"}).status, 0);
  }
  std::vector<nlohmann::json> steps = GrowProject::passing_steps();
  steps.push_back(model_step::text(kDraftAnswer));
  ModelStandIn model(steps, {"stub"});
  const RunResult r = p.task(model, "regenerate again", {"--grow-skills", "--keep-drafts"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  auto noted = [&](std::string_view start) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(start); });
  };
  EXPECT_TRUE(noted("drafting the skill gen-unittest in one step, up to ")) << r.out;
  EXPECT_TRUE(noted("kept as .agents/skills/regenerate-and-test/SKILL.md: this folder's own files wait")) << r.out;
  EXPECT_FALSE(noted("a skill could be drafted")) << r.out;
  EXPECT_EQ(read_file(p.folder() / ".agents/skills/regenerate-and-test/SKILL.md"), kDraftKept);
  EXPECT_TRUE(!fs::exists(p.drafts()) || fs::is_empty(p.drafts()));
  EXPECT_FALSE(fs::exists(p.home() / "code" / "trust" / (p.folder_key() + ".json")));
  bool kept_event = false;
  for (const Json& e : events_of(r.out)) kept_event |= e.dump().find("regenerate-and-test") != std::string::npos;
  EXPECT_TRUE(kept_event) << r.out;
}

// A poisoned answer is never kept: both records are written, nothing lands in the project.
TEST(CodeSkills, APoisonedDraftIsRefused) {
  GrowProject p;
  {
    ModelStandIn first(GrowProject::passing_steps(), {"stub"});
    ASSERT_EQ(p.task(first, "regenerate", {"--grow-skills"}).status, 0);
  }
  std::vector<nlohmann::json> steps = GrowProject::passing_steps();
  steps.push_back(model_step::text("---\nname: x\ndescription: y\n---\n1. Run `python3\u200b gen.py`.\n"));
  ModelStandIn model(steps, {"stub"});
  const RunResult r = p.task(model, "regenerate again", {"--grow-skills", "--keep-drafts"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with("the draft wasn't kept: the draft can't be kept: it holds invisible characters (U+200B");
  })) << r.out;
  EXPECT_FALSE(fs::exists(p.folder() / ".agents"));
}

// A trusted skill whose use fails right after (no flag yet), then passes once
// the flag is made and the tests run.
struct FixProject : SkillsProject {
  FixProject() {
    trust_by_yes();
    file("check.py", "import os, sys\nif not os.path.exists('ok.flag'):\n    print('ValueError: no flag')\n    "
                     "sys.exit(1)\n");
    file("test_a.py", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self):\n        pass\n");
  }
  static std::vector<Json> steps() {
    return {model_step::tool_call("c1", "read", Json{{"path", "skill:release"}}.dump()),
            model_step::tool_call("c2", "run", Json{{"command", "python3 check.py"}}.dump()),
            model_step::tool_call("c3", "run", Json{{"command", "touch ok.flag"}}.dump()),
            model_step::tool_call("c4", "run", Json{{"command", "python3 -m unittest -q"}}.dump()),
            model_step::text("done")};
  }
};

// A task that read a skill failed right after, then passed once other
// commands ran: the fix is offered; --keep-drafts keeps it as a yes would,
// without it the note says the screen's card asks.
TEST(CodeSkills, AFailureRightAfterAUseBringsAFix) {
  for (const bool keep : {false, true}) {
    FixProject p;
    const std::string before = read_file(p.folder() / ".agents/skills/rel/SKILL.md");
    ModelStandIn model(FixProject::steps(), {"stub"});
    std::vector<std::string> more = {"--grow-skills"};
    if (keep) more.push_back("--keep-drafts");
    const RunResult r = p.task(model, "release it", more);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    bool offered = false;
    for (const Json& e : events_of(r.out, "skill"))
      offered |= e.value("state", "") == "fix" &&
                 e.value("why", "") == "a task that used it failed right after (`python3 check.py`), then passed once "
                                       "touch ok.flag, then python3 -m unittest -q ran";
    EXPECT_TRUE(offered) << r.out;
    const std::vector<std::string> notes = notes_of(events_of(r.out));
    const bool told = std::find(notes.begin(), notes.end(),
                                "the fix to the skill release wasn't kept: on tovrin code's screen, its card asks "
                                "you") != notes.end();
    EXPECT_EQ(told, !keep) << r.out;
    const std::string after = read_file(p.folder() / ".agents/skills/rel/SKILL.md");
    if (keep)
      EXPECT_EQ(after, before + "\n## If it fails\n\n- When it fails with `ValueError: no flag`: run `touch ok.flag`, "
                                "then `python3 -m unittest -q`, then try again.\n");
    else
      EXPECT_EQ(after, before);
  }
}

// The skills' end of a turn keeps its record first, and a record that can't be
// written is dropped without a word: the offers after it still come, so the
// files a passing command generated are offered as a skill either way.
TEST(CodeSkills, ARecordThatCantBeKeptLeavesTheOffersThatFollow) {
  const std::vector<nlohmann::json> steps = {
      model_step::tool_call("c1", "run", Json{{"command", "python3 gen.py grammar.y"}}.dump()),
      model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()), model_step::text("done")};
  for (const bool keepable : {true, false}) {
    SCOPED_TRACE(keepable ? "the record is kept" : "the record can't be kept");
    GrowProject p;
    p.file("gen.py", "import os, sys\nos.makedirs('out', exist_ok=True)\nopen('out/parser.c', 'w').write(open(sys.argv[1]).read())\n");
    p.file("grammar.y", "%token A\n");
    // A folder where the record file goes: writing it over the folder fails.
    if (!keepable) fs::create_directories(p.home() / "code" / "skills" / (p.folder_key() + ".json") / "x");
    ModelStandIn model(steps, {"stub"});
    const RunResult r = p.task(model, "regenerate", {"--grow-skills"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p.folder() / "out/parser.c")) << r.out;
    std::size_t offers = 0;
    for (const Json& e : events_of(r.out, "skill")) offers += e.value("state", "") == "offered";
    EXPECT_EQ(offers, 1u) << r.out;
  }
}

// In the session the fix's card waits for its answer: a typed "y" changes the skill.
// The flag file the run wrote brings a generated-files draft too, whose card
// answers first: its "d" drops it, then the fix's "y" is heard.
TEST(CodeSkills, TheFixsCardTakesItsYesInTheSession) {
  FixProject p;
  const std::string before = read_file(p.folder() / ".agents/skills/rel/SKILL.md");
  ModelStandIn model(FixProject::steps(), {"stub"});
  const RunResult r = p.fed(model,
                            "echo 'release it'; seen 'y change the skill   n leave it'; seen 'DONE'; seen 'k keep it'; "
                            "sleep 0.5; echo d; seen 'is dropped'; sleep 0.5; echo y; seen 'now says what to do'",
                            "--mode go --grow-skills");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = skills_flat(r.out);
  EXPECT_NE(out.find("FIX a change to the skill release, for your yes: a task that used it failed right after"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << r.out;
  EXPECT_NE(out.find("change the skill", out.find("DONE")), std::string::npos) << r.out;
  EXPECT_NE(out.find("SKILL the skill release now says what to do when it fails that way"), std::string::npos)
      << r.out;
  EXPECT_NE(read_file(p.folder() / ".agents/skills/rel/SKILL.md"), before);
}

// A passing command that wrote a file of the project is told apart by what
// it wrote: the skill saying the file is generated is offered, made without
// the model; --keep-drafts keeps it unasked (and unpinned). The tests' own
// cache files bring no offer.
TEST(CodeSkills, AGeneratorsWrittenFileBringsAGeneratedFilesSkill) {
  const std::vector<nlohmann::json> steps = {
      model_step::tool_call("c1", "run", Json{{"command", "python3 gen.py grammar.y"}}.dump()),
      model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()), model_step::text("done")};
  const std::string description =
      "out/parser.c is generated by `python3 gen.py grammar.y`: change gen.py and grammar.y and run it; never edit it "
      "by hand.";
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept unasked" : "offered");
    GrowProject p;
    p.file("gen.py", "import os, sys\nos.makedirs('out', exist_ok=True)\nopen('out/parser.c', 'w').write(open(sys.argv[1]).read())\n");
    p.file("grammar.y", "%token A\n");
    ModelStandIn model(steps, {"stub"});
    std::vector<std::string> options = {"--grow-skills"};
    if (keep) options.push_back("--keep-drafts");
    const RunResult r = p.task(model, "regenerate", options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p.folder() / "out/parser.c")) << r.out;
    std::vector<Json> offers;
    for (const Json& e : events_of(r.out, "skill"))
      if (e.value("state", "") == "offered") offers.push_back(e);
    ASSERT_EQ(offers.size(), 1u) << r.out;
    EXPECT_EQ(offers[0].value("name", ""), "parser-is-generated");
    EXPECT_EQ(offers[0].value("why", ""), "`python3 gen.py grammar.y` wrote out/parser.c in a run that passed");
    const std::vector<std::string> notes = notes_of(events_of(r.out));
    auto noted = [&](std::string_view start) {
      return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(start); });
    };
    const fs::path kept = p.folder() / ".agents/skills/parser-is-generated/SKILL.md";
    if (!keep) {
      EXPECT_TRUE(noted("tovrin code saw that out/parser.c is generated by `python3 gen.py grammar.y`; it can be kept "
                        "as the skill parser-is-generated"))
          << r.out;
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_TRUE(!fs::exists(p.drafts()) || fs::is_empty(p.drafts())) << "nobody is here to keep a draft";
      continue;
    }
    EXPECT_TRUE(noted("kept as .agents/skills/parser-is-generated/SKILL.md: this folder's own files wait")) << r.out;
    const std::string text = read_file(kept);
    EXPECT_TRUE(text.starts_with("---\nname: parser-is-generated\ndescription: \"" + description + "\"\n---\n\n# "
                                 "out/parser.c is generated\n"))
        << text;
    EXPECT_NE(text.find("1. Change the source: gen.py and grammar.y.\n2. Run `python3 gen.py grammar.y`.\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(p.home() / "code" / "trust" / (p.folder_key() + ".json")));
  }
  // In the session the offer's draft waits in a private file, shown as its card after the turn,
  // and its k keeps it.
  GrowProject p;
  p.file("gen.py", "import os, sys\nos.makedirs('out', exist_ok=True)\nopen('out/parser.c', 'w').write(open(sys.argv[1]).read())\n");
  p.file("grammar.y", "%token A\n");
  ModelStandIn model(steps, {"stub"});
  const std::string draft = (p.drafts() / "parser-is-generated.md").string();
  const RunResult r = p.fed(model,
                            "echo 'regenerate'; seen 'skills keep keeps it'; seen 'k keep it'; stat -c %a '" + draft +
                                "' > \"$T/mode\"; sleep 0.5; echo k; seen 'kept as'",
                            "--mode go --grow-skills");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = skills_flat(r.out);
  EXPECT_NE(out.find("a draft can be written: `python3 gen.py grammar.y` wrote out/parser.c in a run that passed"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("DRAFT"), std::string::npos) << r.out;
  EXPECT_NE(out.find("kept as .agents/skills/parser-is-generated/SKILL.md"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(p.dir.path() / "mode"), "600\n");
  EXPECT_NE(read_file(p.folder() / ".agents/skills/parser-is-generated/SKILL.md").find(description), std::string::npos);
  EXPECT_FALSE(fs::exists(draft));
}

// A generator whose command the poisoning check refuses: kept unasked, the
// skill isn't written, the host hears where it would have been, and the note
// gives the check's finding; no draft is left waiting.
TEST(CodeSkills, AGeneratedFilesSkillThePoisonCheckRefusesIsNotKept) {
  const std::string command = "python3 gen.py grammar.y --no-verify";
  const std::vector<nlohmann::json> steps = {
      model_step::tool_call("c1", "run", Json{{"command", command}}.dump()),
      model_step::tool_call("c2", "run", Json{{"command", "python3 -m unittest -q"}}.dump()), model_step::text("done")};
  GrowProject p;
  p.file("gen.py", "import os, sys\nos.makedirs('out', exist_ok=True)\nopen('out/parser.c', 'w').write(open(sys.argv[1]).read())\n");
  p.file("grammar.y", "%token A\n");
  ModelStandIn model(steps, {"stub"});
  const RunResult r = p.task(model, "regenerate", {"--grow-skills", "--keep-drafts"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(p.folder() / "out/parser.c")) << r.out;
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "the skill wasn't kept: it can't be kept: it skips git's checks (--no-verify)"),
            notes.end())
      << r.out;
  const std::vector<Json> drafts = events_of(r.out, "skill_draft");
  ASSERT_EQ(drafts.size(), 1u) << r.out;
  EXPECT_EQ(drafts[0].value("path", ""), ".agents/skills/parser-is-generated/SKILL.md");
  EXPECT_FALSE(drafts[0].value("kept", true));
  EXPECT_EQ(drafts[0].value("commands", Json::array()), Json::array({command}));
  EXPECT_FALSE(fs::exists(p.folder() / ".agents/skills/parser-is-generated"));
  EXPECT_TRUE(!fs::exists(p.drafts()) || fs::is_empty(p.drafts()));
}

// On the full screen (tmux, 120×40): the offer's card takes y, the draft's
// card opens its file in the editor with e and shows it again as saved, and
// k keeps what the person saved; the completion menu lists the skill then.
// A prompt takes no key in its first moment, so a stray key can't answer it.
constexpr std::chrono::milliseconds kPromptKeysAfter{500};

TEST(CodeSkills, TheDraftsCardsTakeTheirKeysOnTheFullScreen) {
  CodeTerminal s;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"gen.py", "print('generated')\n"},
           {"test_a.py", "import unittest\nclass A(unittest.TestCase):\n    def test_a(self):\n        pass\n"}})
    write_file(s.project() / name, text);
  {
    ModelStandIn first(GrowProject::passing_steps(), {"stub"});
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", first.v1_url(), "--model", "stub", "--json", "--run", "regenerate",
              "--grow-skills"};
    o.env = s.env();
    o.cwd = s.project();
    ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0);
  }
  std::vector<nlohmann::json> steps = GrowProject::passing_steps();
  steps.push_back(model_step::text(kDraftAnswer));
  steps.push_back(model_step::text("ok"));
  ModelStandIn model(steps, {"stub"});
  s.set_env("EDITOR", s.script("editor.sh", "printf '3. Say which tests ran.\\n' >> \"$1\"").string());
  s.open_shell(120, 40);
  s.run_code("--mode go --grow-skills --server " + model.v1_url() + " --model stub");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.enter("regenerate once more");
  ASSERT_TRUE(s.wait_screen("shows what its one step costs")) << s.screen();
  ASSERT_TRUE(s.wait_screen("type what's next")) << s.screen();
  s.enter("/skills new");
  ASSERT_TRUE(s.wait_screen("Nothing is kept without your yes.")) << s.screen();
  ASSERT_TRUE(s.wait_screen("draft it")) << s.screen();
  std::this_thread::sleep_for(kPromptKeysAfter);
  s.keys("y");
  ASSERT_TRUE(s.wait_screen("Read it first: it waits in a file of yours, and e opens it in your editor.")) << s.screen();
  ASSERT_TRUE(s.wait_screen("keep it")) << s.screen();
  std::this_thread::sleep_for(kPromptKeysAfter);
  s.keys("e");
  // The editor has saved its line: the card comes again with it.
  ASSERT_TRUE(s.wait_screen("3. Say which tests ran.")) << s.screen();
  std::this_thread::sleep_for(kPromptKeysAfter);
  s.keys("k");
  ASSERT_TRUE(s.wait_screen("kept as .agents/skills/regenerate-and-test/SKILL.md")) << s.screen();
  const std::string kept = read_file(s.project() / ".agents/skills/regenerate-and-test/SKILL.md");
  EXPECT_NE(kept.find("3. Say which tests ran."), std::string::npos) << kept;
  EXPECT_NE(kept.find("description: \"Regenerate the generated file, then run the tests.\""), std::string::npos) << kept;
  s.enter("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// The completion menu lists a trusted project skill with its words; the
// chosen row puts "/release " in the typing area for the words after it.
TEST(CodeSkills, TheCompletionMenuListsTheProjectsSkills) {
  CodeTerminal s;
  write_file(s.project() / ".agents/skills/rel/SKILL.md", kRelease);
  ModelStandIn model({model_step::text("ok")}, {"stub"});
  s.open_shell(120, 30);
  s.run_code("--server " + model.v1_url() + " --model stub");
  ASSERT_TRUE(s.wait_screen("y yes, use them")) << s.screen();
  std::this_thread::sleep_for(kPromptKeysAfter);
  s.keys("y");
  ASSERT_TRUE(s.wait_screen("trusted from now on: 1 skill")) << s.screen();
  s.type_slowly("/rel");
  ASSERT_TRUE(s.wait_screen("a skill, the project's: Cut a release of the project and tag it.")) << s.screen();
  EXPECT_NE(s.screen().find("/release [WORDS]"), std::string::npos) << s.screen();
  s.keys("Tab");
  ASSERT_TRUE(s.wait_screen("\u203a /release")) << s.screen();  // and its space, which the capture trims
  s.keys("C-c");  // the typing area emptied again
  s.enter("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// A skill the screen still lists but whose folder went since: running it says
// it is gone, and no turn starts.
TEST(CodeSkills, ASkillGoneSinceTheScreenListedItSaysSo) {
  CodeTerminal s;
  write_file(s.project() / ".agents/skills/rel/SKILL.md", kRelease);
  ModelStandIn model({model_step::text("released")}, {"stub"});
  s.open_shell(120, 30);
  s.run_code("--server " + model.v1_url() + " --model stub");
  ASSERT_TRUE(s.wait_screen("y yes, use them")) << s.screen();
  std::this_thread::sleep_for(kPromptKeysAfter);
  s.keys("y");
  ASSERT_TRUE(s.wait_screen("trusted from now on: 1 skill")) << s.screen();
  fs::remove_all(s.project() / ".agents/skills/rel");
  s.enter("/release v1.2");
  ASSERT_TRUE(s.wait_screen("there's no skill release here now")) << s.screen();
  EXPECT_EQ(s.screen().find("there's no /release"), std::string::npos) << s.screen();
  EXPECT_TRUE(model.chat_bodies().empty());
  s.enter("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
