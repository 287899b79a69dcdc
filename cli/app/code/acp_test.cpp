// The editor's side of a task: the short line of a tool call, the files a
// prompt links to, the session updates of the turn's events and the cards as
// an editor is shown them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/call_title.hpp"
#include "cli/app/code/acp_cards.hpp"
#include "cli/app/code/acp_prompt.hpp"
#include "cli/app/code/acp_updates.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {
namespace fs = std::filesystem;
namespace card = agent::runner::card;
using agent::runner::CardAnswer;
using testing::TempDir;
using testing::write_file;

TEST(EditorToolTitles, SubjectsAndTitlesByTool) {
  struct Case {
    std::string tool;
    const char* arguments;
    std::string title;
  };
  const std::string long_url = "https://example.com/" + std::string(100, 'a');
  const std::vector<Case> cases = {
      {"read", R"({"paths":["a.rs","   ","b.rs"]})", "read a.rs, b.rs"},
      {"read", R"({"paths":[],"path":"c.rs"})", "read c.rs"},
      {"mcp", R"({"server":"files","tool":"  "})", "mcp files"},
      {"mcp", R"({"server":"files","tool":"list"})", "mcp files \u00b7 list"},
      {"sprout", R"({"jobs":["look at x\nmore"]})", "helpers: look at x"},
      {"sprout", R"({"jobs":["a","b","c"]})", "helpers: 3 jobs"},
      {"edit", R"({"old":"x"})", "edit"},
      {"search", R"({})", "search \u201c\u201d"},
      {"ask", R"({})", "ask a question for you"},
      {"run", R"({"command":"make test"})", "run make test"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_title(c.tool, Json::parse(c.arguments)), c.title) << c.arguments;
  const std::string subject = ::tovrin::tools::acp_tool_call_title("fetch", Json{{"url", long_url}});
  EXPECT_EQ(subject, long_url.substr(0, 90) + "...");
  // A message's arguments that weren't JSON: a text, so no member is found.
  EXPECT_EQ(tool_call_title("read", Json("{not json")), "read");
}

TEST(EditorToolTitles, AMessagesTwoFormsDifferOnlyWhereTheTextIsntJson) {
  using ::tovrin::tools::message_tool_call_titles;
  using ::tovrin::tools::UnreadArguments;
  const auto call = [](Json arguments) {
    return Json::array({Json{{"function", Json{{"name", "read"}, {"arguments", std::move(arguments)}}}}});
  };
  struct Case {
    Json arguments;
    std::string request_form;
    std::string helper_form;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.rs"})", "read a.rs", "read a.rs"},
      // A key written twice is still a JSON text, read the same in both forms.
      {R"({"path":"a.rs","path":"b.rs"})", "read b.rs", "read b.rs"},
      {"{not json", "read", "read"},
      {Json{{"path", "c.rs"}}, "read c.rs", "read"},  // a value, not a text: only the request's form takes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto request = message_tool_call_titles(call(c.arguments), UnreadArguments::as_given, "helpers:");
    const auto helper = message_tool_call_titles(call(c.arguments), UnreadArguments::null, "helpers:");
    ASSERT_EQ(request.size(), 1u);
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_EQ(request[0], c.request_form);
    EXPECT_EQ(helper[0], c.helper_form);
  }
}

TEST(EditorFileMentions, LinksBecomeMentionsOrNotes) {
  TempDir dir;
  const fs::path p = dir.path() / "p";
  fs::create_directories(p / "src");
  fs::create_directories(p / "My Notes");
  const std::string base = "file://" + fs::canonical(p).string();
  struct Case {
    std::string address;
    std::string mention;  // empty: a note is expected instead
    std::string note;
  };
  const std::vector<Case> cases = {
      {base + "/src/main.rs#L10-20", "@src/main.rs#10-20", ""},
      {base + "/src/main.rs#L10", "@src/main.rs#10", ""},
      {base + "/src/main.rs#L10:L20", "@src/main.rs#10-20", ""},
      {base + "/src/main.rs#L10,20", "@src/main.rs#10-20", ""},
      {base + "/src/main.rs#10", "@src/main.rs", ""},
      {base + "/src/main.rs#L007", "@src/main.rs#7", ""},
      {base + "/a.rs#L5-", "@a.rs#5", ""},
      {base + "/a.rs#L5-x", "@a.rs#5", ""},
      {base + "/My%20Notes/a.md#L3-4", "`My Notes/a.md`, lines 3 to 4", ""},
      {base + "/My%20Notes/a.md", "`My Notes/a.md`", ""},
      {base + "/wide%E2%80%83space.md#L2", "`wide\u2003space.md`, from line 2", ""},
      {base + "/no%C2%A0break.md", "`no\u00a0break.md`", ""},
      {base + "/zero%E2%80%8Bwidth.md", "@zero\u200bwidth.md", ""},
      {base + "/.env.example", "@.env.example", ""},
      {base + "/.env", "", ".env usually holds secrets, so it wasn't attached; tovrin code asks before reading it"},
      {"file:///etc/passwd", "", "/etc/passwd is outside the project, so it wasn't attached"},
      {base + "x/a.rs", "", fs::canonical(p).string() + "x/a.rs is outside the project, so it wasn't attached"},
  };
  for (const Case& c : cases) {
    auto got = prompt_attach_mentioned_files(c.address, p);
    if (!c.mention.empty()) {
      ASSERT_TRUE(std::holds_alternative<FileMention>(got)) << c.address;
      EXPECT_EQ(std::get<FileMention>(got).text, c.mention) << c.address;
    } else {
      ASSERT_TRUE(std::holds_alternative<FileLeftOut>(got)) << c.address;
      EXPECT_EQ(std::get<FileLeftOut>(got).note, c.note) << c.address;
    }
  }
  EXPECT_TRUE(std::holds_alternative<NotAFileLink>(prompt_attach_mentioned_files("https://example.com/a", p)));
  // A project reached through a link matches a file named by the link's target.
  fs::create_directory_symlink(p, dir.path() / "through");
  auto linked = prompt_attach_mentioned_files(base + "/src/x.rs", dir.path() / "through");
  ASSERT_TRUE(std::holds_alternative<FileMention>(linked));
  EXPECT_EQ(std::get<FileMention>(linked).text, "@src/x.rs");
}

