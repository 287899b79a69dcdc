// What the model reads at the next step, as a person meets it: the prompt
// view on the full screen (Ctrl+P) with its changes reaching the next request,
// /prompt in plain lines, switching to a model that edits by patch mid-task
// and back, and a picture named on a model that reads text only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The names of the tools a request offers.
std::vector<std::string> prompt_tool_names(const json& request) {
  std::vector<std::string> names;
  for (const json& tool : request.value("tools", json::array())) names.push_back(tool["function"].value("name", ""));
  return names;
}

bool prompt_has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every text of a request's messages, joined.
std::string prompt_texts(const json& request) {
  std::string out;
  for (const json& m : request["messages"]) {
    if (m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
    else if (m["content"].is_array())
      for (const json& part : m["content"])
        if (part.value("type", "") == "text") out += part.value("text", "") + "\n";
  }
  return out;
}

std::vector<std::string> prompt_screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// A git project with a server "lab" serving a plain model and one that edits by patch.
struct PromptSession {
  TempDir dir;
  ModelStandIn model;
  std::map<std::string, std::string> env = hermetic_env(dir.path());

  explicit PromptSession(const std::vector<json>& steps) : model(steps, {"plain-coder", "gpt-oss-20b"}) {
    write_file(home() / "code" / "servers.json",
               json{{"servers", json::array({json{{"name", "lab"}, {"address", model.v1_url()}}})}}.dump());
    fs::create_directories(project());
    RunOptions o;
    o.args = {"init", "-q", project().string()};
    o.env = env;
    run("/usr/bin/git", o);
    env["TOVRIN"] = TOVRIN_BINARY;
    env["T"] = dir.path().string();
  }
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  fs::path project() const { return dir.path() / "proj"; }
  // `tovrin code --plain --model plain-coder` fed by the shell lines `feed`,
  // which may call `seen REGEX` to wait until the output has a matching line.
  RunResult fed(const std::string& feed) const {
    RunOptions o;
    o.args = {"-c", "seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; "
                    "echo \"never seen: $1\" >&2; return 1; }\n"
                    // /prompt until its card comes: while the turn is still ending it is refused, and asked again.
                    "prompted() { for _ in $(seq 50); do k=$(grep -c 'reads part N whole' \"$T/out\"); "
                    "w=$(grep -c 'opens while tovrin code waits' \"$T/out\"); echo /prompt; "
                    "for _ in $(seq 400); do [ $(grep -c 'reads part N whole' \"$T/out\") -gt $k ] && return 0; "
                    "[ $(grep -c 'opens while tovrin code waits' \"$T/out\") -gt $w ] && break; sleep 0.05; done; "
                    "sleep 0.2; done; echo 'never prompted' >&2; return 1; }\n"
                    // A /prompt line right after an answer, sent again while the turn is still ending.
                    "after_turn() { for _ in $(seq 50); do w=$(grep -c 'opens while tovrin code waits' \"$T/out\"); "
                    "echo \"$1\"; for _ in $(seq 400); do grep -qE \"$2\" \"$T/out\" && return 0; "
                    "[ $(grep -c 'opens while tovrin code waits' \"$T/out\") -gt $w ] && break; sleep 0.05; done; "
                    "sleep 0.2; done; echo \"never seen: $2\" >&2; return 1; }\n"
                    "( " + feed + " ) | \"$TOVRIN\" code --plain --mode go --model plain-coder > \"$T/out\" 2> \"$T/err\"; "
                    "status=$?; cat \"$T/out\"; cat \"$T/err\" >&2; exit $status"};
    o.env = env;
    o.cwd = project();
    return run("/bin/bash", o);
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const std::string& body : model.chat_bodies()) out.push_back(json::parse(body));
    return out;
  }
};

