// A task as the export writes it: steps with their calls, helpers and
// readings, the navigation, the messages' changes and how the task ended.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/export/export_task.hpp"

namespace tovrin::tui::exporting {
namespace {

using json::Json;

bool has(const std::string& page, std::string_view part) { return page.find(part) != std::string::npos; }

std::size_t count_of(const std::string& page, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + part.size())) ++n;
  return n;
}

TreeCall call_of(std::string id, std::string name, std::string title, CallStatus ok) {
  TreeCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.title = std::move(title);
  c.status = ok;
  return c;
}

TEST(ExportTaskStep, CallsShowTheirOutcomeChangesAndArguments) {
  TaskTree tree;
  tree.title = "fix <it>";
  TreeStep step;
  step.n = 2;
  step.replied = true;
  step.read = 12345;
  step.written = 7;
  step.reply = "   ";
  std::string content;
  for (int i = 0; i < 401; ++i) content += "line\n";
  step.calls = {call_of("w", "write", "a.txt", CallStatus::Worked), call_of("m", "mcp", "lookup", CallStatus::DidntWork),
                call_of("u", "edit", "b.txt", CallStatus::NeverFinished), call_of("e", "write", "empty.txt", CallStatus::Worked),
                call_of("r1", "run", "make", CallStatus::Worked), call_of("r2", "run", "make", CallStatus::Worked),
                call_of("x", "custom_tool", "<odd>", CallStatus::Worked)};
  step.calls[1].summary = "no such page";
  step.calls[2].question = std::pair<std::string, std::string>{"go on?", ""};
  ExportSessionMaps maps;
  maps.calls["w"] = Json{{"path", "a.txt"}, {"content", content}};
  maps.calls["m"] = Json::object();
  maps.calls["e"] = Json{{"path", "empty.txt"}, {"content", ""}};
  maps.results["r1"] = "all 12 passed";
  maps.results["r2"] = "all 12 passed";
  ExportCollector collector;
  const std::string html = export_html_step(collector, 1, tree, step, std::nullopt, maps, {}, {});

  EXPECT_TRUE(has(html, "<article class=\"step\" id=\"t1-s2\">\n<h3>Step 2 <span class=\"soft\">\u00b7</span> "
                        "<span class=\"credits\">0 credits</span></h3>\n"))
      << html;
  EXPECT_TRUE(has(html, "<p class=\"facts\">read 12,345 \u00b7 wrote 7</p>")) << html;
  EXPECT_FALSE(has(html, "class=\"said\"")) << "a blank answer has no block";
  // 400 of the 401 lines, then the count of the rest.
  EXPECT_EQ(count_of(html, ">+line<"), 400u);
  EXPECT_TRUE(has(html, "@@ 1 more lines @@")) << html;
  EXPECT_TRUE(has(html, "+++ empty.txt")) << html;
  EXPECT_TRUE(has(html, "<pre class=\"arguments\">{}</pre>")) << html;
  EXPECT_TRUE(has(html, "<li class=\"call failed\"><details><summary><span class=\"verb\">used</span> lookup "
                        "<span class=\"how\">didn&#39;t work: no such page</span>"))
      << html;
  // A call the session doesn't know shows its line and its question only.
  EXPECT_TRUE(has(html, "<span class=\"verb\">changed</span> b.txt <span class=\"how\">never finished</span></summary>\n"
                        "<p class=\"asked\">It asked you: go on? (no answer yet)</p>\n</details></li>"))
      << html;
  EXPECT_TRUE(has(html, "<span class=\"verb\">custom_tool</span> &lt;odd&gt;")) << html;
  // The second identical result points back to the first.
  EXPECT_EQ(count_of(html, "all 12 passed"), 1u);
  EXPECT_TRUE(has(html, "the same text as above")) << html;
  EXPECT_TRUE(has(html, "wasn't written down: tasks from before 1 October 2026 kept only its size.")) << html;
  EXPECT_TRUE(html.ends_with("</article>\n"));
}