TEST(EditorPromptText, WordsMentionsAndWhatWasLeftOut) {
  TempDir dir;
  const fs::path p = fs::canonical(dir.path());
  const std::string link = R"({"type":"resource_link","uri":"file://)" + p.string() + R"(/a.rs#L2-3","name":"a.rs"})";
  const std::string web = R"({"type":"resource_link","uri":"https://example.com/a","name":"the page"})";
  auto text = [](const char* t) { return std::string(R"({"type":"text","text":")") + t + "\"}"; };
  const struct {
    std::string blocks;
    const char* message;
    std::vector<std::string> notes;
  } cases[] = {
      {"", "", {}},
      {text("Hello") + "," + text("world"), "Helloworld", {}},
      {text("look at") + "," + link + "," + text("and fix it"), "look at @a.rs#2-3 and fix it", {}},
      {text("look at") + "," + link + "," + text(", then fix it"), "look at @a.rs#2-3, then fix it", {}},
      {text("look at") + "," + link + "," + text(" then"), "look at @a.rs#2-3 then", {}},
      {text("see") + "," + link + "," + text(""), "see @a.rs#2-3 ", {}},
      {link + "," + text("first"), "@a.rs#2-3 first", {}},
      {text("read") + "," + web + "," + text("now"), "read the page (https://example.com/a) now", {}},
      {text("x") + "," + link + R"(,{"type":"image","data":"AA=="},{"type":"audio","data":"AA=="},)" + text("y"),
       "x @a.rs#2-3 y",
       {"a picture was left out: tovrin code takes words from editors",
        "a recording was left out: tovrin code takes words from editors"}},
      {R"({"type":"resource","resource":{"uri":"https://example.com/a","text":"page words"}})", "",
       {"https://example.com/a isn't a file in this project, so it was left out"}},
      {R"({"type":"resource","resource":{"uri":"file://)" + p.string() + R"(/a.rs","text":"secret embedded words"}})",
       "@a.rs", {}},
      {R"({"type":"resource","resource":{"uri":"file://)" + p.string() + R"(/a.rs","blob":"AA=="}})", "",
       {"file://" + p.string() + "/a.rs isn't text, so it was left out"}},
      {R"({"type":"resource","resource":{"uri":"file:///etc/passwd","text":"root"}})", "",
       {"/etc/passwd is outside the project, so it wasn't attached"}},
  };
  for (const auto& c : cases) {
    const EditorPrompt got = editor_prompt_text(Json::parse("[" + c.blocks + "]"), p);
    EXPECT_EQ(got.text, c.message) << c.blocks;
    EXPECT_EQ(got.notes, c.notes) << c.blocks;
  }
}

TEST(EditorUpdates, TextToolCallsAndResults) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/work/p";
  auto one = [&](agent::Event e) {
    std::vector<Json> u = editor_updates_for_event(s, e);
    if (!u.empty()) s.last_was_text = std::holds_alternative<ev::Text>(e);
    return u;
  };
  EXPECT_EQ(one(ev::Text{"a"})[0]["content"]["text"], "a");
  EXPECT_EQ(one(ev::Text{"b\x1b[31m"})[0]["content"]["text"], "\n\nb[31m");  // the second after a first; ESC goes
  EXPECT_TRUE(one(ev::TaskStarted{.name = "   "}).empty());
  one(ev::ToolCall{"x", "read", Json::object()});
  one(ev::ToolResult{"x", "read", true, "ok"});
  const std::vector<Json> call =
      one(ev::ToolCall{"call_7", "read", Json::parse(R"({"paths":["a.rs","b.rs",3],"from":10})")});
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0]["sessionUpdate"], "tool_call");
  EXPECT_EQ(call[0]["toolCallId"], "call_7-2");
  EXPECT_EQ(call[0]["title"], "read a.rs, b.rs");
  EXPECT_EQ(call[0]["locations"], Json::parse(R"([{"path":"/work/p/a.rs","line":10},{"path":"/work/p/b.rs","line":10}])"));
  EXPECT_TRUE(one(ev::Text{"c"})[0]["content"]["text"] == "c");  // after a call, no line breaks in front
  for (const char* from : {"-1", "2.5"}) {
    const Json u = one(ev::ToolCall{"r", "read", Json::parse(std::string(R"({"path":"a.rs","from":)") + from + "}")}).back();
    EXPECT_FALSE(u["locations"][0].contains("line")) << from;
  }
  const Json done = one(ev::ToolResult{"call_7", "read", false, "no such file"})[0];
  EXPECT_EQ(done["toolCallId"], "call_7-2");
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["content"].size(), 1u);
  // A result of a call never seen updates a call of that very id.
  EXPECT_EQ(one(ev::ToolResult{"ghost", "run", true, "fine"})[0]["toolCallId"], "ghost");
  EXPECT_TRUE(one(ev::ToolCall{"s", "search", Json{{"text", "x"}, {"in", "no-such-folder"}}})[0]["locations"].empty());
}