TEST(CodePromptLines, SlashPromptPrintsTheNextStepsPartsInWords) {
  PromptSession s({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"), model_step::text("Read it.")});
  write_file(s.project() / "a.txt", "alpha\n");
  RunResult r = s.fed("echo 'read a.txt'; seen 'Read it'; prompted; "
                      "echo '/prompt 99'; seen 'no part 99'; echo '/prompt drop 1'; seen \"isn't a result\"; echo /quit");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("step 3 will send about "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tovrin charges nothing there"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("instructions"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step 1: read a.txt"), std::string::npos) << r.out;
  // Nothing typed yet: the next message still shows what goes with it, and says where the words go.
  const std::size_t next = r.out.find("your next message, not sent yet:\n");
  ASSERT_NE(next, std::string::npos) << r.out;
  const std::size_t hint = r.out.find("    your words go first, once you type them\n", next);
  EXPECT_NE(hint, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the date, the git branch and changed files", hint), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("there's no part 99: /prompt numbers them"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("part 1 isn't a result: only a result can be dropped"), std::string::npos) << r.out;
}

TEST(CodePromptLines, PinningAndDroppingInLinesChangeTheNextRequest) {
  PromptSession s({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"), model_step::text("Read it."),
                   model_step::text("Again.")});
  write_file(s.project() / "a.txt", "alpha-secret-words\n");
  write_file(s.project() / "b.txt", "bravo-pinned-words\n");
  RunResult r = s.fed(
      "echo 'read a.txt'; seen 'Read it'; prompted; "
      "n=$(grep -E '^ *[0-9]+ .*result .*read a.txt' \"$T/out\" | head -1 | awk '{print $1}'); "
      "echo \"/prompt drop $n\"; seen 'out of what the next step reads'; echo '/prompt pin b.txt'; seen 'is pinned'; "
      "echo 'go on'; seen 'Again'; echo /quit");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<json> requests = s.requests();
  ASSERT_EQ(requests.size(), 3u) << r.out;
  EXPECT_NE(prompt_texts(requests[1]).find("alpha-secret-words"), std::string::npos);
  EXPECT_EQ(prompt_texts(requests[2]).find("alpha-secret-words"), std::string::npos) << prompt_texts(requests[2]);
  EXPECT_NE(prompt_texts(requests[2]).find("bravo-pinned-words"), std::string::npos) << prompt_texts(requests[2]);
}

// The "pinned" lines of the task's record file (kept plain by a history key of one byte).
std::vector<json> pinned_records(const fs::path& home) {
  std::vector<json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "code" / "sessions", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const json record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("record", "") == "pinned") out.push_back(record);
    }
  }
  return out;
}

TEST(CodePromptLines, ThePinnedFilesAreRecordedAtEachStepTheirTextChanged) {
  PromptSession s({model_step::text("One."), model_step::tool_call("c1", "read", R"({"path":"b.txt"})"),
                   model_step::tool_call("c2", "edit", R"({"path":"b.txt","old":"bravo","new":"charlie"})"),
                   model_step::text("Edited.")});
  write_file(s.home() / "history.key", "x");
  write_file(s.project() / "b.txt", "bravo-pinned-words\n");
  RunResult r = s.fed("echo 'hello'; seen 'One'; after_turn '/prompt pin b.txt' 'is pinned'; "
                      "echo 'change b'; seen 'Edited'; echo /quit");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(s.requests().size(), 4u) << r.out;
  // Steps 2 and 3 read the same pinned text; the edit changes it for step 4.
  const std::vector<json> records = pinned_records(s.home());
  ASSERT_EQ(records.size(), 2u) << r.out;
  EXPECT_EQ(records[0]["step"], 2);
  EXPECT_EQ(records[1]["step"], 4);
  for (const json& record : records) EXPECT_EQ(record["paths"], json::array({"b.txt"}));
  const std::string before = records[0].value("text", ""), after = records[1].value("text", "");
  EXPECT_TRUE(before.starts_with("(Files the person pinned, read again before each step as they are now:)")) << before;
  EXPECT_NE(before.find("bravo-pinned-words"), std::string::npos) << before;
  EXPECT_NE(after.find("charlie-pinned-words"), std::string::npos) << after;
  EXPECT_NE(prompt_texts(s.requests()[3]).find(after), std::string::npos) << "the text recorded is the text sent";
}

