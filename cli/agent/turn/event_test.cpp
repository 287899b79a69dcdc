#include "cli/agent/turn/event.hpp"

#include "cli/agent/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Inside the events namespace rather than under a using-directive, which
// would leak into the files batched after this one.
namespace tovrin::agent::events {
namespace {

// One event of every kind, with optional fields set, for the round trips.
std::vector<Event> one_of_each() {
  WebRead page;
  page.step = 4;
  page.agent = "helper 1";
  page.asked = "example.org";
  page.url = "https://example.org/";
  page.site = "example.org";
  page.title = "Example";
  page.status = "200";
  page.bytes = 1256;
  page.ms = 87;
  page.kept = "all";
  page.kept_tokens = 300;
  page.links = {{"More", "https://example.org/more"}};
  page.decision = "allowed";
  page.how = "fetched";
  page.from = "cache";
  page.again = true;
  return {
      TaskStarted{1, "t1", "fix it", "/p", "go", "stub", 2'000'000, true},
      StepStarted{3, 990'000},
      Text{"hello"},
      ToolCall{"c1", "read", json::Json{{"path", "a.txt"}}},
      ToolResult{"c1", "read", true, "read a.txt"},
      Edit{"a.txt", true, 2, 0, {{'+', 1, "x"}, {'-', std::nullopt, "y"}}},
      Testing{"make test"},
      CommandRan{"make", true, 2, 1.5, true, {"a", "b"}, 7, false, true},
      Output{"make", "line"},
      BackgroundStarted{"b1", "server", true, {"up"}, 0},
      BackgroundEnded{"b1", "server", 0, 3.25, "ended", {}, 1},
      Question{"run", "rm -rf build", "it deletes"},
      Context{2, 1000, 400, {{"system", "the system prompt", 300, std::nullopt, std::nullopt},
                             {"result", "read a.txt", 100, 2u, std::string("c1")}}},
      ContextMap{2, 8000, 1000, 400, {{"k", "file", "a.txt", 9, 1u, "c1", "a.txt", "1-3", std::nullopt,
                                       true, false, true, true}}},
      ContextSummarised{5, "summary:s1", {"step:1", "step:2"}, 9000, 1200},
      WebReadEvent{page},
      StepDone{1, {10, 20, 3}, 500, 20, "pine", "your server", 77u, "box", 12u},
      Note{"info", "hi"},
      HelperStarted{1, 2, "look around", 100, 8, "looker", true, "m"},
      HelperStep{1, 1, "reading", {1, 2, 0}, 3, std::nullopt, "this computer", std::nullopt},
      HelperDone{1, "done", 3, 30, "found it"},
      Trust{false, {{"hooks", ".tovrin/hooks.json", std::nullopt, "new", std::nullopt, std::nullopt},
                    {"mcp", ".mcp.json", std::nullopt, "changed", std::nullopt, "srv"}}},
      Memory{{{7, "fact", "tests live in t/"}}},
      RunFilesChanged{{{"package.json", "npm"}}},
      TaskDone{"done", "hello", 1, 0, {"a", "b"}, 0},
      AnswerChecked{"schema.json", 1, false, {"missing x"}},
      Plan{"plan.md", true, {{"do it", "now"}}},
      Goal{"make test", "failed", 2, true, 2},
      Skill{"deploy", "offered", "ran it twice", {"make deploy"}, {"use -j"}},
      SkillDraft{"deploy", "skills/deploy", false, 40, "too vague", {"make deploy"}},
  };
}

TEST(EventLine, EveryKindHasItsWordAndReadsBackTheSame) {
  const auto all = one_of_each();
  ASSERT_EQ(all.size(), 30u);
  for (const Event& event : all) {
    const std::string line = event_json_write(event);
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("{\"type\":\"" + std::string(event_type_word(event)) + "\""));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = event_line_read(line);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->index(), event.index());
    EXPECT_TRUE(*back == event);
  }
}

struct LineCase {
  const char* what;
  Event event;
  std::string line;
};

TEST(EventLine, FieldsStandInOrderWithTheirOmissionRules) {
  const std::vector<LineCase> cases = {
      {"not bare: no bare key", TaskStarted{1, "t", "n", "/f", "ask", "m", 5, false},
       R"({"type":"task_started","schema":1,"task":"t","name":"n","folder":"/f","mode":"ask","model":"m","budget_micro_credits":5})"},
      {"bare comes last", TaskStarted{1, "t", "n", "/f", "ask", "m", 5, true},
       R"({"type":"task_started","schema":1,"task":"t","name":"n","folder":"/f","mode":"ask","model":"m","budget_micro_credits":5,"bare":true})"},
      {"no exit code is null; whole seconds keep a fraction", CommandRan{"make test", true, std::nullopt, 12, false, {}, 0, false, false},
       R"({"type":"ran","command":"make test","tests":true,"code":null,"seconds":12.0,"sandboxed":false,"tail":[],"more":0,"timed_out":false,"stopped":false})"},
      {"seconds that are not finite are null", BackgroundEnded{"b", "c", -1, std::numeric_limits<double>::infinity(), "killed", {"x"}, 0},
       R"({"type":"background_ended","id":"b","command":"c","code":-1,"seconds":null,"how":"killed","tail":["x"],"more":0})"},
      {"goal without a code has no code key", Goal{"make", "set", std::nullopt, false, 0},
       R"({"type":"goal","command":"make","state":"set","ran":false,"same":0})"},
      {"step_done without machine or dollars ends with entry", StepDone{1, {1, 2, 3}, 4, 5, std::nullopt, "your server", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"step_done","step":1,"tokens":{"read":1,"written":2,"thinking":3},"cost_micro_credits":4,"fee_micro_credits":5,"species":null,"place":"your server","entry":null})"},
      {"step_done with both", StepDone{1, {0, 0, 0}, 0, 0, "oak", "OpenAI", 9u, "m1", 250u},
       R"({"type":"step_done","step":1,"tokens":{"read":0,"written":0,"thinking":0},"cost_micro_credits":0,"fee_micro_credits":0,"species":"oak","place":"OpenAI","entry":9,"machine":"m1","cost_micro_usd":250})"},
      {"skill without commands or change ends after why", Skill{"s", "used", "because", {}, {}},
       R"({"type":"skill","name":"s","state":"used","why":"because"})"},
      {"skill draft without a refusal", SkillDraft{"s", "p", true, 3, std::nullopt, {}},
       R"({"type":"skill_draft","name":"s","path":"p","kept":true,"cost_micro_credits":3})"},
      {"a map part only pinned", ContextMap{1, 2, 3, 4, {{"k", "kind", "l", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false, false, false}}},
       R"({"type":"context_map","step":1,"window":2,"room":3,"total":4,"parts":[{"key":"k","kind":"kind","label":"l","tokens":5,"pinned":true}]})"},
      {"a report's part ends with its links", ContextMap{1, 2, 3, 4, {{"report:c:1", "report", "T", 0, 1u, "c", std::nullopt, std::nullopt, std::nullopt, false, false, false, true, {{"w", "https://a.example/"}}}}},
       R"({"type":"context_map","step":1,"window":2,"room":3,"total":4,"parts":[{"key":"report:c:1","kind":"report","label":"T","tokens":0,"step":1,"call":"c","new":true,"links":[{"text":"w","url":"https://a.example/"}]}]})"},
      {"empty lists are written", Trust{true, {}},
       R"({"type":"trust","trusted":true,"files":[]})"},
      {"the plain answer's last line", TaskDone{"done", "hello", 1, 0, {}, 0},
       R"({"type":"task_done","outcome":"done","answer":"hello","steps":1,"cost_micro_credits":0,"files_changed":[],"exit":0})"},
      {"a proposal is a three-element array", Memory{{{3, "fix", "t"}}},
       R"({"type":"memory","proposed":[[3,"fix","t"]]})"},
      {"an edit line's kind is one character; no number is null", Edit{"a", false, 1, 1, {{'-', std::nullopt, "x"}}},
       R"({"type":"edit","path":"a","new_file":false,"added":1,"removed":1,"lines":[{"kind":"-","number":null,"text":"x"}]})"},
      {"arguments are written as held, keys in byte order", ToolCall{"c", "t", json::Json{{"z", 1}, {"a", {1, "x"}}}},
       R"({"type":"tool_call","id":"c","tool":"t","arguments":{"a":[1,"x"],"z":1}})"},
      {"arguments escape DEL and C1 controls too", ToolCall{"c", "run", json::Json{{"command", "a\x7f b\xc2\x9b c"}}},
       R"({"type":"tool_call","id":"c","tool":"run","arguments":{"command":"a\u007f b\u009b c"}})"},
      {"a page read: step first, the helper next, the flags last", WebReadEvent{[] {
         WebRead page;
         page.step = 2;
         page.agent = "helper 1";
         page.asked = "a.example";
         page.url = "https://a.example/";
         page.site = "a.example";
         page.title = "A";
         page.status = "200";
         page.bytes = 10;
         page.ms = 5;
         page.kept = "all";
         page.kept_tokens = 3;
         page.decision = "allowed";
         page.how = "fetched";
         page.from = "cache";
         page.skipped = true;
         return page;
       }()},
       R"({"type":"web_read","step":2,"agent":"helper 1","asked":"a.example","url":"https://a.example/","site":"a.example","title":"A","status":"200","bytes":10,"ms":5,"kept":"all","kept_tokens":3,"links":[],"decision":"allowed","how":"fetched","from":"cache","skipped":true})"},
      {"an empty note", turn_note_info(""), R"({"type":"note","level":"info","message":""})"},
      {"texts stay on one line", turn_note_error("a \"q\" \\ b\nc\td\x01\x1b"),
       R"({"type":"note","level":"error","message":"a \"q\" \\ b\nc\td\u0001\u001b"})"},
      {"DEL and C1 controls are escaped as well", Text{"a\x7f b\xc2\x9b c"}, R"({"type":"text","text":"a\u007f b\u009b c"})"},
      {"invalid UTF-8 becomes U+FFFD, valid stays", Text{"\xff ok \xc3\xa9"},
       "{\"type\":\"text\",\"text\":\"\xef\xbf\xbd ok \xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_json_write(c.event), c.line) << c.what;
  }
}

TEST(EventLine, WriteAppendsToWhatTheBufferHolds) {
  std::string buffer = "x";
  event_line_write(Event(Text{"a"}), buffer);
  EXPECT_EQ(buffer, R"(x{"type":"text","text":"a"})");
  // A record alone keeps its own order (a record line's value sorts its keys).
  write_json(ContextPart{"result", "read a", 10, 2u, std::string("c1")}, buffer);
  write_json(RunFileEntry{"Makefile", "make"}, buffer);
  EXPECT_EQ(buffer, R"(x{"type":"text","text":"a"}{"kind":"result","label":"read a","tokens":10,"step":2,"id":"c1"})"
                    R"({"path":"Makefile","runs":"make"})");
}

TEST(EventLine, EveryRecordWritesItsKeysBothWays) {
  auto written = [](const auto& record) {
    std::string out;
    write_json(record, out);
    return out;
  };
  // Straight into a buffer, in each record's own order.
  StepUsage free_step;
  free_step.place = "your server";
  EXPECT_EQ(written(free_step), R"({"read":0,"written":0,"thinking":0,"micro_credits":0,"fee":0,"entry":null,)"
                                R"("species":null,"place":"your server","prices":null})");
  EXPECT_EQ(written(Moved{"NVIDIA computer", "Mac", 50, false}),
            R"({"from":"NVIDIA computer","to":"Mac","continued":false,"gap_ms":50})");
  EXPECT_EQ(written(tools::ToolCall{"c1", "read", "{not json"}), R"({"id":"c1","name":"read","arguments":"{not json"})");
  StepUsage full = free_step;
  full.read = 1000, full.written = 20, full.thinking = 3, full.micro_credits = 7, full.fee = 1, full.entry = 9;
  full.species = "pine", full.prices = std::pair<std::uint64_t, std::uint64_t>{300, 1200};
  full.moved = Moved{"NVIDIA computer", "Mac", 1234, true};
  full.cached = 0, full.machine = "m1", full.cache_written = 0, full.micro_usd = 5;
  EXPECT_EQ(written(full), R"({"read":1000,"written":20,"thinking":3,"micro_credits":7,"fee":1,"entry":9,)"
                           R"("species":"pine","place":"your server","prices":[300,1200],)"
                           R"("moved":{"from":"NVIDIA computer","to":"Mac","continued":true,"gap_ms":1234},)"
                           R"("cached":0,"machine":"m1","cache_written":0,"micro_usd":5})");
  // As a value, the same keys by the same rules, whichever form a record line takes.
  EXPECT_EQ(json::Json::parse(written(free_step)), to_json_value(free_step));
  EXPECT_EQ(json::Json::parse(written(full)), to_json_value(full));
  EXPECT_EQ(json::Json::parse(written(*full.moved)), to_json_value(*full.moved));
  const tools::ToolCall call{"c2", "run", ""};
  EXPECT_EQ(json::Json::parse(written(call)), to_json_value(call));
  ContextMapPart cleared{"k1", "result", "ran make", 40, 3u, std::string("c1"), std::nullopt, std::nullopt, std::nullopt,
                         false, false, true, false, {}};
  EXPECT_EQ(to_json_value(cleared), (json::Json{{"key", "k1"}, {"kind", "result"}, {"label", "ran make"}, {"tokens", 40},
                                                {"step", 3}, {"call", "c1"}, {"cleared", true}}));
  ContextMapPart pinned{"k2", "pinned", "a.txt", 5, std::nullopt, std::nullopt, std::string("a.txt"), std::string("1-9"),
                        std::nullopt, true, false, false, true, {PageLink{"docs", "https://example.org/"}}};
  EXPECT_EQ(json::Json::parse(written(pinned)), to_json_value(pinned));
  EXPECT_EQ(json::Json::parse(written(StepTokens{1, 2, 3})), to_json_value(StepTokens{1, 2, 3}));
  EXPECT_EQ(json::Json::parse(written(PageLink{"a", "b"})), to_json_value(PageLink{"a", "b"}));
  EXPECT_EQ(json::Json::parse(written(RunFileEntry{"Makefile", "make"})), to_json_value(RunFileEntry{"Makefile", "make"}));
}

TEST(EventLine, ReadingIsLenientOnlyWhereTheWriterLeavesOut) {
  // Keys the writer may leave out, and the window's own mark, read as absent.
  auto map = event_line_read(R"({"type":"context","step":1,"room":2,"total":3,"origin":"window"})");
  ASSERT_TRUE(map.has_value()) << map.error().text();
  EXPECT_TRUE(std::get<Context>(*map).parts.empty());
  auto ran = event_line_read(R"({"type":"ran","command":"c","tests":false,"code":null,"seconds":null,"sandboxed":false,"tail":[],"more":0,"timed_out":false,"stopped":false})");
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(std::isnan(std::get<CommandRan>(*ran).seconds));
  EXPECT_FALSE(std::get<CommandRan>(*ran).code.has_value());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([1])", "invalid type"},
      {R"({"step":1})", "\"type\""},
      {R"({"type":"nope"})", "unknown event type \"nope\""},
      {R"({"type":"step_started","step":1})", "missing field `reserved_micro_credits`"},
      {R"({"type":"step_started","step":"1","reserved_micro_credits":0})", "expected u32"},
      {R"({"type":"step_done","step":1,"tokens":{"read":1},"cost_micro_credits":0,"fee_micro_credits":0,"species":null,"place":"p","entry":null})", "missing field `written`"},
      {R"({"type":"edit","path":"a","new_file":false,"added":0,"removed":0,"lines":[{"kind":"ab","number":null,"text":""}]})", "one character"},
      {R"({"type":"memory","proposed":[[1,"fact"]]})", "[id, kind, text]"},
      {R"({"type":"text","text":"a"} x)", "invalid JSON"},
  };
  for (const auto& [line, words] : bad) {
    auto r = event_line_read(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_NE(r.error().text().find(words), std::string::npos) << line << " gave " << r.error().text();
  }
}

TEST(EventLine, WindowLinesEndWithTheirOrigin) {
  EXPECT_EQ(event_json_from_window(R"({"type":"text","text":"a"})"),
            R"({"type":"text","text":"a","origin":"window"})");
  EXPECT_EQ(event_json_from_window("not json"), "not json");
  EXPECT_EQ(event_json_from_window(""), "");
  const Note note{"info", "saved"};
  EXPECT_EQ(note_line_text(note, true), R"({"type":"note","level":"info","message":"saved","origin":"window"})");
  EXPECT_EQ(note_line_text(note, false), "  saved");
}

TEST(ModelPlaceWords, NameWhereAStepRan) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Dozovo", "public network"},
      {"Dozovo ", "Dozovo "},
      {"your server desk", "your server"},
      {"your server   ", "your server   "},
      {"your server", "your server"},
      {"grove friends", "group friends"},
      {"grove ", "group "},
      {"this computer", "this computer"},
      {"provider openai", "provider openai"},
  };
  for (const auto& [key, words] : cases) EXPECT_EQ(model_place_words(key), words) << key;
}

TEST(EventBox, CopiesThePageAndKeepsEveryEventSmall) {
  WebReadEvent a;
  a.read->title = "one";
  WebReadEvent b = a;
  b.read->title = "two";
  EXPECT_EQ(a.read->title, "one");
  EXPECT_LT(sizeof(Event), sizeof(WebRead));
}

}  // namespace
}  // namespace tovrin::agent::events