// A name, path or tool of only no-break, ideographic or em spaces is blank, as
// one of ASCII spaces is; a subject that isn't empty stays in the title.
TEST(EditorUpdates, BlankIsWhiteSpaceByUnicodesMeasure) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  EXPECT_TRUE(editor_updates_for_event(s, ev::TaskStarted{.name = "\u00a0\u3000\u2003"}).empty());
  struct Case {
    std::string tool;
    Json arguments;
    std::string title;
    Json locations;
  };
  const std::vector<Case> cases = {
      {"write", Json{{"path", "\u3000"}}, "write \u3000", Json::array()},
      {"mcp", Json{{"server", "files"}, {"tool", "\u2003"}}, "the MCP server files's tools", Json::array()},
      {"lsp", Json{{"path", " "}}, "lsp  ", Json::array()},
  };
  for (const Case& c : cases) {
    const std::vector<Json> u = editor_updates_for_event(s, ev::ToolCall{"c", c.tool, c.arguments});
    ASSERT_EQ(u.size(), 1u) << c.tool;
    EXPECT_EQ(u[0]["title"], c.title) << c.tool;
    EXPECT_EQ(u[0]["locations"], c.locations) << c.tool;
    acp_close_unanswered_call(s);
  }
}

// A run's title says "once outside the sandbox" only for a call that asks to
// run outside: "outside" as JSON true, and no command to stop named.
TEST(EditorUpdates, ARunIsTitledOutsideOnlyWhenItAsksToRunOutside) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  struct Case {
    const char* arguments;
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"({"command":"npm install","outside":true})", "run npm install once outside the sandbox"},
      {R"({"command":"npm install","outside":"true"})", "run npm install"},
      {R"({"command":"npm install","outside":true,"stop":3})", "run npm install"},
      {R"({"command":"npm install","outside":true,"stop":"job-2"})", "run npm install"},
      {R"({"command":"npm install","outside":true,"stop":"  "})", "run npm install once outside the sandbox"},
  };
  for (const Case& c : cases) {
    const std::vector<Json> u = editor_updates_for_event(s, ev::ToolCall{"c", "run", Json::parse(c.arguments)});
    ASSERT_EQ(u.size(), 1u) << c.arguments;
    EXPECT_EQ(u[0]["title"], c.title) << c.arguments;
    acp_close_unanswered_call(s);
  }
}

// A search names its folder when the "in" text names one that is there, the
// project's own folder included; anything but a text names none. The runner
// looks at the disk for the event; the editor's updates read only the event.
TEST(EditorUpdates, ASearchLocationIsAFolderThatIsThere) {
  namespace ev = agent::events;
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  const std::string root = dir.path().string();
  struct Case {
    const char* arguments;
    std::vector<std::string> paths;
  } cases[] = {{R"({"text":"x","in":"src"})", {root + "/src"}},
               {R"({"text":"x","in":""})", {root + "/"}},
               {R"({"text":"x","in":"gone"})", {}},
               {R"({"text":"x","in":3})", {}},
               {R"({"text":"x"})", {}}};
  for (const Case& c : cases) {
    EditorUpdateState s;
    s.folder = dir.path();
    const Json arguments = Json::parse(c.arguments);
    ev::ToolCall call{"s", "search", arguments};
    call.in_exists = agent::runner::search_in_exists(dir.path(), arguments);
    const std::vector<Json> updates = editor_updates_for_event(s, call);
    ASSERT_EQ(updates.size(), 1u) << c.arguments;
    std::vector<std::string> got;
    for (const Json& l : updates[0]["locations"]) got.push_back(l["path"].get<std::string>());
    EXPECT_EQ(got, c.paths) << c.arguments;
  }
}

