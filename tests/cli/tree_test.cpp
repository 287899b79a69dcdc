// tovrin tree as a person meets it: in words and as JSON after real tasks of
// tovrin code --run, and full screen in tmux at fixed sizes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/code_terminal.hpp"
#include "testing/line_feed.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// A git project with a hermetic home; tasks run on a model stand-in each.
struct TreeProject {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path folder() const { return dir.path() / "proj"; }

  TreeProject() {
    fs::create_directories(folder());
    RunOptions o;
    o.args = {"init", "-q", folder().string()};
    o.env = env;
    run("/usr/bin/git", o);
    // Commands run as they are, without a sandbox.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
    fs::permissions(bin / "bwrap", fs::perms::owner_all);
    env["PATH"] = bin.string() + ":" + env["PATH"];
  }
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }
  void task(const std::vector<Json>& steps, const std::string& message) const {
    ModelStandIn model(steps, {"scripted"});
    RunResult r = tovrin({"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--plain",
                          "--run", message});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The first a task that only answers, then one that writes a file and runs a command.
  void two_tasks() const {
    task({model_step::text("Hello there.")}, "say hello");
    task({model_step::tool_call("c1", "write", R"({"path":"notes.txt","content":"one\n"})"),
          model_step::tool_call("c2", "run", R"({"command":"echo made"})"), model_step::text("Wrote notes.txt.")},
         "write the notes");
  }
};