TEST(ExportTaskStep, HeadingFollowsSwitchesCutOffStepsAndPlaces) {
  TaskTree tree;
  TreeStep step;
  step.n = 1;
  step.model = "org/some-model";
  step.answered_by = "your computer";
  step.place = "local";
  step.replied = false;
  const ExportTaskHelp help{[](std::string_view m) { return "short:" + std::string(m); }, {}};
  ExportCollector c;
  std::string html = export_html_step(c, 1, tree, step, std::nullopt, {}, {}, help);
  EXPECT_FALSE(has(html, "short:")) << "no model without a switch";
  EXPECT_TRUE(has(html, "<h3>Step 1 <span class=\"soft\">\u00b7 cut off: no answer came back</span></h3>")) << html;
  EXPECT_TRUE(has(html, "<p class=\"facts\">read 0 \u00b7 wrote 0</p>"));

  tree.switches.push_back({});
  step.replied = true;
  step.error = "the server <went> away";
  step.is_summary = true;
  html = export_html_step(c, 1, tree, step, std::nullopt, {}, {}, help);
  EXPECT_TRUE(has(html, "short:org/some-model")) << html;
  EXPECT_TRUE(has(html, "\u00b7 your computer</span>")) << html;
  EXPECT_TRUE(has(html, "<p class=\"error\">It didn't come back: the server &lt;went&gt; away</p>")) << html;
  EXPECT_TRUE(has(html, "It summarised the older steps, to fit the context.")) << html;
}

TEST(ExportTaskStep, ThinkingHelpersAndWhatItReadComparedWithTheStepBefore) {
  TaskTree tree;
  TreeHelper helper;
  helper.number = 1;
  helper.from_step = 3;
  helper.job = "look <here>";
  helper.steps.resize(1);
  helper.report = "found **it**";
  tree.helpers = {helper};
  TreeStep step;
  step.n = 3;
  step.replied = true;
  step.thinking = 1200;
  step.notes = {"ran the <tests>"};
  TreeStepContext before;
  before.parts = {{"file", "a.cpp", std::string("d1"), std::nullopt, 500},
                  {"result", "r", std::nullopt, 2, 40},
                  {"tools", "tools", std::nullopt, std::nullopt, 100}};
  TreeStepContext now;
  now.room = 128000;
  now.total = 2100;
  now.parts = {{"file", "a.cpp", std::string("d1"), std::nullopt, 500},
               {"file", "b.cpp", std::string("d2"), std::nullopt, 1500},
               {"cleared", "r", std::nullopt, 2, 0},
               {"tools", "tools", std::nullopt, std::nullopt, 100}};
  step.context = now;
  const std::vector<Json> records = {
      Json{{"record", "msg"}, {"message", {{"role", "assistant"}, {"tovrin_step", 3}, {"reasoning_content", "hmm <so>"}}}},
      Json{{"record", "msg"}, {"message", {{"role", "assistant"}, {"tovrin_step", 3}, {"reasoning_content", "later"}}}}};
  ExportCollector c;
  const std::string html = export_html_step(c, 1, tree, step, before, {}, records, {});
  EXPECT_TRUE(has(html, "<summary>Its thinking, 1,200 tokens</summary><pre>hmm &lt;so&gt;</pre>")) << html;
  EXPECT_FALSE(has(html, "later"));
  EXPECT_TRUE(has(html, "<p class=\"label\">What tovrin code did</p>\n<ul class=\"did\">\n<li>ran the &lt;tests&gt;</li>")) << html;
  EXPECT_TRUE(has(html, "<p>Helper 1: look &lt;here&gt; <span class=\"soft\">")) << html;
  EXPECT_TRUE(has(html, "1 step</span></p>")) << "no credits span for a helper that spent none:\n" << html;
  EXPECT_TRUE(has(html, "<strong>it</strong>")) << html;
  EXPECT_TRUE(has(html, "What it read: 2.1k of its 128.0k context \u00b7 +1.5k new since the step before")) << html;
  step.prices = std::pair<std::uint64_t, std::uint64_t>{2, 8};
  EXPECT_TRUE(has(export_html_step(c, 1, tree, step, before, {}, records, {}),
                  "What it read: 2.1k of its 128.0k context \u00b7 <span class=\"credits\">" + credits_short_text(4200) +
                      " credits</span> to read \u00b7 +1.5k new since the step before"));
  step.prices.reset();
  EXPECT_TRUE(has(html, "<li class=\"part same\"><p><span class=\"sign\"></span><span class=\"kind\">file</span>")) << html;
  EXPECT_TRUE(has(html, "<li class=\"part new\"><p><span class=\"sign\">+</span>")) << html;
  EXPECT_TRUE(has(html, "<li class=\"part gone\"><p><span class=\"sign\">\u2212</span><span class=\"kind\">cleared</span>"
                        "<span class=\"size\">0</span> <span class=\"soft\">step 2:</span> <span class=\"struck\">r</span>"))
      << html;
  EXPECT_TRUE(has(html, "<span class=\"soft\">\u00b7 the same every step, so not written down</span>")) << html;

  // The helper belongs to the step that started it only.
  step.n = 4;
  EXPECT_FALSE(has(export_html_step(c, 1, tree, step, std::nullopt, {}, {}, {}), "Helper 1"));
}