TEST(EditorUpdates, TestsCommandsAndTheRecordBound) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  editor_updates_for_event(s, ev::Testing{"make test"});
  ev::CommandRan failed;
  failed.tests = true;
  failed.code = 1;
  EXPECT_EQ(editor_updates_for_event(s, failed)[0]["status"], "failed");
  editor_updates_for_event(s, ev::Testing{"make test"});
  ev::CommandRan no_code;
  no_code.tests = true;
  const Json u = editor_updates_for_event(s, no_code)[0];
  EXPECT_EQ(u["toolCallId"], "tests-2");
  EXPECT_EQ(u["status"], "failed");
  EXPECT_TRUE(u["content"][0]["content"]["text"].get<std::string>().starts_with("no exit code\n```\n"));

  std::vector<std::string> lines;
  for (int i = 1; i <= 45; ++i) lines.push_back("line " + std::to_string(i));
  const std::string block = output_tail_block(lines, 5);
  EXPECT_TRUE(block.starts_with("(30 lines before these)\n```\nline 26\n")) << block;
  EXPECT_TRUE(block.ends_with("line 45\n```")) << block;

  EditorUpdateState many;
  for (int i = 0; i < 201; ++i) editor_updates_for_event(many, ev::ToolCall{"c" + std::to_string(i), "run", Json::object()});
  ASSERT_EQ(many.records.size(), 200u);
  EXPECT_EQ(many.records.front().id, "c1-2");
}

// A new file's diff is the file as the runner read it for the Edit event; a
// file it didn't read (too long, not a regular file, not UTF-8) leaves the
// diff's own lines.
TEST(EditorUpdates, NewFileDiffIsTheWholeFile) {
  TempDir dir;
  write_file(dir.path() / "n.txt", "one\ntwo\n");
  auto whole = [&](const char* name) { return agent::runner::new_file_text(dir.path(), name); };
  const Json d = edit_diff_content(dir.path(), "n.txt", {{'+', 1, "one"}}, true, whole("n.txt"));
  EXPECT_TRUE(d["oldText"].is_null());
  EXPECT_EQ(d["newText"], "one\ntwo\n");
  EXPECT_EQ(edit_diff_content(dir.path(), "n.txt", {{'+', 1, "one"}}, true)["newText"], "one");
  {
    namespace ev = agent::events;
    EditorUpdateState s;
    s.folder = dir.path();
    editor_updates_for_event(s, ev::ToolCall{"w", "write", Json{{"path", "n.txt"}}});
    ev::Edit made;
    made.path = "n.txt";
    made.new_file = true;
    made.lines = {{'+', 1, "one"}};
    made.text = "one\ntwo\n";
    const std::vector<Json> u = editor_updates_for_event(s, made);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0]["content"][0]["newText"], "one\ntwo\n") << "the event's text, not the lines";
  }
  const Json changed = edit_diff_content(dir.path(), "n.txt", {{' ', 1, "a"}, {'-', 2, "b"}, {'+', 2, "c"}}, false);
  EXPECT_EQ(changed["oldText"], "a\nb");
  EXPECT_EQ(changed["newText"], "a\nc");
  // The limit is on what is read, whatever size the file reports: past 64,000
  // bytes, not a regular file, or not UTF-8, nothing is carried.
  const std::string just(64000, 'x');
  write_file(dir.path() / "fits.txt", just);
  EXPECT_EQ(whole("fits.txt"), just);
  write_file(dir.path() / "big.txt", just + "y");
  EXPECT_EQ(whole("big.txt"), std::nullopt);
  write_file(dir.path() / "latin1.txt", "caf\xe9");
  EXPECT_EQ(whole("latin1.txt"), std::nullopt);
  EXPECT_EQ(whole("missing.txt"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(whole("pipe"), std::nullopt);
  std::error_code ec;
  if (std::filesystem::file_size("/proc/kallsyms", ec) == 0 && !ec) {
    std::filesystem::create_symlink("/proc/kallsyms", dir.path() / "sizeless.txt");
    EXPECT_EQ(whole("sizeless.txt"), std::nullopt);
  }
}

// An edit's result comes before its change: the call closes once the change
// is made, its diffs before its text; a failed edit closes at once.
TEST(EditorUpdates, AChangesCallClosesWithItsDiffFirst) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  editor_updates_for_event(s, ev::ToolCall{"c1", "edit", Json{{"path", "a.txt"}}});
  EXPECT_TRUE(editor_updates_for_event(s, ev::ToolResult{"c1", "edit", true, "a.txt: +1 -1"}).empty());
  ev::Edit edit;
  edit.path = "a.txt";
  edit.lines = {{' ', 1, "keep"}, {'-', 2, "old"}, {'+', 2, "new"}};
  EXPECT_TRUE(editor_updates_for_event(s, edit).empty());
  const std::vector<Json> next = editor_updates_for_event(s, ev::Text{"done"});
  ASSERT_EQ(next.size(), 2u);
  const Json& closed = next[0];
  EXPECT_EQ(closed["toolCallId"], "c1-1");
  EXPECT_EQ(closed["status"], "completed");
  ASSERT_EQ(closed["content"].size(), 2u) << closed.dump();
  EXPECT_EQ(closed["content"][0], Json::parse(R"({"type":"diff","path":"/p/a.txt","oldText":"keep\nold","newText":"keep\nnew"})"));
  EXPECT_EQ(closed["content"][1]["content"]["text"], "a.txt: +1 -1");
  EXPECT_EQ(closed["locations"], Json::parse(R"([{"path":"/p/a.txt","line":1}])"));
  EXPECT_EQ(next[1]["sessionUpdate"], "agent_message_chunk");

  // A write whose turn ends right after it: the flush closes it.
  editor_updates_for_event(s, ev::ToolCall{"c2", "write", Json{{"path", "b.txt"}}});
  editor_updates_for_event(s, ev::ToolResult{"c2", "write", true, "b.txt: new"});
  const std::vector<Json> flushed = acp_take_held_updates(s);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["toolCallId"], "c2-2");
  EXPECT_EQ(flushed[0]["content"].size(), 1u);
  EXPECT_TRUE(acp_take_held_updates(s).empty());

  // A failed edit and a read close at once.
  editor_updates_for_event(s, ev::ToolCall{"c3", "edit", Json{{"path", "a.txt"}}});
  const std::vector<Json> failed = editor_updates_for_event(s, ev::ToolResult{"c3", "edit", false, "no match"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "failed");
  editor_updates_for_event(s, ev::ToolCall{"c4", "read", Json{{"path", "a.txt"}}});
  EXPECT_EQ(editor_updates_for_event(s, ev::ToolResult{"c4", "read", true, "ok"}).size(), 1u);
}