// The content of a request's first message of the person's.
std::string first_user_content(const json& request) {
  for (const json& m : request["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) return m["content"].get<std::string>();
  return "";
}

TEST(CodePromptLines, PinsAreCheckedAndTheMapTakenOutComesBack) {
  PromptSession s({model_step::text("One."), model_step::text("Two."), model_step::text("Three.")});
  write_file(s.project() / ".env", "KEY=do-not-send\n");
  write_file(s.project() / "src" / "a.py", "def alpha():\n    return 1\n");
  write_file(s.project() / "blob.bin", std::string("ab\0cd", 5));
  for (int i = 1; i <= 8; ++i) write_file(s.project() / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
  std::string pins;
  for (int i = 1; i <= 7; ++i) pins += fmt::format("echo '/prompt pin f{}.txt'; seen 'f{}.txt is pinned'; ", i, i);
  RunResult r = s.fed(
      "echo 'hello'; seen 'One'; "
      "after_turn '/prompt pin .env' 'usually holds secrets'; "
      "echo '/prompt pin blob.bin'; seen \"isn't text\"; "
      "echo '/prompt pin @src/a.py'; seen 'src/a.py is pinned'; "
      "echo '/prompt pin src/a.py'; seen 'pinned already'; " + pins +
      "echo '/prompt pin f8.txt'; seen 'the most at once'; "
      "echo '/prompt map off'; seen 'the map is out of what the next step reads'; "
      "echo 'second'; seen 'Two'; "
      "after_turn '/prompt map on' 'the map is back in what the next step reads'; "
      "echo 'third'; seen 'Three'; echo /quit");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const std::string_view words : {
           ".env usually holds secrets, so it wasn't pinned: tovrin code asks before reading it",
           "blob.bin isn't text, so it wasn't pinned",
           "src/a.py is pinned: it's read again before each step until you unpin it",
           "src/a.py is pinned already: p on it unpins it",
           "8 files are pinned, the most at once: unpin one first",
           "the map is out of what the next step reads: m puts it back",
           "the map is back in what the next step reads"})
    EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
  const std::vector<json> requests = s.requests();
  ASSERT_EQ(requests.size(), 3u) << r.out;
  const std::string later = prompt_texts(requests[2]);
  EXPECT_EQ(later.find("do-not-send"), std::string::npos) << later;
  EXPECT_NE(later.find("def alpha()"), std::string::npos) << "the pinned file, by its shown path";
  EXPECT_NE(later.find("file 7"), std::string::npos);
  EXPECT_EQ(later.find("file 8"), std::string::npos) << "the ninth pin was refused";
  const std::string taken_out = "(The person took the project's map out of this message.)";
  const std::string first = first_user_content(requests[0]);
  EXPECT_EQ(first.find(taken_out), std::string::npos);
  EXPECT_NE(first_user_content(requests[1]).find(taken_out), std::string::npos) << first_user_content(requests[1]);
  EXPECT_EQ(first_user_content(requests[2]), first) << "the same map, back in its message";
}

TEST(CodeModelSwitch, APatchModelMidTaskGetsApplyPatchAndTheNoteAndBackAgainEditAndWrite) {
  CodeTerminal term;
  ModelStandIn model({model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"one","new":"two"})"),
                      model_step::text("Edited."), model_step::text("Patched."), model_step::text("Back.")},
                     {"plain-coder", "gpt-oss-20b"});
  term.open_shell(160, 40);
  write_file(term.project() / "a.txt", "one\n");
  term.run_code("--server " + model.v1_url() + " --model plain-coder --mode go");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("change a.txt");
  ASSERT_TRUE(term.wait_screen("Edited.")) << term.screen();
  term.type("/model gpt-oss-20b");
  ASSERT_TRUE(term.wait_screen("from the next step")) << term.screen();
  term.type("go on");
  ASSERT_TRUE(term.wait_screen("Patched.")) << term.screen();
  term.type("/model plain-coder");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("plain-coder on your server") != std::string::npos; }))
      << term.screen();
  term.type("once more");
  ASSERT_TRUE(term.wait_screen("Back.")) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
  std::vector<json> requests;
  for (const std::string& body : model.chat_bodies()) requests.push_back(json::parse(body));
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> before = prompt_tool_names(requests[0]);
  EXPECT_TRUE(prompt_has(before, "edit") && prompt_has(before, "write") && !prompt_has(before, "apply_patch"));
  const std::vector<std::string> patch = prompt_tool_names(requests[2]);
  EXPECT_EQ(requests[2].value("model", ""), "gpt-oss-20b");
  EXPECT_TRUE(prompt_has(patch, "apply_patch")) << requests[2]["tools"].dump();
  EXPECT_FALSE(prompt_has(patch, "edit") || prompt_has(patch, "write")) << requests[2]["tools"].dump();
  EXPECT_NE(prompt_texts(requests[2]).find("(A different model took the steps above, with a tool you don't have: "
                                           "edit. Change files with apply_patch.)"),
            std::string::npos)
      << prompt_texts(requests[2]);
  const std::vector<std::string> back = prompt_tool_names(requests[3]);
  EXPECT_EQ(requests[3].value("model", ""), "plain-coder");
  EXPECT_TRUE(prompt_has(back, "edit") && prompt_has(back, "write") && !prompt_has(back, "apply_patch"));
}

