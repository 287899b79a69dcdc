// A past step's parts rebuilt from small record files: each kind of part, a
// helper's records, and the lines a damaged or older file holds.
#include "cli/agent/turn/past_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/turn/conversation.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using json::Json;

Json pst_person(const std::string& content, Json pieces) {
  return Json{{"record", "msg"},
              {"yours", true},
              {"message", {{"role", "user"}, {"content", content}, {"tovrin_pieces", std::move(pieces)}}}};
}

Json pst_piece(const std::string& kind, std::size_t at, std::size_t bytes) {
  return Json{{"kind", kind}, {"at", at}, {"bytes", bytes}};
}

Json pst_assistant(std::uint32_t step, const std::string& thinking, Json calls) {
  return Json{{"record", "msg"},
              {"message",
               {{"role", "assistant"}, {"content", ""}, {"tovrin_step", step}, {"reasoning_content", thinking},
                {"tool_calls", std::move(calls)}}}};
}

Json pst_call(const std::string& name, const std::string& args) {
  return Json{{"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

// Two steps of a task: its instructions in three sections, a pinned file pair,
// a message with the person's words and the map, two results, a reply, a summary.
std::vector<Json> pst_two_steps() {
  const std::string msg = "fix the bug\n\nMAP: a.cpp b.cpp";
  return {
      Json{{"record", "task"}, {"mode", "go"}},
      pst_person(msg, Json::array({pst_piece("yours", 0, 11), pst_piece("map", 13, 16)})),
      Json{{"record", "step"}, {"step", 1}},
      Json{{"record", "system"},
           {"step", 1},
           {"text", "HOW IT WORKS\n\nPROJECT\n\nRULES"},
           {"parts", Json::array({pst_piece("instructions", 0, 12), pst_piece("project", 0, 7), pst_piece("notes", 0, 5)})}},
      Json{{"record", "pinned"},
           {"step", 1},
           {"paths", Json::array({"a.cpp", "b.cpp"})},
           {"text", "(pinned:)\n\n(a.cpp)\nint a;\n\n(b.cpp)\nint b;"}},
      pst_assistant(1, "look at a first", Json::array({pst_call("read", R"({"path":"a.cpp"})"), Json::object()})),
      Json{{"record", "reply"}, {"step", 1}, {"text", "Reading a.cpp."}},
      Json{{"record", "tool_result"}, {"step", 1}, {"summary", "read a.cpp"}, {"content", "int a;\n"}},
      Json{{"record", "tool_result"}, {"step", 1}, {"summary", "read b.cpp"}, {"content", "int b;\n"}},
      Json{{"record", "summary"}, {"summary", "the older steps, short"}},
      Json{{"record", "step"}, {"step", 2}},
      Json{{"record", "system"}, {"step", 2}, {"text", "NEWER"}, {"parts", Json::array()}},
      Json{{"record", "pinned"}, {"step", 2}, {"paths", Json::array({"a.cpp"})}, {"text", "(pinned:)\n\n(a.cpp)\nint a2;"}},
  };
}

StepPartRequest pst_ask(std::string kind, std::string key = {}, std::optional<std::uint32_t> filter = std::nullopt,
                    std::optional<std::string> text_key = std::nullopt) {
  return StepPartRequest{std::move(kind), std::move(key), std::move(text_key), filter};
}

TEST(PastStepPart, EachKindAtTheStepItWasRead) {
  const std::vector<Json> records = pst_two_steps();
  struct Case {
    std::uint32_t step;
    StepPartRequest request;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // The sections of the instructions, cut at their byte counts with two line feeds between.
      {1, pst_ask("instructions"), "HOW IT WORKS"},
      {1, pst_ask("project"), "PROJECT"},
      {1, pst_ask("notes"), "RULES"},
      // Step 2 read the newer instructions, written without sections: the whole text.
      {2, pst_ask("instructions"), "NEWER"},
      // The model's thinking and calls of step 1 are read by the steps after it.
      {2, pst_ask("thinking", "", 1), "look at a first"},
      {1, pst_ask("thinking", "", 1), std::nullopt},
      {2, pst_ask("calls", "", 1), "read\n{\n  \"path\": \"a.cpp\"\n}\n\na call\nnull"},
      {2, pst_ask("answer", "", 1), "Reading a.cpp."},
      {2, pst_ask("summary"), "the older steps, short"},
      {1, pst_ask("summary"), std::nullopt},
      {1, pst_ask("pinned", "b.cpp"), "(b.cpp)\nint b;"},
      {2, pst_ask("pinned", "a.cpp"), "(pinned:)\n\n(a.cpp)\nint a2;"},
      {2, pst_ask("pinned", "b.cpp"), std::nullopt},
      {2, pst_ask("result", "read b.cpp", 1), "int b;\n"},
      {2, pst_ask("cleared", "gone by now", 1), "int a;\n"},
      {2, pst_ask("result", "read b.cpp", 2), std::nullopt},
      {1, pst_ask("tools"), std::nullopt},
      {1, pst_ask("yours"), "fix the bug"},
      {1, pst_ask("map", "", std::nullopt, text_key_hex12("MAP: a.cpp b.cpp")), "MAP: a.cpp b.cpp"},
      // A text key nothing has falls back to the person's first message for their words only.
      {1, pst_ask("yours", "", std::nullopt, "000000000000"), "fix the bug\n\nMAP: a.cpp b.cpp"},
      {1, pst_ask("map", "", std::nullopt, "000000000000"), std::nullopt},
      {1, pst_ask("rozadu"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.kind + " at step " + std::to_string(c.step) + " " + c.request.key);
    EXPECT_EQ(step_part_from_records(records, c.step, c.request), c.want);
  }
}

TEST(PastStepPart, NothingWithoutTheStepOrWithDamagedPieces) {
  const std::vector<Json> records = pst_two_steps();
  for (const char* kind : {"instructions", "yours", "answer", "result", "summary", "pinned", "calls"})
    EXPECT_EQ(step_part_from_records(records, 3, pst_ask(kind, "a.cpp", 1)), std::nullopt) << kind;

  // A piece past the text's end, one that cuts a character, one without a count.
  const std::string text = "A\xC3\xA9";  // "A" and a two-byte letter
  struct Case {
    Json parts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {Json::array({pst_piece("other", 0, 0), pst_piece("instructions", 0, 9)}), std::nullopt},
      {Json::array({pst_piece("instructions", 0, 2)}), std::nullopt},
      {Json::array({Json{{"kind", "project"}}, pst_piece("instructions", 0, 1)}), std::nullopt},
      {Json::array({pst_piece("instructions", 0, 3)}), text},
  };
  for (const Case& c : cases) {
    const std::vector<Json> lines = {Json{{"record", "step"}, {"step", 1}},
                                     Json{{"record", "system"}, {"step", 1}, {"text", text}, {"parts", c.parts}}};
    EXPECT_EQ(step_part_from_records(lines, 1, pst_ask("instructions")), c.want) << c.parts.dump();
  }
  // A person's piece that leaves the message is skipped for the next one.
  const std::vector<Json> lines = {pst_person("hi there", Json::array({pst_piece("yours", 5, 40), pst_piece("yours", 3, 5)})),
                                   Json{{"record", "step"}, {"step", 1}}};
  EXPECT_EQ(step_part_from_records(lines, 1, pst_ask("yours")), "there");

  // Without a step filter a reply or a result is one written without a step:
  // a step that is there but not a number is no step's at all.
  for (const Json& step : {Json("one"), Json(nullptr), Json::array()}) {
    const std::vector<Json> written = {
        Json{{"record", "reply"}, {"step", step}, {"text", "odd"}},
        Json{{"record", "tool_result"}, {"step", step}, {"summary", "s"}, {"content", "odd"}},
        Json{{"record", "reply"}, {"text", "plain"}},
        Json{{"record", "tool_result"}, {"summary", "s"}, {"content", "plain"}},
        Json{{"record", "step"}, {"step", 1}}};
    EXPECT_EQ(step_part_from_records(written, 1, pst_ask("answer")), "plain") << step.dump();
    EXPECT_EQ(step_part_from_records(written, 1, pst_ask("result", "s")), "plain") << step.dump();
  }
}

TEST(PastStepPart, TheFirstSystemRecordWhenNoneIsAtOrBeforeTheStep) {
  const std::vector<Json> records = {Json{{"record", "step"}, {"step", 1}},
                                     Json{{"record", "system"}, {"step", 5}, {"text", "LATER"}},
                                     Json{{"record", "system"}, {"step", 9}, {"text", "LATEST"}}};
  EXPECT_EQ(step_part_from_records(records, 1, pst_ask("instructions")), "LATER");
}

TEST(PastStepPart, AHelpersRecordsBecomeATaskOfItsOwn) {
  const std::vector<Json> parent = {
      Json{{"record", "step"}, {"step", 1}},
      Json{{"record", "helper"}, {"helper", 2}, {"at_ms", 500}, {"job", "look"}},
      Json{{"record", "helper"}, {"helper", 3}, {"at_ms", 600}},
      Json{{"record", "helper_step"}, {"helper", 2}, {"step", 1}, {"at_ms", 510}},
      Json{{"record", "helper_step"}, {"helper", 3}, {"step", 1}, {"at_ms", 610}},
      Json{{"record", "helper_msg"}, {"helper", 2}, {"message", {{"role", "assistant"}, {"reasoning_content", "mine"}}}},
      Json{{"record", "helper_msg"}, {"helper", 3}, {"message", {{"role", "assistant"}, {"reasoning_content", "theirs"}}}},
      Json{{"record", "helper_step"}, {"helper", 2}, {"step", 2}, {"at_ms", 520}},
      Json{{"record", "helper_done"}, {"helper", 2}, {"outcome", "done"}},
      Json{{"record", "helper_step"}, {"helper", -2}, {"step", 9}},
  };
  const std::vector<Json> own = helper_records(parent, 2, "ask");
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[0], (Json{{"record", "task"}, {"at_ms", 500}, {"mode", "ask"}}));
  EXPECT_EQ(own[1]["record"], "step");
  EXPECT_EQ(own[1]["at_ms"], 510);
  EXPECT_EQ(own[2]["record"], "msg");
  EXPECT_EQ(own[3]["record"], "step");
  EXPECT_EQ(step_part_from_records(own, 2, pst_ask("thinking")), "mine");
  // A helper that never opened has no start time.
  EXPECT_TRUE(helper_records(parent, 7, "go")[0]["at_ms"].is_null());
}

TEST(PastStepPart, FromTheFileWithADamagedLine) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "t.jsonl";
  {
    std::ofstream out(path);
    out << R"({"record":"step","step":1})" << "\n"
        << "{\"record\":\"reply\",\"step\":1,\"text\":\"cut short\n"
        << R"({"record":"helper","helper":1,"at_ms":5})" << "\n"
        << R"({"record":"helper_step","helper":1,"step":1})" << "\n"
        << R"({"record":"helper_reply","helper":1,"step":1,"text":"the helper's"})" << "\n"
        << R"({"record":"helper_step","helper":1,"step":2})" << "\n"
        << R"({"record":"reply","step":1,"text":"whole"})" << "\n"
        << R"({"record":"step","step":2})" << "\n";
  }
  EXPECT_EQ(step_part_from_file(path, 2, pst_ask("answer", "", 1)), "whole");
  EXPECT_EQ(helper_step_part_from_file(path, 1, 2, pst_ask("answer", "", 1)), "the helper's");
  EXPECT_EQ(step_part_from_file(dir.path() / "missing.jsonl", 2, pst_ask("answer", "", 1)), std::nullopt);
  EXPECT_EQ(step_part_from_file(dir.path(), 2, pst_ask("answer", "", 1)), std::nullopt);
}

TEST(PastStepPart, EveryPartOfAStepAtOnce) {
  const std::vector<Json> records = pst_two_steps();
  const std::vector<ReadPart> parts = {{"instructions", "how tovrin code works", std::nullopt, std::nullopt},
                                       {"tools", "read, write", std::nullopt, std::nullopt},
                                       {"result", "read a.cpp", std::nullopt, 1}};
  EXPECT_THAT(parts_text_at_step(records, 2, parts),
              ::testing::ElementsAre(std::optional<std::string>("NEWER"), std::nullopt,
                                     std::optional<std::string>("int a;\n")));
  EXPECT_EQ(step_part_from_records(records, 2, step_part_request_of(parts[2])), "int a;\n");
  EXPECT_THAT(parts_text_at_step(records, 4, parts), ::testing::Each(std::nullopt));
}

}  // namespace
}  // namespace tovrin::agent