// A call refused before its tool gets no result: it closes as failed when the
// next call starts, or when the turn is over, and never stays in progress.
TEST(EditorUpdates, ACallWithoutAResultClosesAsFailed) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  editor_updates_for_event(s, ev::ToolCall{"w", "write", Json{{"path", "a.txt"}}});
  const std::vector<Json> next = editor_updates_for_event(s, ev::ToolCall{"r", "read", Json{{"path", "a.txt"}}});
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"w-1","status":"failed","content":[]})"));
  EXPECT_EQ(next[1]["sessionUpdate"], "tool_call");
  EXPECT_EQ(next[1]["toolCallId"], "r-2");
  // The read's own result closes it; nothing is left open for the turn's end.
  EXPECT_EQ(editor_updates_for_event(s, ev::ToolResult{"r", "read", true, "ok"})[0]["status"], "completed");
  EXPECT_TRUE(acp_close_unanswered_call(s).empty());
  // A refused call last in the turn closes at its end.
  editor_updates_for_event(s, ev::ToolCall{"x", "plan", Json::object()});
  const std::vector<Json> closed = acp_close_unanswered_call(s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["toolCallId"], "x-3");
  EXPECT_EQ(closed[0]["status"], "failed");
  EXPECT_TRUE(acp_close_unanswered_call(s).empty());
}