TEST(ExportTaskStep, APartIsTheSameGoneOrNewByItsNameLabelStepAndDigest) {
  TreeStepContext before;
  before.parts = {{"file", "a.cpp", std::string("d1"), std::nullopt, 500}, {"result", "r", std::string("d9"), 2, 40}};
  const struct {
    const char* what;
    TreePart part;
    std::optional<TreeStepContext> previous;
    PartStatus status;
  } cases[] = {
      {"held as it was", {"file", "a.cpp", std::string("d1"), std::nullopt, 500}, before, PartStatus::Same},
      {"another digest", {"file", "a.cpp", std::string("d2"), std::nullopt, 500}, before, PartStatus::New},
      {"another label", {"file", "b.cpp", std::string("d1"), std::nullopt, 500}, before, PartStatus::New},
      {"from a step now", {"file", "a.cpp", std::string("d1"), 1, 500}, before, PartStatus::New},
      {"a result cleared", {"cleared", "r", std::string("d9"), 2, 0}, before, PartStatus::Gone},
      {"cleared, never held", {"cleared", "q", std::string("d9"), 2, 0}, before, PartStatus::New},
      {"cleared, no reading before", {"cleared", "r", std::string("d9"), 2, 0}, std::nullopt, PartStatus::Same},
  };
  for (const auto& c : cases) EXPECT_EQ(part_status(c.part, c.previous), c.status) << c.what;
}

TEST(ExportTask, NavigationMessagesChangesAndTheEnd) {
  TaskTree tree;
  tree.title = "the <task>";
  tree.outcome = "done";
  tree.changed = {"a.cpp", "b.cpp"};
  tree.messages = {{"\n\n\n" + std::string(49, 'x') + "\nmore", 0, 1, false, false}, {std::string(48, 'y'), 0, 1, true, true}};
  TreeStep s1, s2, s3;
  s1.n = 1, s1.message = 0, s1.replied = true;
  s2.n = 2, s2.message = 1, s2.replied = true;
  s3.n = 3, s3.message = 7, s3.replied = true;
  tree.steps = {s1, s2, s3};
  tree.tests = {{0, "make test", 2.25, 1}, {2, "make <x>", 1.0, 2}, {std::nullopt, "slow", 9.0, 2}};
  tree.commits = {{"abc123", "fix it"}};
  std::string diff = "diff --git a/a b/a\n--- a/a\n+++ b/a\n+new\n-old\n";
  const std::vector<Json> records = {
      Json{{"record", "task"}, {"folder", "/home/me/proj"}, {"mode", "ask"}},
      Json{{"record", "checkpoint"}, {"before", "t0"}, {"after", "t1"}},  // before any message: message 1
      Json{{"record", "mark"}},
      Json{{"record", "checkpoint"}, {"before", "t1"}, {"after", "t2"}},
      Json{{"record", "message"}, {"joined", true}},
      Json{{"record", "checkpoint"}, {"before", "t2"}, {"after", "t3"}},
      Json{{"record", "undo"}},
      Json{{"record", "undo"}},
      Json{{"record", "redo"}}};
  ExportTaskHelp help;
  help.checkpoint_diff = [&](std::string_view folder, std::string_view before, std::string_view) -> std::optional<std::string> {
    EXPECT_EQ(folder, "/home/me/proj");
    if (before == "t0") return diff;
    return std::nullopt;
  };
  ExportCollector c;
  export_html_steps(c, 2, tree, records, help);
  EXPECT_TRUE(has(c.nav, "<li><a href=\"#t2\"><span class=\"face done\">(^_^)</span> the &lt;task&gt;</a><ol>")) << c.nav;
  EXPECT_TRUE(has(c.nav, "<a href=\"#t2-m1\">" + std::string(48, 'x') + "\u2026</a><p class=\"steps\"><a href=\"#t2-s1\">1</a> </p>"))
      << c.nav;
  EXPECT_TRUE(has(c.nav, "<a href=\"#t2-m2\">" + std::string(48, 'y') + "</a>")) << c.nav;
  const std::string& m = c.main;
  EXPECT_TRUE(has(m, "<p class=\"facts\">in the folder proj \u00b7 it started in ask first</p>")) << m;
  EXPECT_TRUE(has(m, "<h2>You added, while it worked <span class=\"when\">")) << m;
  EXPECT_TRUE(has(m, "You went back to before this message")) << m;
  // Message 1 holds the first two checkpoints; the redo gave the first back.
  EXPECT_TRUE(has(m, "<details class=\"changes\" open><summary>What this message changed: 1 file \u00b7 +1 \u22121</summary>")) << m;
  EXPECT_EQ(count_of(m, "isn't kept on this computer any more"), 2u) << m;
  EXPECT_EQ(count_of(m, "put back with /undo"), 1u) << m;
  EXPECT_TRUE(has(m, "<section class=\"message\" id=\"t2-m0\">\n<h2>Its steps</h2>")) << m;
  EXPECT_TRUE(has(m, "<dt>Changed</dt><dd>a.cpp \u00b7 b.cpp</dd>")) << m;
  EXPECT_TRUE(has(m, "<dt>Committed</dt><dd>abc123 fix it</dd>")) << m;
  EXPECT_TRUE(has(m, "<span class=\"ok\">step 1: make test: passed, 2.2 s</span><br><span class=\"error\">step 2: make &lt;x&gt;: "
                     "failed, exit 2, 1.0 s</span><br><span class=\"error\">step 2: slow: didn't finish, 9.0 s</span>"))
      << m;
  EXPECT_TRUE(has(m, "<dd class=\"soft\">nothing went wrong</dd>")) << m;
  EXPECT_TRUE(m.ends_with("</section>\n</section>\n"));
}