std::vector<std::string> tree_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(TreeCommand, InWordsNewestFirst) {
  TreeProject p;
  p.two_tasks();
  RunResult r = p.tovrin({"tree", "--plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = tree_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "proj: 2 tasks");
  EXPECT_TRUE(lines[1].starts_with("  write the notes \u00b7 done \u00b7 3 steps \u00b7 ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  say hello \u00b7 done \u00b7 1 step \u00b7 ")) << lines[2];
  // In a pipe the words come without --plain too.
  EXPECT_EQ(p.tovrin({"tree"}).out, r.out);
}

// The memories when the project keeps them, and each skill's life, after the tasks.
TEST(TreeCommand, InWordsTheMemoriesAndEachSkillsLife) {
  TreeProject p;
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunOptions o;
  o.args = {"code", "--plain", "--memory", "--server", model.v1_url(), "--model", "scripted"};
  o.env = p.env;
  o.cwd = p.folder();
  o.stdin_text = "/remember the tests need TZ=UTC\n";
  const RunResult remembered = run(TOVRIN_BINARY, o);
  ASSERT_NE(remembered.out.find("remembered as memory 1"), std::string::npos) << remembered.out << remembered.err;
  RunResult plain = p.tovrin({"tree", "--plain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto lines = tree_lines(plain.out);
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_EQ(lines[1], "memories: 1 confirmed \u00b7 0 new \u00b7 0 waiting for you \u00b7 0 unused \u00b7 0 retired");
  write_file(p.folder() / ".agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint the code\n---\nRun it.\n");
  plain = p.tovrin({"tree", "--plain"});
  lines = tree_lines(plain.out);
  ASSERT_EQ(lines.size(), 3u) << plain.out;
  EXPECT_EQ(lines[2], "skill lint: on trial \u00b7 not used yet \u00b7 about 8 tokens a step");
}

// /tree in a session's plain lines: the memory the home keeps for the project,
// and this task's name standing apart from its words.
TEST(TreeCommand, InASessionTheMemoriesKeptAndThisTask) {
  TreeProject p;
  ModelStandIn model({model_step::text("Hello there.")}, {"scripted"});
  p.env["TOVRIN"] = TOVRIN_BINARY;
  p.env["T"] = p.dir.path().string();
  RunOptions o;
  // /remember and /tree wait for the turn to end, which may come well after its words.
  o.args = {"-c", line_feed_waits("\"$T/out\"") +
                      "( echo 'say hello'; seen 'Hello there' && "
                      "once_idle '/remember the tests need TZ=UTC' 'remembered as memory 1' && "
                      "once_idle /tree 'this task'; fed=$?; echo /quit; exit $fed ) | \"$TOVRIN\" code --plain --memory "
                      "--server " + model.v1_url() + " --model scripted > \"$T/out\" 2> \"$T/err\"; "
                      "status=(\"${PIPESTATUS[@]}\"); cat \"$T/out\"; cat \"$T/err\" >&2; "
                      "[ ${status[1]} -ne 0 ] && exit ${status[1]}; exit ${status[0]}"};
  o.kill_after_seconds = 400;
  o.env = p.env;
  o.cwd = p.folder();
  const RunResult r = run("/bin/bash", o);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto lines = tree_lines(r.out);
  const auto line_of = [&](std::string_view name) {
    for (const std::string& line : lines)
      if (line.find(std::string("\u2500 ") + std::string(name) + " ") != std::string::npos) return line;
    return std::string();
  };
  const std::string memory = line_of("memory");
  EXPECT_NE(memory.find("1 kept, 0 new, 0 waiting for your yes"), std::string::npos) << r.out;
  const std::string task = line_of("this task");
  EXPECT_NE(task.find("this task say hello: "), std::string::npos) << r.out;
  // The names' column is one: the details start where this task's starts.
  const std::string skills = line_of("skills");
  ASSERT_FALSE(skills.empty()) << r.out;
  EXPECT_EQ(skills.find("none"), task.find("say hello")) << skills << "\n" << task;
}

TEST(TreeCommand, AsOneJsonLine) {
  TreeProject p;
  p.two_tasks();
  RunResult r = p.tovrin({"tree", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tree_lines(r.out).size(), 1u) << r.out;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["folder"], fs::canonical(p.folder()).string());
  ASSERT_EQ(j["tasks"].size(), 2u);
  const Json& t = j["tasks"][0];
  EXPECT_EQ(t["title"], "write the notes");
  EXPECT_EQ(t["steps"], 3);
  EXPECT_EQ(t["outcome"], "done");
  EXPECT_EQ(t["changed"], Json::array({"notes.txt"}));
  EXPECT_EQ(t["attempts"], 1);
  EXPECT_TRUE(t["forked_from"].is_null());
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "attempts", "changed", "forked_from", "micro_seeds", "mode", "name",
                                            "outcome", "place", "steps", "switches", "task", "title", "trouble"}));
}

TEST(TreeCommand, AFolderThatIsNotThere) {
  TreeProject p;
  RunResult r = p.tovrin({"tree", "nowhere"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nowhere isn't a folder here: tovrin tree takes a project's folder, or this one"),
            std::string::npos)
      << r.err;
  // A page is still made of what is kept there: nothing.
  RunResult html = p.tovrin({"tree", "nowhere", "--html", "out.html"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_TRUE(html.out.starts_with("wrote 0 tasks in nowhere to out.html: ")) << html.out;
  EXPECT_TRUE(fs::is_regular_file(p.folder() / "out.html"));
}

std::string tree_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TreeCommand, AsOneHtmlPageToShare) {
  TreeProject p;
  p.two_tasks();
  p.task({model_step::text("The flow:\n\n```mermaid\ngraph TD\nA[Start] --> B[End]\n```\n")}, "draw <the> flow");
  {
    std::ofstream rules(p.folder() / "AGENTS.md");
    rules << "Run make test & read <notes>.\n";
  }
  RunResult r = p.tovrin({"tree", "--html", "out.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 3 tasks in proj to out.html: it holds your code and your prompts, so read it before you share it\n");
  const fs::path page = p.folder() / "out.html";
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string html = tree_file_text(page);
  for (const std::string_view want :
       {std::string_view("default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"),
        std::string_view("It loads nothing from the network: no scripts, fonts or pictures; its styles are inside it."),
        std::string_view("<title>proj \u00b7 tovrin code</title>"), std::string_view("The tasks in proj"),
        std::string_view("<a href=\"#project\">What the project has written down</a>"),
        std::string_view("write the notes"), std::string_view("say hello"), std::string_view("draw &lt;the&gt; flow"),
        std::string_view("<figure class=\"diagram\">"),
        std::string_view("<summary>AGENTS.md \u00b7 1 line</summary><pre>Run make test &amp; read &lt;notes&gt;.</pre>"),
        std::string_view("<h2>The code</h2>")})
    EXPECT_NE(html.find(want), std::string::npos) << want;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The project section comes after every task.
  EXPECT_GT(html.find("id=\"project\""), html.find("say hello"));
  // Written again, the file is replaced whole.
  ASSERT_EQ(p.tovrin({"tree", "--html", "out.html"}).status, 0);
  EXPECT_EQ(tree_file_text(page).find("<!DOCTYPE html>"), 0u);
}

TEST(TreeCommand, AnHtmlPageOfAFolderWithoutTasks) {
  TreeProject p;
  RunResult r = p.tovrin({"tree", "--html", "empty.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("wrote 0 tasks in proj to empty.html")) << r.out;
  const std::string html = tree_file_text(p.folder() / "empty.html");
  EXPECT_NE(html.find("tovrin code hasn't worked in this folder yet: there are no tasks to show."), std::string::npos);
  EXPECT_NE(html.find("Nothing written down yet: /init in tovrin code drafts AGENTS.md."), std::string::npos);
  EXPECT_NE(html.find("<ol class=\"tasks\">\n</ol>"), std::string::npos) << html.substr(0, 4000);
  // With --json, the one line says the same as data.
  RunResult as_json = p.tovrin({"--json", "tree", "--html", "empty.html"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out, "{\"bytes\":" + std::to_string(tree_file_text(p.folder() / "empty.html").size()) +
                             ",\"file\":\"empty.html\",\"tasks\":0}\n");
}

TEST(TreeCommand, ARecordFileThatIsNotAFileIsLeftOut) {
  TreeProject p;
  p.task({model_step::text("Hello there.")}, "say hello");
  const fs::path sessions = p.dir.path() / "home" / ".tovrin" / "code" / "sessions";
  ASSERT_EQ(::mkfifo((sessions / "zz-pipe.jsonl").c_str(), 0600), 0);
  fs::create_directory(sessions / "zz-folder.jsonl");
  RunResult r = p.tovrin({"tree", "--plain"});  // a named pipe would block a reader that opened it
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_lines(r.out).front(), "proj: 1 tasks");
}

// The page shows, under each step, the texts of what the model read, rebuilt
// from the task's record file: the person's words, the model's calls and the
// result it read back.
TEST(TreeCommand, TheHtmlPageShowsWhatTheModelReadInFull) {
  TreeProject p;
  p.task({model_step::tool_call("c1", "run", R"({"command":"echo made"})"), model_step::text("Ran it.")},
         "run the <echo>");
  ASSERT_EQ(p.tovrin({"tree", "--html", "out.html"}).status, 0);
  const std::string html = tree_file_text(p.folder() / "out.html");
  const std::size_t step1 = html.find("id=\"t1-s1\"");
  const std::size_t step2 = html.find("id=\"t1-s2\"");
  ASSERT_NE(step1, std::string::npos) << html;
  ASSERT_NE(step2, std::string::npos) << html;
  // Step 1 read the person's words in full.
  EXPECT_NE(html.find("<span class=\"kind\">you</span>", step1), std::string::npos);
  EXPECT_NE(html.find("<pre>run the &lt;echo&gt;</pre>", step1), std::string::npos) << html.substr(step1, 6000);
  // Step 2 read step 1's call, its arguments laid out, and the call's result:
  // the same text the call's own block shows, so it points there.
  const std::size_t parts = html.find("<ol class=\"parts\">", step2);
  ASSERT_NE(parts, std::string::npos) << html.substr(step2);
  const std::string read = html.substr(parts, html.find("</ol>", parts) - parts);
  EXPECT_NE(read.find("<span class=\"kind\">calls</span><span class=\"size\">"), std::string::npos) << read;
  EXPECT_NE(read.find("<pre>run\n{\n  &quot;command&quot;: &quot;echo made&quot;\n}</pre>"), std::string::npos) << read;
  const std::size_t given_back = html.find("<summary>What it gave back</summary>", step1);
  ASSERT_NE(given_back, std::string::npos) << html.substr(step1, 6000);
  const std::size_t id_at = html.rfind("<details id=\"", given_back) + 13;
  const std::string result_id = html.substr(id_at, html.find('"', id_at) - id_at);
  const std::size_t result = read.find("<span class=\"kind\">result</span>");
  ASSERT_NE(result, std::string::npos) << read;
  EXPECT_NE(read.find("<a href=\"#" + result_id + "\">the same text as above</a>", result), std::string::npos) << read;
  EXPECT_NE(read.find("the same every step, so not written down"), std::string::npos) << read;
}

// The view in tmux: the first row and the last row of the screen.
class TreeScreen : public ::testing::Test {
 protected:
  CodeTerminal term;
  void open(int width, int height) {
    term.open_shell(width, height);
    term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " tree; echo rc=$? >" +
              CodeTerminal::quoted((term.t() / "rc").string()) + "; stty -a >" +
              CodeTerminal::quoted((term.t() / "stty").string()));
  }
  std::vector<std::string> rows() { return tree_lines(term.screen()); }
  // A task made by the real program in the terminal's project, on a model stand-in.
  void run_task(const std::vector<Json>& steps, const std::string& message) {
    ModelStandIn model(steps, {"scripted"});
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--plain", "--run", message};
    o.env = term.env();
    o.cwd = term.project();
    RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool ended() {
    return term.wait_until([&] { return fs::exists(term.t() / "stty") && !read_file(term.t() / "stty").empty(); });
  }
};

// The RULES row counts a rules file's lines as the overview does: no line after a final line feed.
TEST_F(TreeScreen, TheRulesRowCountsNoLineAfterTheLastLineFeed) {
  write_file(term.project() / "AGENTS.md", "# Agents\nBuild with make.\nTest with make check.\n");
  write_file(term.project() / "TOVRIN.md", "one line\n");
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  ASSERT_TRUE(term.wait_screen("RULES  AGENTS.md 3 lines")) << term.screen();
  EXPECT_NE(term.screen().find("TOVRIN.md 1 "), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_TRUE(ended());
}

TEST_F(TreeScreen, AFolderWithNoTasks) {
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  const auto screen = rows();
  ASSERT_FALSE(screen.empty());
  std::string top = screen[0];
  top.erase(top.find_last_not_of(' ') + 1);
  EXPECT_TRUE(top.starts_with("  t\u25cevrin \u00b7 the tree \u00b7 proj")) << top;
  EXPECT_TRUE(top.ends_with("0 tasks \u00b7 0 credits")) << top;
  EXPECT_NE(term.screen().find("no tasks here yet: tovrin code starts the first"), std::string::npos);
  EXPECT_NE(term.screen().find("RULES  nothing written down yet: /init drafts"), std::string::npos);

  term.tmux({"resize-window", "-t", "t", "-x", "19", "-y", "40"});
  ASSERT_TRUE(term.wait_until([&] {
    const auto r = rows();
    return !r.empty() && r[0].starts_with("the tree needs a la");
  })) << term.screen();
  std::string rest = term.screen();
  rest = rest.substr(rest.find('\n') + 1);
  EXPECT_EQ(rest.find_first_not_of(" \n"), std::string::npos) << rest;

  term.keys("q");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");
  EXPECT_TRUE(term.cooked()) << read_file(term.t() / "stty");
}

// The rules pane words each skill's life; the memory pane counts the
// memories and lists them by where they stand.
TEST_F(TreeScreen, TheRulesAndMemoryPanesWithTheSkillsAndMemoriesKept) {
  write_file(term.project() / ".agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint the code\n---\nRun it.\n");
  const std::string project = fs::canonical(term.project()).string();
  RunOptions o;
  o.args = {"-c", "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16], end='')", project};
  const std::string key = run("/usr/bin/python3", o).out;
  auto note = [](int id, const char* kind, const char* text, const char* state, int helped) {
    return Json{{"id", id},      {"kind", kind},          {"key", text},   {"text", text},    {"source", "seen"},
                {"state", state}, {"rooted", Json::array()}, {"written_ms", 9'000'000'000'000ull},
                {"replaced_ms", nullptr}, {"helped", helped}, {"hurt", 0}, {"pinned", false}, {"grove", false},
                {"used_ms", 9'000'000'000'000ull}};
  };
  write_file(term.home() / "code" / "memory" / (key + ".json"),
             Json{{"subject", project},
                  {"next_id", 3},
                  {"notes", {note(1, "command", "make check", "heartwood", 2), note(2, "constraint", "npm test", "proposed", 0)}}}
                 .dump(2));
  write_file(term.home() / "code" / "skills" / (key + ".json"),
             Json{{"folder", project},
                  {"skills", {Json{{"name", "lint"}, {"seen_ms", 1}, {"kept_ms", 2},
                                   {"uses", {Json{{"at_ms", 3}, {"task", "t"}, {"how", "read"}, {"verdict", "for"}}}}}}},
                  {"runs", Json::array()},
                  {"offered", Json::array()}}
                 .dump(2));
  open(160, 40);
  ASSERT_TRUE(term.wait_screen("lint      Lint the code")) << term.screen();
  EXPECT_NE(term.screen().find("kept \u00b7 1 use, 1 for, 0 against \u00b7 about 8 tokens a step"), std::string::npos)
      << term.screen();
  EXPECT_NE(term.screen().find("MEMORY 1 confirmed \u00b7 0 new \u00b7 1 waiting for you"), std::string::npos);
  // The RULES row counts the skill by its standing, as the pane words it.
  EXPECT_NE(term.screen().find("RULES  1 skill, 1 kept"), std::string::npos) << term.screen();
  term.keys("Down");
  ASSERT_TRUE(term.wait_screen("tovrin code's memories of this project")) << term.screen();
  ASSERT_TRUE(term.wait_screen("command: make check (helped 2, hurt 0)")) << term.screen();
  EXPECT_NE(term.screen().find("WAITING FOR YOU"), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("don't: npm test (helped 0, hurt 0)"), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");
}

TEST_F(TreeScreen, AStepsPaneAndTheStoryOfATask) {
  // The tasks are made by the real program, then shown.
  term.use_sandbox_stand_in();
  run_task({model_step::text("Hello there.")}, "say hello");
  run_task({model_step::tool_call("c1", "write", R"({"path":"notes.txt","content":"one\n"})"),
            model_step::tool_call("c2", "run", R"({"command":"echo made"})"), model_step::text("Wrote notes.txt.")},
           "write the notes");
  open(120, 40);
  // It opens on the newest task's newest step, its pane beside the list.
  ASSERT_TRUE(term.wait_screen("2 tasks \u00b7")) << term.screen();
  EXPECT_NE(term.screen().find("SAID      Wrote notes.txt."), std::string::npos) << term.screen();
  term.keys("k");  // the step that ran the command
  ASSERT_TRUE(term.wait_screen("CALLS     ran echo made")) << term.screen();
  EXPECT_NE(term.screen().find("worked"), std::string::npos);
  EXPECT_NE(term.screen().find("WHAT IT READ  "), std::string::npos) << term.screen();  // the parts it read
  term.keys("Enter");  // the pane takes the keys
  ASSERT_TRUE(term.wait_screen("choose a part")) << term.screen();
  term.keys("Tab");
  term.keys("k");
  ASSERT_TRUE(term.wait_screen("CALLS     wrote notes.txt")) << term.screen();
  term.keys("k");
  term.keys("k");  // the message, then the task: its story
  ASSERT_TRUE(term.wait_screen("TROUBLE   nothing went wrong")) << term.screen();
  const std::string story = term.screen();
  EXPECT_NE(story.find("(^_^) write the notes"), std::string::npos) << story;
  EXPECT_NE(story.find("YOU       write the notes"), std::string::npos) << story;
  EXPECT_NE(story.find("CHANGED   notes.txt"), std::string::npos) << story;
  EXPECT_NE(story.find("CALLS     wrote 1 \u00b7 ran 1"), std::string::npos) << story;
  EXPECT_NE(story.find("say hello"), std::string::npos) << story;  // the older task's row
  term.keys("Escape");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");
}

// Whether a screen row holds a Braille character (U+2800 to U+28FF).
bool tree_row_has_dots(const std::string& row) {
  for (std::size_t i = 0; i + 1 < row.size(); ++i)
    if (row[i] == '\xe2' && (static_cast<unsigned char>(row[i + 1]) & 0xFC) == 0xA0) return true;
  return false;
}

// The index of the list's last row, the project's code, and whether any row
// up to it holds dots.
std::pair<std::size_t, bool> tree_rows_end(const std::vector<std::string>& rows) {
  std::size_t code = rows.size();
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].find("CODE   ") != std::string::npos) code = r;
  bool dots = false;
  for (std::size_t r = 0; r < rows.size() && r <= code; ++r) dots |= tree_row_has_dots(rows[r]);
  return {code, dots};
}

TEST_F(TreeScreen, ThePictureFillsTheFreeRowsUnderTheList) {
  term.use_sandbox_stand_in();
  for (const char* message : {"say hello", "say more", "say goodbye"}) run_task({model_step::text("Said it.")}, message);
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("3 tasks \u00b7")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return tree_row_has_dots(term.screen()); })) << term.screen();
  auto screen = rows();
  auto [code, over] = tree_rows_end(screen);
  ASSERT_LT(code, screen.size()) << term.screen();
  EXPECT_FALSE(over) << term.screen();  // none over the rows
  std::size_t dotted = 0;
  for (std::size_t r = code + 1; r < screen.size(); ++r) dotted += tree_row_has_dots(screen[r]) ? 1 : 0;
  EXPECT_GE(dotted, 8u) << term.screen();
  EXPECT_EQ(term.screen().find("no tasks here yet"), std::string::npos);

  // With fewer than eight rows free under the list, no picture.
  term.tmux({"resize-window", "-t", "t", "-x", "120", "-y", "20"});
  ASSERT_TRUE(term.wait_until([&] {
    const auto r = rows();
    return r.size() == 20 && r[19].find("q back") != std::string::npos && !tree_row_has_dots(term.screen());
  })) << term.screen();
  EXPECT_NE(term.screen().find("CODE   "), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");
}

TEST_F(TreeScreen, AnEmptyProjectsPictureCarriesTheFirstSentence) {
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("0 tasks \u00b7")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return tree_row_has_dots(term.screen()); })) << term.screen();
  const auto screen = rows();
  const auto [code, over] = tree_rows_end(screen);
  ASSERT_LT(code + 2, screen.size()) << term.screen();
  EXPECT_FALSE(over) << term.screen();
  // Under the rows and their blank row, the sentence is on the picture's first row.
  EXPECT_NE(screen[code + 2].find("no tasks here yet: tovrin code starts the first"), std::string::npos) << term.screen();
  std::size_t dotted = 0;
  for (std::size_t r = code + 2; r < screen.size(); ++r) dotted += tree_row_has_dots(screen[r]) ? 1 : 0;
  EXPECT_GE(dotted, 4u) << term.screen();  // ground, roots, trunk and crown
  term.keys("q");
  ASSERT_TRUE(ended());
}

TEST_F(TreeScreen, WReadsTheChosenStepWholeAsTheModelReadIt) {
  term.use_sandbox_stand_in();
  run_task({model_step::tool_call("c1", "run", R"({"command":"echo made"})"), model_step::text("Ran it.")},
           "run the echo");
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("SAID      Ran it.")) << term.screen();
  term.keys("w");
  ASSERT_TRUE(term.wait_screen("step 2, whole:")) << term.screen();
  // The instructions come first, in the words the model was given.
  ASSERT_TRUE(term.wait_screen("You are the rozadu, a coding agent")) << term.screen();
  EXPECT_EQ(term.screen().find("(not written down)"), std::string::npos) << term.screen();
  term.keys("Escape");
  term.keys("Escape");
  term.keys("Escape");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");
}