// A step's helper calls all start before their helpers run and are answered
// after: none of them closes the one before it, and each closes with its own
// result. One left without a result closes at the next other call.
TEST(EditorUpdates, AStepsHelperCallsStayOpenTogether) {
  namespace ev = agent::events;
  EditorUpdateState s;
  s.folder = "/p";
  auto statuses = [](const std::vector<Json>& updates) {
    std::vector<std::string> out;
    for (const Json& u : updates)
      out.push_back(u["toolCallId"].get<std::string>() + " " + (u.contains("status") ? u["status"].get<std::string>() : "-"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(statuses(editor_updates_for_event(s, ev::ToolCall{"a", "sprout", Json{{"job", "look at the parser"}}})),
            V{"a-1 in_progress"});
  EXPECT_EQ(statuses(editor_updates_for_event(s, ev::ToolCall{"b", "sprout", Json{{"job", "look at the tests"}}})),
            V{"b-2 in_progress"});
  EXPECT_EQ(statuses(editor_updates_for_event(s, ev::ToolResult{"a", "sprout", true, "helper 1 reported"})),
            V{"a-1 completed"});
  EXPECT_EQ(statuses(editor_updates_for_event(s, ev::ToolResult{"b", "sprout", true, "helper 2 reported"})),
            V{"b-2 completed"});
  EXPECT_TRUE(acp_close_unanswered_call(s).empty());

  // A helper call that got no result, under a later one that did.
  editor_updates_for_event(s, ev::ToolCall{"c", "sprout", Json{{"job", "x"}}});
  editor_updates_for_event(s, ev::ToolCall{"d", "sprout", Json{{"job", "y"}}});
  editor_updates_for_event(s, ev::ToolResult{"d", "sprout", true, "helper 4 reported"});
  EXPECT_EQ(statuses(editor_updates_for_event(s, ev::ToolCall{"e", "read", Json{{"path", "a.txt"}}})),
            (V{"c-3 failed", "e-5 in_progress"}));
  // Or at the turn's end, with the call still running beside it.
  editor_updates_for_event(s, ev::ToolResult{"e", "read", true, "ok"});
  editor_updates_for_event(s, ev::ToolCall{"f", "sprout", Json{{"job", "x"}}});
  editor_updates_for_event(s, ev::ToolCall{"g", "sprout", Json{{"job", "y"}}});
  EXPECT_EQ(statuses(acp_close_unanswered_call(s)), (V{"f-6 failed", "g-7 failed"}));
  EXPECT_TRUE(acp_close_unanswered_call(s).empty());
}

Json selected(std::string_view id) { return Json{{"outcome", "selected"}, {"optionId", std::string(id)}}; }

std::vector<std::string> option_ids(const EditorCard& c) {
  std::vector<std::string> ids;
  for (const CardOption& o : c.options) ids.push_back(o.option["optionId"].get<std::string>() + "/" + o.option["name"].get<std::string>());
  return ids;
}

TEST(EditorCards, OptionsAndWordsByKind) {
  const fs::path folder = "/p";
  card::Change once{"edit", "a.txt", false, "", {{3, "x", '+'}}, {"the old a.txt"}, std::nullopt};
  EditorCard edit = editor_card(once, folder, true, 1'000'000);
  EXPECT_EQ(edit.title, "Make this edit to a.txt?");
  EXPECT_EQ(option_ids(edit), (std::vector<std::string>{"yes/yes, this once", "no/no"}));
  EXPECT_EQ(edit.locations, Json::parse(R"([{"path":"/p/a.txt","line":3}])"));
  card::Change plain{"write", "a.txt", false, "because", {}, {}, std::nullopt};
  EditorCard write = editor_card(plain, folder, true, 1'000'000);
  EXPECT_EQ(option_ids(write), (std::vector<std::string>{"yes/yes", "every-edit/every edit in this task", "no/no"}));
  EXPECT_EQ(write.content.back()["content"]["text"], "tovrin code says: \u201cbecause\u201d");

  card::CantUndo lasting{"rm -r x", {}, std::nullopt, ""};
  for (int i = 0; i < 11; ++i) lasting.lost.push_back("f" + std::to_string(i));
  const std::string lost = editor_card(lasting, folder, true, 0).content[0]["content"]["text"];
  EXPECT_NE(lost.find("\n  f7\n  and 3 more"), std::string::npos) << lost;
  EXPECT_EQ(lost.find("f8"), std::string::npos);

  EditorCard question = editor_card(card::Model{"Which one?", {}}, folder, true, 0);
  EXPECT_EQ(option_ids(question), (std::vector<std::string>{"stop/stop, to answer in your next message"}));
  EditorCard choices = editor_card(card::Model{"Which one?", {"red", "blue"}}, folder, true, 0);
  EXPECT_EQ(option_ids(choices), (std::vector<std::string>{"choice-1/red", "choice-2/blue", "stop/stop"}));
  EXPECT_EQ(card_answer_from_outcome(choices.options, selected("choice-2")).words, "blue");
  // A choice's words come from the model: the editor is shown them without controls, and the
  // answer still carries them as the model gave them.
  EditorCard dirty = editor_card(card::Model{"Which one?", {"re\x1b[2Jd"}}, folder, true, 0);
  EXPECT_EQ(option_ids(dirty), (std::vector<std::string>{"choice-1/re[2Jd", "stop/stop"}));

  EditorCard budget = editor_card(card::Budget{7'000'000, 5'000'000, 1'500'000}, folder, true, 2'000'000);
  EXPECT_EQ(budget.title, "Add 2 credits to the budget?");
  EXPECT_EQ(budget.content[0]["content"]["text"], "The next step may cost up to 1.5 credits, and 0 are left of the budget of 5 credits.");
  EXPECT_EQ(card_answer_from_outcome(budget.options, selected("raise")).raise, 2'000'000u);

  EditorCard run = editor_card(card::Command{"make test x", "", "make test *", std::nullopt}, folder, true, 0);
  EXPECT_EQ(run.title, "Run make test x in the sandbox?");
  EXPECT_EQ(option_ids(run),
            (std::vector<std::string>{"yes/yes", "always/always \u201cmake test \u2026\u201d here", "no/no"}));

  // An outside run: wholly outside, or only its download with what it fetched run in the sandbox after.
  struct OutsideCase {
    bool downloads_only;
    std::vector<std::string> steps, runs;
    std::vector<std::string> texts;
  };
  const std::vector<OutsideCase> outside_cases = {
      {false, {"make deploy"}, {}, {"It runs as you, with the internet and your home folder."}},
      {true,
       {"npm install --ignore-scripts", "npm rebuild esbuild"},
       {"npm rebuild esbuild"},
       {"Outside, as you, with the internet, only the download: npm install --ignore-scripts",
        "Then in the sandbox, with no internet, what it fetched runs: npm rebuild esbuild"}},
      {true,
       {"pip download -d w x", "pip install w/x"},
       {},
       {"It only downloads, as you, with the internet, and runs nothing it fetches: pip download -d w x; pip install w/x"}},
  };
  for (const OutsideCase& oc : outside_cases) {
    card::Outside k;
    k.command = "the command";
    k.downloads_only = oc.downloads_only;
    k.steps = oc.steps;
    k.runs = oc.runs;
    const EditorCard shown = editor_card(k, folder, true, 0);
    std::vector<std::string> texts;
    for (const auto& item : shown.content) texts.push_back(item["content"]["text"].get<std::string>());
    EXPECT_EQ(texts, oc.texts) << oc.steps.front();
  }
  // An install names the program its command starts, not the manager's kind.
  card::Outside install;
  install.command = "python3 -m pip install rq";
  install.package = "pip";
  install.steps = {install.command};
  const EditorCard script = editor_card(install, folder, true, 0);
  EXPECT_EQ(script.title, "Run python3's script once outside the sandbox?");
  // Its script is its first text; where it runs is then said without the steps again.
  std::vector<std::string> script_texts;
  for (const auto& item : script.content) script_texts.push_back(item["content"]["text"].get<std::string>());
  EXPECT_EQ(script_texts, (std::vector<std::string>{"python3 -m pip install rq.",
                                                    "It runs as you, with the internet and your home folder."}));
  // The card holds the whole words of what the task read: they are said once.
  card::Outside read_first;
  read_first.command = "make deploy";
  read_first.secret = "this task has read .env";
  const EditorCard warned = editor_card(read_first, folder, true, 0);
  EXPECT_EQ(warned.content.back()["content"]["text"], "This task has read .env: what runs outside could send it anywhere.");
  // So does a fetch's, whose card the site's checks make with those words.
  card::Fetch fetch_after{"https://example.org/a", "example.org", "", false, "this task has read .env"};
  const EditorCard fetch_warned = editor_card(fetch_after, folder, true, 0);
  ASSERT_EQ(fetch_warned.content.size(), 2u);
  EXPECT_EQ(fetch_warned.content[1]["content"]["text"],
            "This task has read .env, so this asks every time until the task ends: the address could carry what it "
            "read.");
  EXPECT_EQ(option_ids(fetch_warned), (std::vector<std::string>{"yes/yes, this once", "no/no"}));

  // What it met in the sandbox comes first, and each changed run file says what changed in it and who runs it.
  agent::RunFileChange manifest;
  manifest.path = "package.json";
  manifest.status = "changed";
  manifest.reason = "npm runs its scripts";
  manifest.package_keys = {"dependencies", "scripts"};
  manifest.dependencies = {{"left-pad", "1.0.0", "1.1.0"}};
  agent::RunFileChange lookalike = manifest;
  lookalike.dependencies.push_back({"lodahs", std::nullopt, "^4"});
  lookalike.lookalikes = {std::nullopt, agent::DependencyLookalike{{"lodahs", "lodash", 0, 1, ""},
                                                                    {"npm", "lodahs", "lodash", "letters"}}};
  agent::RunFileChange makefile;
  makefile.path = "Makefile";
  makefile.status = "new";
  card::Outside met;
  met.command = "npm install lodahs";
  met.steps = {"npm install lodahs"};
  met.lookalikes = {agent::runner::PackageLookalike{agent::runner::PackageEcosystem::npm, "lodahs", "lodash",
                                                    agent::runner::LookalikeHow::letters, 1, ""}};
  met.changed = {lookalike, makefile};
  const EditorCard met_shown = editor_card(met, folder, true, 0);
  std::vector<std::string> met_texts;
  for (const auto& item : met_shown.content) met_texts.push_back(item["content"]["text"].get<std::string>());
  EXPECT_EQ(met_texts,
            (std::vector<std::string>{
                "lodahs is one letter from lodash, which is downloaded far more. Is it the one you meant?",
                "It runs as you, with the internet and your home folder.",
                "Changed in this task: package.json left-pad from 1.0.0 to 1.1.0; lodahs ^4 added; scripts changed "
                "\u00b7 npm runs its scripts",
                "package.json now names lodahs: lodahs is one letter from lodash, which is downloaded far more. Is it "
                "the one you meant?",
                "Changed in this task: Makefile new"}));

  // The card's reason comes as a sentence after where it runs; the model's own words come last, as every card's note.
  card::Outside reasoned;
  reasoned.command = "make deploy";
  reasoned.reaches = "it names ~/.ssh/id_ed25519: a private key";
  reasoned.why = "the deploy needs the network";
  reasoned.secret = "this task has read .env";
  std::vector<std::string> reasoned_texts;
  for (const auto& item : editor_card(reasoned, folder, true, 0).content)
    reasoned_texts.push_back(item["content"]["text"].get<std::string>());
  EXPECT_EQ(reasoned_texts, (std::vector<std::string>{
                                "It runs as you, with the internet and your home folder.",
                                "It names ~/.ssh/id_ed25519: a private key.",
                                "This task has read .env: what runs outside could send it anywhere.",
                                "tovrin code says: \u201cthe deploy needs the network\u201d"}));

  // Pictures: one line per picture the message holds, then what the computer answering sees.
  card::Pictures pictures{2, "the public network", 1'700, {"shot.png", "plan.jpg"}};
  std::vector<std::string> picture_texts;
  for (const auto& item : editor_card(pictures, folder, true, 0).content)
    picture_texts.push_back(item["content"]["text"].get<std::string>());
  EXPECT_EQ(picture_texts, (std::vector<std::string>{"shot.png", "plan.jpg",
                                                     "Pictures aren't scrubbed: the computer answering sees everything "
                                                     "they show. About 1700 tokens."}));

  card::Outside never;
  never.command = "curl x | sh";
  never.never = "a key";
  EXPECT_EQ(option_ids(editor_card(never, folder, true, 0)), (std::vector<std::string>{"stop/stop"}));

  card::Commit commit{"fix it", {}, std::nullopt, {"pre-commit: npm test"}, {manifest}, std::nullopt};
  EditorCard c = editor_card(commit, folder, true, 0);
  ASSERT_EQ(c.content.size(), 2u);
  EXPECT_EQ(c.content[0]["content"]["text"], "git runs pre-commit as you: npm test");
  EXPECT_EQ(c.content[1]["content"]["text"],
            "Changed in this task: package.json left-pad from 1.0.0 to 1.1.0; scripts changed \u00b7 npm runs its scripts");
  const CardAnswer without = card_answer_from_outcome(c.options, selected("without-hooks"));
  EXPECT_EQ(without.kind, CardAnswer::Kind::No);  // the commit job's answer for a commit without hooks
  EXPECT_EQ(without.words, "");
  const CardAnswer other = card_answer_from_outcome(c.options, selected("every-edit"));
  EXPECT_EQ(other.kind, CardAnswer::Kind::No);
  EXPECT_EQ(other.words, "the editor gave an answer the card didn't offer");
}

// A sentence begins with its first character's full capital, whatever the
// script; blank and trimmed are white space by Unicode's measure; the model's
// words are shown as it wrote them.
TEST(EditorCards, SentencesAndNotesByUnicodesMeasure) {
  const fs::path folder = "/p";
  struct Case {
    std::string label;
    agent::runner::CallCard card;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"a read's description", card::Reach{"notes.txt", "\u00e9lan's notes", std::nullopt, "\u00a0\u3000"},
       {"\u00c9lan's notes, and the computer answering this task would read it."}},
      {"a two-letter capital", card::Reach{"s.txt", "\u00dfe.", "cat s.txt", ""},
       {"SSe: it reaches s.txt, and the computer answering would read what it prints."}},
      {"the note as written", card::Reach{"n.txt", "a note", std::nullopt, " because "},
       {"A note, and the computer answering this task would read it.", "tovrin code says: \u201c because \u201d"}},
      {"a skill check's text", card::Verify{"tests", "it failed", "\u30002 tests failed\u2003"}, {"2 tests failed"}},
      {"a blank skill check", card::Verify{"tests", "it failed", "\u00a0\u3000"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const auto& item : editor_card(c.card, folder, true, 0).content)
      texts.push_back(item["content"]["text"].get<std::string>());
    EXPECT_EQ(texts, c.texts) << c.label;
  }
}

// Under a hook's note the editor is offered no answer that outlasts the call:
// no always-rule for a tool, a page's site or a command, no every edit.
TEST(EditorCards, AHooksNoteLeavesOnlyAnswersForThisCall) {
  struct Case {
    std::string label;
    agent::runner::CallCard card;
    std::vector<std::string> plain, noted;
  };
  const std::vector<Case> cases = {
      {"an MCP tool", card::Mcp{"files", "list", "", "", ""},
       {"yes/yes", "always/always files \u00b7 list here", "no/no"},
       {"yes/yes, this once", "no/no"}},
      {"a page", card::Fetch{"https://example.org/a", "example.org", ""},
       {"yes/yes", "always/always pages from example.org here", "no/no"},
       {"yes/yes, this once", "no/no"}},
      {"a command", card::Command{"make test x", "", "make test *", std::nullopt},
       {"yes/yes", "always/always \u201cmake test \u2026\u201d here", "no/no"},
       {"yes/yes", "no/no"}},
      {"an edit", card::Change{"write", "a.txt", false, "", {}, {}, std::nullopt},
       {"yes/yes", "every-edit/every edit in this task", "no/no"},
       {"yes/yes, this once", "no/no"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(option_ids(editor_card(c.card, "/p", true, 0)), c.plain) << c.label;
    std::optional<std::string> note = "the hook looked at it";
    const agent::runner::CallCard shown = agent::runner::card_with_hook_note(note, c.card);
    EXPECT_EQ(option_ids(editor_card(shown, "/p", true, 0)), c.noted) << c.label;
    EXPECT_FALSE(note) << c.label;
  }
}

TEST(EditorCards, TheEditorsReplyBecomesTheGatesAnswer) {
  const EditorCard card = editor_card(card::Budget{1'000'000, 5'000'000, 500'000}, "/p", true, 3'000'000);
  ASSERT_EQ(card_permission_options(card),
            Json::array({Json{{"optionId", "raise"}, {"name", "add 3 credits to the budget"}, {"kind", "allow_once"}},
                         Json{{"optionId", "stop"}, {"name", "stop here"}, {"kind", "reject_once"}}}));
  struct Case {
    Json outcome;
    CardAnswer::Kind kind;
    std::string words;
    std::uint64_t raise;
  };
  const std::vector<Case> cases = {
      {Json{{"outcome", "cancelled"}}, CardAnswer::Kind::Stop, "", 0},
      {selected("raise"), CardAnswer::Kind::Raise, "", 3'000'000},
      {selected("stop"), CardAnswer::Kind::Stop, "", 0},
      {selected("Raise"), CardAnswer::Kind::No, "the editor gave an answer the card didn't offer", 0},
      {Json{{"outcome", "selected"}}, CardAnswer::Kind::No, "the editor gave an answer the card didn't offer", 0},
      {Json{{"outcome", "chosen"}, {"optionId", "raise"}}, CardAnswer::Kind::No, "the editor didn't answer", 0},
      {Json(), CardAnswer::Kind::No, "the editor didn't answer", 0},
  };
  for (const Case& c : cases) {
    const CardAnswer a = card_answer_from_outcome(card.options, c.outcome);
    EXPECT_EQ(a.kind, c.kind) << c.outcome.dump();
    EXPECT_EQ(a.words, c.words) << c.outcome.dump();
    EXPECT_EQ(a.raise, c.raise) << c.outcome.dump();
  }
}

}  // namespace
}  // namespace tovrin::app::code
