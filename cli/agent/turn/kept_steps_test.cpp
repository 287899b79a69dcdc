// What a step keeps of the conversation for the next (the message list with
// its sums, the "context" record's parts) gives, after every kind of change,
// what a step made from nothing gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

struct KeptProject {
  testing::TempDir dir;
  fs::path folder = [this] {
    fs::create_directories(dir.path() / "p");
    return fs::canonical(dir.path() / "p");
  }();
  TurnState state{"t", folder, "m", TaskOptions{}, nullptr};
  std::uint32_t step = 0;

  void add_step(bool thinking = false, std::size_t length = 0) {
    ++step;
    const std::string id = "c" + std::to_string(step);
    json::Json call{{"role", "assistant"},
                    {"content", ""},
                    {"tovrin_step", step},
                    {"tool_calls", json::Json::array({{{"id", id},
                                                       {"type", "function"},
                                                       {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}};
    if (thinking) call["reasoning_content"] = "thought " + std::to_string(step);
    state.messages.push_back(std::move(call));
    state.pieces.push_back(ResultRecord{"read", id, "read f" + std::to_string(step), state.messages.size(), step, false});
    state.messages.push_back(json::Json{{"role", "tool"},
                                        {"tool_call_id", id},
                                        {"name", "read"},
                                        {"content", std::string(length ? length : 40 + step, 'x')},
                                        {"tovrin_step", step},
                                        {"tovrin_label", "read f" + std::to_string(step)}});
  }

  // The step as made with what was kept, then from nothing, as lines to compare.
  void expect_same_as_made_whole(const std::string& after) {
    SCOPED_TRACE(after);
    const StepRequest kept = shaped_build_messages(state, 0, shaped_pinned_text(state));
    const std::string kept_line = turn_context_record_line(state, kept, 9, step, 1000, 2000).joined();
    const RequestSize kept_size = turn_request_size(state, kept);

    const SentListKept list = state.sent_list_kept;
    const RecordPartsKept parts = state.record_parts_kept;
    state.sent_list_kept = {};
    state.record_parts_kept = {};
    const StepRequest whole = shaped_build_messages(state, 0, shaped_pinned_text(state));
    EXPECT_EQ(kept.messages.json_array(), whole.messages.json_array());
    EXPECT_EQ(kept_line, context_record_text(9, step, 1000, 2000, turn_context_parts(state, whole)));
    // The same pieces in a list of their own are measured one by one.
    StepRequest apart = whole;
    apart.messages = RequestMessages();
    for (const SentMessagePtr& piece : whole.messages.pieces()) apart.messages.push_back(piece);
    EXPECT_EQ(kept_size.raw, turn_request_size(state, apart).raw);
    EXPECT_EQ(kept_size.estimate, turn_request_size(state, apart).estimate);
    state.sent_list_kept = list;
    state.record_parts_kept = parts;
  }
};

TEST(KeptSteps, EveryChangeGivesWhatAStepMadeWholeGives) {
  KeptProject p;
  p.state.messages.push_back(json::Json{{"role", "user"}, {"content", "read every file"}});
  p.expect_same_as_made_whole("the first step");
  const std::vector<std::pair<std::string, std::function<void(KeptProject&)>>> changes = {
      {"a step added", [](KeptProject& q) { q.add_step(); }},
      {"two steps added", [](KeptProject& q) { q.add_step(), q.add_step(); }},
      {"nothing added", [](KeptProject&) {}},
      {"the tokens factor moved", [](KeptProject& q) { q.state.tokens_factor = 0.7; }},
      {"a step with thinking, kept", [](KeptProject& q) { q.state.keep_thinking = true, q.add_step(true); }},
      {"thinking no longer kept", [](KeptProject& q) { q.state.keep_thinking = false; }},
      {"a result cleared", [](KeptProject& q) {
         q.state.pieces[0].cleared = true;
         q.state.messages.edit(q.state.pieces[0].message_index)["content"] = "(cleared)";
       }},
      {"a result marked cleared, its text left", [](KeptProject& q) { q.state.pieces[1].cleared = true; }},
      {"a message from the person", [](KeptProject& q) {
         q.state.messages.push_back(json::Json{{"role", "user"}, {"content", "and the rest"}});
         q.add_step(true);
       }},
      {"files pinned", [](KeptProject& q) { q.dir.write("p/a.txt", "one"), q.state.pinned_files = {"a.txt"}, q.add_step(); }},
      {"the pinned file changed", [](KeptProject& q) { q.dir.write("p/a.txt", "two"); }},
      {"nothing pinned", [](KeptProject& q) { q.state.pinned_files.clear(), q.add_step(); }},
      {"the last message taken back", [](KeptProject& q) { q.state.messages.pop_back(); }},
      {"the conversation cut", [](KeptProject& q) { q.state.messages.resize(3), q.add_step(); }},
      {"another system prompt", [](KeptProject& q) {
         q.state.prompt_sections = {PromptSection{"role", "who you are", "You are a test."}};
         q.add_step();
       }},
      {"another conversation as long, one message unlike", [](KeptProject& q) {
         TurnMessages other;
         for (std::size_t i = 0; i < q.state.messages.size(); ++i)
           other.push_back(i == 1 ? json::Json{{"role", "user"}, {"content", "other words"}} : q.state.messages[i]);
         q.state.messages = other;
       }},
      {"the conversation replaced", [](KeptProject& q) {
         q.state.messages = std::vector<json::Json>{json::Json{{"role", "user"}, {"content", "a summary"}}};
         q.state.pieces.clear();
         q.add_step();
       }},
  };
  for (const auto& [what, change] : changes) {
    change(p);
    p.expect_same_as_made_whole(what);
  }
}

TEST(KeptSteps, OlderResultsAreClearedAsTheWholeChoiceWouldClearThem) {
  KeptProject p;
  p.state.messages.push_back(json::Json{{"role", "user"}, {"content", "read every file"}});
  // {results added, their length, the factor, what is needed, the least worth it}
  struct Round {
    int added;
    std::size_t length;
    double factor;
    std::uint64_t need, least;
  };
  const std::vector<Round> rounds = {
      {6, 10, 1.0, 100, 50},       // short results: clearing saves nothing
      {3, 10, 1.0, 100, 0},        // still nothing, with no least
      {2, 4000, 1.0, 100, 5000},   // some worth clearing, not enough
      {1, 4000, 1.0, 100, 1000},   // enough: the oldest worth it go
      {2, 3000, 0.5, 200, 400},    // another factor
      {0, 0, 0.5, 0, 0},           // nothing needed
      {4, 20, 0.5, 10'000, 9'000}, // past what is left to clear
  };
  for (const Round& r : rounds) {
    p.state.tokens_factor = r.factor;
    for (int k = 0; k <= r.added; ++k) {
      if (k > 0) p.add_step(false, r.length);
      const std::size_t whole =
          results_to_clear(cleared_result_savings(p.state, uncleared_result_indexes(p.state)), r.need, r.least)
              .size();
      EXPECT_EQ(turn_clear_old_results(p.state, r.need, r.least), whole) << k << " results of " << r.length;
    }
  }
}

TEST(KeptSteps, PicturesTotalsFollowEditsAndCuts) {
  TurnMessages messages;
  const auto picture_message = [](std::string data) {
    return json::Json{{"role", "user"},
                      {"content", json::Json::array({{{"type", "text"}, {"text", "look"}},
                                                     {{"type", "image_url"},
                                                      {"image_url", {{"url", "data:image/png;base64," + data}}}}})}};
  };
  const auto walked = [&messages] {
    MemoTotals sum;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      sum.pictures_tokens += messages.memo(i).pictures_tokens;
      sum.picture_bytes += messages.memo(i).picture_bytes;
      sum.picture_parts += messages.memo(i).picture_parts ? 1 : 0;
    }
    return sum;
  };
  const auto expect_walked = [&](const char* after) {
    SCOPED_TRACE(after);
    const MemoTotals kept = messages.totals(), sum = walked();
    EXPECT_EQ(kept.pictures_tokens, sum.pictures_tokens);
    EXPECT_EQ(kept.picture_bytes, sum.picture_bytes);
    EXPECT_EQ(kept.picture_parts, sum.picture_parts);
  };
  messages.push_back(json::Json{{"role", "user"}, {"content", "words"}});
  expect_walked("words only");
  messages.push_back(picture_message(std::string(400, 'A')));
  messages.push_back(picture_message(std::string(800, 'B')));
  expect_walked("two pictures");
  EXPECT_EQ(messages.totals().picture_parts, 2u);
  messages.edit(1)["content"] = "the picture was taken out";
  expect_walked("one taken out");
  EXPECT_EQ(messages.totals().picture_parts, 1u);
  messages.pop_back();
  expect_walked("the other dropped");
  EXPECT_EQ(messages.totals().picture_bytes, 0u);
  messages.push_back(picture_message(std::string(40, 'C')));
  messages.resize(1);
  expect_walked("cut to the first");
}

}  // namespace
}  // namespace tovrin::agent