// e in tovrin tree: the rules file in the person's editor, the screen given
// back while it runs; the tree shows the rules as saved, and an editor that
// fails is said so.
TEST_F(TreeScreen, EEditsTheRulesInThePersonsEditor) {
  const fs::path editor = term.t() / "editor.sh";
  write_file(editor, "#!/bin/sh\nprintf '# How we work\\nUse tabs.\\n' > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  const fs::path failing = term.t() / "failing.sh";
  write_file(failing, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  term.set_env("VISUAL", editor.string());
  open(120, 40);
  ASSERT_TRUE(term.wait_screen("RULES  nothing written down yet")) << term.screen();
  term.keys("e");
  ASSERT_TRUE(term.wait_screen("the rules are saved; the next task reads them")) << term.screen();
  EXPECT_EQ(read_file(term.project() / "AGENTS.md"), "# How we work\nUse tabs.\n");
  EXPECT_EQ(term.screen().find("RULES  nothing written down yet"), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_file(term.t() / "rc"), "rc=0\n");

  // TOVRIN.md alone is the one opened; an editor that fails leaves it as it was.
  fs::remove(term.project() / "AGENTS.md");
  write_file(term.project() / "TOVRIN.md", "mine\n");
  fs::remove(term.t() / "stty");
  term.type("VISUAL=" + CodeTerminal::quoted(failing.string()) + " " + CodeTerminal::quoted(TOVRIN_BINARY) +
            " tree; stty -a >" + CodeTerminal::quoted((term.t() / "stty").string()));
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  term.keys("e");
  ASSERT_TRUE(term.wait_screen("ended with exit code 3")) << term.screen();
  EXPECT_NE(term.screen().find("the editor didn't open: "), std::string::npos) << term.screen();
  EXPECT_EQ(read_file(term.project() / "TOVRIN.md"), "mine\n");
  EXPECT_FALSE(fs::exists(term.project() / "AGENTS.md"));
  term.keys("q");
  ASSERT_TRUE(ended());
  EXPECT_TRUE(term.cooked()) << read_file(term.t() / "stty");
}

TEST(TreeOverTheSession, CtrlTOpensTheTreeAndEscComesBackToTheTypingAreaAsItWas) {
  CodeTerminal term;
  ModelStandIn model({model_step::text("hi there")}, {"stub-model"});
  term.open_shell(120, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("say hi");
  ASSERT_TRUE(term.wait_screen("hi there")) << term.screen();
  term.type_only("half a thought");
  term.keys("C-t");
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  ASSERT_TRUE(term.wait_screen("1 task \u00b7")) << term.screen();
  EXPECT_NE(term.screen().find("SAID      hi there"), std::string::npos) << term.screen();
  term.keys("Escape");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("the tree \u00b7") == std::string::npos; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("half a thought")) << term.screen();
  // /tree opens it too, and Ctrl+T closes it.
  term.keys("C-u");
  term.type("/tree");
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  term.keys("C-t");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("the tree \u00b7") == std::string::npos; })) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_TRUE(term.cooked());
}