TEST(ExportTask, ATaskStillRunningWithoutMessages) {
  TaskTree tree;
  TreeStep s;
  s.n = 1;
  s.error = "gone";
  tree.steps = {s};
  tree.place = "Dozovo";
  ExportCollector c;
  export_html_steps(c, 1, tree, {}, {});
  EXPECT_TRUE(has(c.nav, "<span class=\"face error\">(x_x)</span>")) << c.nav;
  EXPECT_FALSE(has(c.nav, "<ol>"));
  EXPECT_TRUE(has(c.main, "no end written after the last message")) << c.main;
  EXPECT_TRUE(has(c.main, "<dd class=\"soft\">nothing has gone wrong so far</dd>")) << c.main;
  EXPECT_TRUE(has(c.main, "id=\"t1-m0\"")) << c.main;
}

TEST(ExportTask, ASwitchOfModelShowsBeforeTheStepAfterItAndInTheEnd) {
  TaskTree tree;
  tree.model = "org/first";  // the model the task started with, as its record says
  tree.messages = {{"go", 0, 1, false, false}};
  TreeStep s1, s2;
  s1.n = 1, s1.model = "org/first", s1.replied = true;
  s2.n = 2, s2.model = "org/second", s2.replied = true;
  tree.steps = {s1, s2};
  tree.switches = {{"org/first", std::nullopt, "org/second", std::string("Dozovo"), 0, 1}};
  ExportTaskHelp help;
  help.model_words = [](std::string_view m) { return std::string(m.substr(m.find('/') + 1)); };
  ExportCollector c;
  export_html_steps(c, 1, tree, {}, help);
  const std::string& m = c.main;
  EXPECT_TRUE(has(m, " \u00b7 first, then second \u00b7 ")) << m;
  const std::string words = "after step 1: second on the public network, from first";
  const std::size_t at = m.find("<p class=\"switch\">" + words + "</p>\n<article class=\"step\" id=\"t1-s2\">");
  EXPECT_NE(at, std::string::npos) << m;
  EXPECT_TRUE(has(m, "<dt>Switched</dt><dd>" + words + "</dd>")) << m;
  EXPECT_EQ(count_of(m, "<p class=\"switch\">"), 1u);
}