// A PNG of 2×2 pixels.
void prompt_write_png(const fs::path& path) {
  RunOptions o;
  o.args = {"-c",
            "import struct,sys,zlib\n"
            "raw=b''.join(b'\\x00'+bytes(6) for y in range(2))\n"
            "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
            "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',2,2,8,2,0,0,0))"
            "+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b'')\n"
            "open(sys.argv[1],'wb').write(png)\n",
            path.string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
}

TEST(CodePictures, APictureNamedOnATextOnlyModelIsNotAttachedAndSaysWhy) {
  code_project::CodeProject p;
  prompt_write_png(p.folder() / "shot.png");
  const json props = {{"modalities", {{"vision", false}}}};
  ModelStandIn model({model_step::text("I can't see it.")}, {"stub"},
                     json::array({{{"method", "GET"},
                                   {"path", "/props"},
                                   {"answers", json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                             {"body", props.dump()}}})}}}));
  RunResult r = p.code(model, {"--json", "--run", "what is in @shot.png?"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<std::string> notes = code_project::notes_of(code_project::json_lines(r.out));
  EXPECT_NE(std::find(notes.begin(), notes.end(), "shot.png wasn't attached: this model reads text only: /model to switch"),
            notes.end())
      << r.out;
  ASSERT_FALSE(model.chat_bodies().empty());
  for (const std::string& body : model.chat_bodies()) EXPECT_EQ(body.find("data:image/"), std::string::npos);
  EXPECT_NE(model.chat_bodies().front().find("(The person attached a picture, shot.png, and it wasn't sent: this model "
                                             "reads text only: /model to switch.)"),
            std::string::npos);
}

// The full screen in tmux: Ctrl+P after three steps shows every part with its
// tokens and the cost line; x on the result and p on a file change the next request.
TEST(CodePromptScreen, CtrlPShowsThePartsAndItsChangesReachTheNextRequest) {
  CodeTerminal term;
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"a.txt"})"),
                      model_step::tool_call("c2", "read", R"({"path":"c.txt"})"), model_step::text("Read twice."),
                      model_step::text("Next.")},
                     {"stub-model"});
  term.open_shell(120, 40);
  write_file(term.project() / "a.txt", "alpha-secret-words\n");
  write_file(term.project() / "b.txt", "bravo-pinned-words\n");
  write_file(term.project() / "c.txt", "charlie\n");
  term.run_code("--server " + model.v1_url() + " --model stub-model --mode go");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("read a.txt and c.txt");
  ASSERT_TRUE(term.wait_screen("Read twice.")) << term.screen();
  // While the turn is still ending Ctrl+P says it opens once tovrin code waits: pressed again then.
  const auto view_or_refusal = [&] {
    const std::string now = term.screen();
    return now.find("the prompt view \u00b7") != std::string::npos ||
           now.find("opens while tovrin code waits") != std::string::npos;
  };
  // A loaded machine can take long to settle the turn: pressed again after each refusal, for
  // as long as the other waits of this test allow.
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    term.keys("C-p");
    ASSERT_TRUE(term.wait_until(view_or_refusal)) << term.screen();
    if (term.screen().find("the prompt view \u00b7") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << term.screen();
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(term.wait_screen("the prompt view \u00b7 step 4")) << term.screen();
  ASSERT_TRUE(term.wait_screen("tovrin charges nothing there")) << term.screen();
  std::string screen = term.screen();
  EXPECT_NE(screen.find("instructions"), std::string::npos) << screen;
  EXPECT_NE(screen.find("step 1: read a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("step 2: read c.txt"), std::string::npos) << screen;
  // Nothing typed: the next message's heading, where the words will go, and what goes with it.
  EXPECT_NE(screen.find("YOUR NEXT MESSAGE, NOT SENT YET"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    your words go first, once you type them"), std::string::npos) << screen;
  EXPECT_NE(screen.find("the date, the git branch and changed files"), std::string::npos) << screen;
  // Down to step 1's result, dropped; then b.txt pinned.
  // One row down at a time, each awaited on the screen: the chosen part's preview names it.
  for (int i = 0; i < 20 && !term.wait_screen("step 1's result: read a.txt", 2s); ++i) term.keys("j");
  ASSERT_TRUE(term.wait_screen("step 1's result: read a.txt")) << term.screen();
  term.keys("x");
  ASSERT_TRUE(term.wait_screen("out of what the next step reads")) << term.screen();
  term.keys("p");
  ASSERT_TRUE(term.wait_screen("pin a file:")) << term.screen();
  term.keys("C-u");
  term.type_only("b.txt");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("PINNED: READ AGAIN AT EACH STEP")) << term.screen();
  term.keys("q");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("the prompt view \u00b7") == std::string::npos; }))
      << term.screen();
  term.type("go on");
  ASSERT_TRUE(term.wait_screen("Next.")) << term.screen();
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const json last = json::parse(bodies[3]);
  const std::string texts = prompt_texts(last);
  EXPECT_NE(texts.find("bravo-pinned-words"), std::string::npos) << texts;
  EXPECT_NE(texts.find("cleared by the person"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("alpha-secret-words"), std::string::npos) << texts;
  EXPECT_NE(json::parse(bodies[2]).dump().find("alpha-secret-words"), std::string::npos);
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

// The draft typed but not sent shows as the next message, and stays so after a change in the view;
// the file to pin is finished by Tab.
TEST(CodePromptScreen, CtrlPShowsTheUnsentDraftAsTheNextMessage) {
  CodeTerminal term;
  ModelStandIn model({model_step::text("Hello."), model_step::text("Sent.")}, {"stub-model"});
  term.open_shell(120, 40);
  write_file(term.project() / "b.txt", "bravo-pinned-words\n");
  term.run_code("--server " + model.v1_url() + " --model stub-model --mode go");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("hi");
  ASSERT_TRUE(term.wait_screen("Hello.")) << term.screen();
  ASSERT_TRUE(term.wait_screen("done \u00b7 type what's next")) << term.screen();
  term.type_only("draft words not sent");
  ASSERT_TRUE(term.wait_screen("draft words not sent")) << term.screen();
  const auto view_or_refusal = [&] {
    const std::string now = term.screen();
    return now.find("the prompt view \u00b7") != std::string::npos ||
           now.find("opens while tovrin code waits") != std::string::npos;
  };
  // A loaded machine can take long to settle the turn: pressed again after each refusal, for
  // as long as the other waits of this test allow.
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    term.keys("C-p");
    ASSERT_TRUE(term.wait_until(view_or_refusal)) << term.screen();
    if (term.screen().find("the prompt view \u00b7") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << term.screen();
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(term.wait_screen("YOUR NEXT MESSAGE, NOT SENT YET")) << term.screen();
  ASSERT_TRUE(term.wait_screen("draft words not sent")) << term.screen();
  {
    // The draft's own part is the first row under the heading, and no hint stands there.
    const std::vector<std::string> rows = prompt_screen_rows(term.screen());
    auto heading = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
      return row.find("YOUR NEXT MESSAGE, NOT SENT YET") != std::string::npos;
    });
    ASSERT_NE(heading, rows.end()) << term.screen();
    ASSERT_NE(heading + 1, rows.end()) << term.screen();
    // Only the list's side of the row: the chosen part's reading stands right of the rule.
    const std::string list_side = heading[1].substr(0, heading[1].find("\u2502"));
    EXPECT_NE(list_side.find("draft words not sent"), std::string::npos) << term.screen();
    EXPECT_EQ(term.screen().find("your words go first"), std::string::npos) << term.screen();
  }
  term.keys("p");
  ASSERT_TRUE(term.wait_screen("pin a file:")) << term.screen();
  term.keys("C-u");
  // Tab finishes the name from the project's files, though no @ ever asked the typing area for them.
  term.type_only("b.t");
  ASSERT_TRUE(term.wait_screen("pin a file: b.t")) << term.screen();
  term.keys("Tab");
  ASSERT_TRUE(term.wait_screen("pin a file: b.txt")) << term.screen();
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("PINNED: READ AGAIN AT EACH STEP")) << term.screen();
  std::string screen = term.screen();
  EXPECT_NE(screen.find("YOUR NEXT MESSAGE, NOT SENT YET"), std::string::npos) << screen;
  term.keys("q");
  ASSERT_TRUE(term.wait_until([&] { return term.screen().find("the prompt view \u00b7") == std::string::npos; }))
      << term.screen();
  // Nothing was sent while the view was open: the draft goes when the person sends it.
  EXPECT_EQ(model.chat_bodies().size(), 1u);
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Sent.")) << term.screen();
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("draft words not sent"), std::string::npos);
  EXPECT_NE(bodies[1].find("bravo-pinned-words"), std::string::npos);
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
