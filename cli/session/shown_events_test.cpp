// The worker's answers that become one entry or one field each: the report
// only when /report asked for it, with the steps the screen saw; a command
// line the worker found, run once nothing waits; the web page hint once a
// session; the memories the model proposes as a list to keep from; going back
// to a message.
#include "cli/session/shown_events.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "cli/session/input.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;

agent::events::StepDone step_done(std::uint32_t n, std::optional<std::uint64_t> entry) {
  agent::events::StepDone e;
  e.step = n;
  e.tokens = {1000, 200, 50};
  e.cost_micro_credits = 1234;
  e.place = "your server lab";
  e.entry = entry;
  return e;
}

std::string all_lines(const tovrin::testing::ReplayOut& out) {
  std::string text;
  for (const std::string& l : out.lines) text += l + "\n";
  return text;
}

TEST(ShownEvents, TheReportComesOnlyWhenAskedAndCarriesTheSteps) {
  SessionReplay s;
  s.line("say one");
  s.turn(step_done(1, std::nullopt)).turn(step_done(2, 77));
  s.take();
  // A report nobody asked for is dropped.
  s.event(worker_events::ReportReady{{LedgerRecordRow{77, LedgerState::Checked, 3, ""}}});
  EXPECT_TRUE(s.take().lines.empty());
  s.line("/report");
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.notices, std::vector<std::string>{"checking 1 entry on this computer"});
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::CheckEntries);
  EXPECT_EQ(out.outbox[0].text, "77");
  s.event(worker_events::ReportReady{{LedgerRecordRow{77, LedgerState::Failed, 0, "bad signature"}}});
  const std::string text = all_lines(s.take());
  EXPECT_NE(text.find("TASK      say one"), std::string::npos) << text;
  EXPECT_NE(text.find("READ      2,000 tokens \u00b7 wrote 400, of which 100 were thinking"), std::string::npos) << text;
  EXPECT_NE(text.find("no entry"), std::string::npos) << text;
  EXPECT_NE(text.find("entry 77: bad signature"), std::string::npos) << text;
  EXPECT_FALSE(s.state.report_armed);
  // A second answer to the same report is dropped too.
  s.event(worker_events::ReportReady{{}});
  EXPECT_TRUE(s.take().lines.empty());
}

// /rewind N anyway: the worker's answer is the BACK entry, the message back
// in the typing area to edit, and the task waiting for the person.
TEST(ShownEvents, GoingBackToAMessageShowsItAndPutsItBackToEdit) {
  SessionReplay s;
  s.line("/rewind 2 anyway");
  tovrin::testing::ReplayOut out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::Rewind);
  EXPECT_EQ(out.outbox[0].number, std::optional<std::uint64_t>(2));
  s.state.turn_state = TurnStage::Running;
  s.event(worker_events::RewoundTo{"now make it two", 2});
  const std::string text = all_lines(s.take());
  EXPECT_NE(text.find("BACK  to your message 2, \u201cnow make it two\u201d: the files are as they were then"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("attempt stays in the task's record; edit it below and send"), std::string::npos) << text;
  EXPECT_EQ(s.state.typing_text, "now make it two");
  EXPECT_EQ(s.state.turn_state, TurnStage::Idle);
}

TEST(ShownEvents, AFoundCommandRunsOnceNothingWaitsAndOnlyOnce) {
  SessionReplay s;
  s.state.turn_state = TurnStage::Running;
  s.event(worker_events::ExtensionCommand{"/nosuch words"});
  EXPECT_FALSE(deferred_command_run(s.state, 1'000'000).has_value());
  s.state.turn_state = TurnStage::Idle;
  // A line sent back that the extension set still doesn't know finds nothing
  // here: it isn't run as a skill, nor looked for again.
  std::optional<SessionCommand> ran = deferred_command_run(s.state, 1'000'000);
  EXPECT_FALSE(ran.has_value());
  EXPECT_EQ(s.state.notice.value_or(""), "there's no /nosuch: type / to see the commands");
  EXPECT_FALSE(s.state.extension_command.has_value());
  EXPECT_FALSE(s.state.running_deferred);
  EXPECT_FALSE(deferred_command_run(s.state, 1'000'000).has_value());
  s.state.turn_state = TurnStage::Idle;
  s.state.job_running = false;
  // Known now, it goes as the skill's message, also while a plan waits for its
  // answer (which holds back only a waiting message).
  s.state.extensions.skills.push_back(ExtensionSkill{"deploy", "ships it", "yours"});
  s.state.plan_choice = "1. Ship it";
  s.state.waiting_message = "later";
  s.event(worker_events::ExtensionCommand{"/deploy now"});
  ran = deferred_command_run(s.state, 1'000'000);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->tag, CommandTag::RunSkill);
  EXPECT_EQ(ran->text, "/deploy now");
  EXPECT_EQ(s.state.waiting_message, "later");
}

TEST(ShownEvents, TheWebPageHintOnceAndTheProposedMemoriesAsAList) {
  SessionReplay s;
  s.state.watch_page = [] { return Result<std::string>(std::string("http://127.0.0.1:9/")); };
  agent::events::Edit page;
  page.path = "site/Index.HTML";
  s.turn(page);
  s.turn(page);
  std::string text = all_lines(s.take());
  const std::string hint = "a web page: watch it take shape, and try it, in your browser with /watch";
  ASSERT_NE(text.find(hint), std::string::npos) << text;
  EXPECT_EQ(text.find(hint), text.rfind(hint)) << text;
  // The hint is a note of its own, not the short line of an answer.
  const auto hinted = std::find_if(s.state.transcript.begin(), s.state.transcript.end(), [&](const TranscriptItem& item) {
    const auto* note = std::get_if<StampedNoteItem>(&item);
    return note && note->text == hint;
  });
  EXPECT_NE(hinted, s.state.transcript.end());
  SessionReplay none;  // no watch page to offer
  none.turn(page);
  EXPECT_EQ(all_lines(none.take()).find(hint), std::string::npos);
  agent::events::Memory memory;
  memory.proposed = {{4, "command", "tests run with make check"}, {5, "don't", "never edit gen/"}};
  s.turn(memory);
  text = all_lines(s.take());
  EXPECT_NE(text.find("MEMORY"), std::string::npos) << text;
  EXPECT_NE(text.find("2 memories to keep"), std::string::npos) << text;
  EXPECT_NE(text.find("tests run with make check"), std::string::npos) << text;
  EXPECT_NE(text.find("/memory keep N keeps one"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovrin::tui::rozadu