TEST(ExportTask, SessionMapsKeepTheLaterRecordAndSkipOddOnes) {
  const std::vector<Json> records = {Json{{"record", "tool_call"}, {"id", "a"}, {"arguments", {{"x", 1}}}},
                                     Json{{"record", "tool_call"}, {"id", "a"}, {"arguments", {{"x", 2}}}},
                                     Json{{"record", "tool_call"}, {"id", 5}},
                                     Json{{"record", "tool_result"}, {"id", "a"}, {"content", 3}},
                                     Json{{"record", "tool_result"}, {"id", "b"}, {"content", "ok"}}};
  const ExportSessionMaps maps = export_session_maps(records);
  ASSERT_EQ(maps.calls.size(), 1u);
  EXPECT_EQ(maps.calls.at("a"), (Json{{"x", 2}}));
  ASSERT_EQ(maps.results.size(), 1u);
  EXPECT_EQ(maps.results.at("b"), "ok");
}

TEST(ExportTaskStep, WhatItReadShowsEachPartsTextAsTheModelReadIt) {
  TaskTree tree;
  TreeStep step;
  step.n = 2;
  step.replied = true;
  TreeStepContext now;
  now.room = 1000;
  now.total = 60;
  now.parts = {{"instructions", "how tovrin code works", std::nullopt, std::nullopt, 10},
               {"yours", "fix <it>", std::nullopt, std::nullopt, 5},
               {"tools", "read", std::nullopt, std::nullopt, 15},
               {"result", "read a.cpp", std::nullopt, 1, 10},
               {"result", "read b.cpp", std::nullopt, 1, 10},
               {"summary", "the summary of the older steps", std::nullopt, 1, 10}};
  step.context = now;
  const std::vector<Json> records = {
      Json{{"record", "msg"},
           {"yours", true},
           {"message", {{"role", "user"}, {"content", "fix <it>"}, {"tovrin_pieces", Json::array({{{"kind", "yours"}, {"at", 0}, {"bytes", 8}}})}}}},
      Json{{"record", "step"}, {"step", 1}},
      Json{{"record", "system"}, {"step", 1}, {"text", "HOW & WHY"}, {"parts", Json::array()}},
      Json{{"record", "tool_result"}, {"step", 1}, {"summary", "read a.cpp"}, {"content", "int a;"}},
      Json{{"record", "tool_result"}, {"step", 1}, {"summary", "read b.cpp"}, {"content", "int a;"}},
      Json{{"record", "step"}, {"step", 2}}};
  ExportCollector c;
  const std::string html = export_html_step(c, 1, tree, step, std::nullopt, {}, records, {});
  EXPECT_TRUE(has(html, "<li class=\"part same\"><details id=\"t1-x1\" class=\"read-text\"><summary>"
                        "<span class=\"sign\"></span><span class=\"kind\">instructions</span><span class=\"size\">10</span> "
                        "<span class=\"label-text\">how tovrin code works</span></summary><pre>HOW &amp; WHY</pre></details>\n</li>"))
      << html;
  EXPECT_TRUE(has(html, "<span class=\"label-text\">fix &lt;it&gt;</span></summary><pre>fix &lt;it&gt;</pre>")) << html;
  EXPECT_TRUE(has(html, "<span class=\"label-text\">read a.cpp</span></summary><pre>int a;</pre>")) << html;
  // The same text again points at the block above; the tools and a part the records lack keep their line.
  EXPECT_TRUE(has(html, "<span class=\"label-text\">read b.cpp</span> \u00b7 <a href=\"#t1-x3\">the same text as above</a>")) << html;
  EXPECT_TRUE(has(html, "<p><span class=\"sign\"></span><span class=\"kind\">tools</span>")) << html;
  EXPECT_TRUE(has(html, "<span class=\"soft\">\u00b7 the same every step, so not written down</span>")) << html;
  EXPECT_TRUE(has(html, "<li class=\"part same\"><p><span class=\"sign\"></span><span class=\"kind\">summary</span>")) << html;
  // Without the records no part has a text.
  ExportCollector fresh;
  EXPECT_FALSE(has(export_html_step(fresh, 1, tree, step, std::nullopt, {}, {}, {}), "read-text"));
}

}  // namespace
}  // namespace tovrin::tui::exporting