// While the tree is open over the session, a turn that ends there still says
// so in the window's title.
TEST(TreeOverTheSession, ATurnThatEndsUnderTheTreeStillSetsTheTitle) {
  CodeTerminal term;
  Json slow = model_step::text(std::vector<std::string>{"the first half", " and the rest"});
  slow["piece_delay_ms"] = 1500;
  ModelStandIn model({slow}, {"stub-model"});
  term.open_shell(120, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("say it slowly");
  ASSERT_TRUE(term.wait_until([&] { return term.title() == "(o_o) say it slowly \u00b7 tovrin code"; })) << term.title();
  term.keys("C-t");
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return term.title() == "(^_^) say it slowly \u00b7 tovrin code"; })) << term.title();
  EXPECT_NE(term.screen().find("the tree \u00b7 proj"), std::string::npos) << term.screen();
  term.keys("Escape");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("the tree \u00b7") == std::string::npos; })) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// s on a step in the tree over the session: the conversation up to it is
// summarised in a paid step, and the tree stays open while it is.
TEST(TreeOverTheSession, SSummarisesTheConversationUpToTheChosenStep) {
  CodeTerminal term;
  write_file(term.project() / "a.txt", "alpha\n");
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"), model_step::text("Read it."),
                      model_step::text("The person asked to read a.txt; it was read.")},
                     {"stub-model"});
  term.open_shell(120, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("read a");
  ASSERT_TRUE(term.wait_screen("Read it.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  term.keys("C-t");
  ASSERT_TRUE(term.wait_screen("SAID      Read it.")) << term.screen();
  term.keys("s");
  ASSERT_TRUE(term.wait_screen("summarising up to step 2: a paid step; the tree keeps every step")) << term.screen();
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("summarised the conversation up to step 2")) << term.screen();
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].find("alpha"), std::string::npos) << "the summary step reads what it summarises";
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// x on a result the newest step read, in the tree over the session: the
// worker takes that step's results out of what the next step reads, and the
// task's record says so.
TEST(TreeOverTheSession, XTakesAStepsResultsOutOfTheNextStep) {
  CodeTerminal term;
  write_file(term.project() / "a.txt", "alpha\n");
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"), model_step::text("Read it.")},
                     {"stub-model"});
  term.open_shell(120, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("read a");
  ASSERT_TRUE(term.wait_screen("Read it.")) << term.screen();
  ASSERT_TRUE(term.wait_screen(" DONE ")) << term.screen();
  term.keys("C-t");
  ASSERT_TRUE(term.wait_screen("SAID      Read it.")) << term.screen();
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("choose a part")) << term.screen();
  // Down the parts the step read until x meets the read's result.
  bool dropped = false;
  for (int i = 0; i < 12 && !dropped; ++i) {
    term.keys("x");
    dropped = term.wait_screen("step 1's results are out of the next step", std::chrono::milliseconds(1500));
    if (!dropped) term.keys("j");
  }
  ASSERT_TRUE(dropped) << term.screen();
  term.keys("Escape");
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("step 1's result is out of what the next step reads")) << term.screen();
  // The record's lines, opened by a reader of their own.
  std::string records;
  for (const auto& entry : fs::directory_iterator(term.home() / "code" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (term.home() / "history.key").string(),
              entry.path().string()};
    o.env = term.env();
    const RunResult r = run("/usr/bin/python3", o);
    EXPECT_EQ(r.status, 0) << r.err;
    records += r.out;
  }
  EXPECT_NE(records.find("\"what\":\"drop\""), std::string::npos) << records;
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// tovrin tree draws in the person's colours: each choice paints its own
// background (the xterm index of its colour, as the test's tmux has no true colour).
TEST(TreeColours, TheViewTakesThePersonsColours) {
  for (const auto& [word, colour] : {std::pair{"day", "48;5;255"}, std::pair{"night", "48;5;17"}}) {
    const std::string background = colour;
    CodeTerminal term;
    term.set_env("TOVRIN_VIEW", word);
    term.open_shell(100, 30);
    term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " tree; echo $? >" + CodeTerminal::quoted((term.t() / "rc").string()) +
              "; stty -a >" + CodeTerminal::quoted((term.t() / "stty").string()));
    ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
    std::string captured;
    EXPECT_TRUE(term.wait_until([&] {
      captured = term.tmux({"capture-pane", "-p", "-e", "-t", "t"}).out;
      return captured.find(background) != std::string::npos;
    })) << word << ": " << captured;
    term.keys("q");
    ASSERT_EQ(term.exit_status(), 0) << word;
  }
}

TEST(TreeFromTheHome, SlashTreeOpensTheTreeOfThisFolder) {
  CentralStandIn server;
  CodeTerminal term;
  server.script({{"promo", 5'000'000}, {"models", {"m"}}});
  RunOptions o;
  o.args = {"init", "--country", "de", "--adult", "--gateway", server.base_url()};
  o.env = term.env();
  ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0);
  term.open_shell(120, 40);
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + "; echo $? >" + CodeTerminal::quoted((term.t() / "rc").string()) +
            "; stty -a >" + CodeTerminal::quoted((term.t() / "stty").string()));
  ASSERT_TRUE(term.wait_screen("Ask, chat or code.")) << term.screen();
  term.type("/tree");
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 proj")) << term.screen();
  EXPECT_NE(term.screen().find("no tasks here yet: tovrin code starts the first"), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_TRUE(term.cooked());
}

}  // namespace
}  // namespace tovrin::testing
