#include "cli/agent/turn/context_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using tovrin::json::Json;

struct Conversation {
  testing::TempDir dir;
  TurnState state{"t", std::filesystem::canonical(dir.path()), "m", TaskOptions{}, nullptr};
  // A read's result at message 1 (step 2 by its message) and a run's at message 2.
  Conversation() {
    state.messages = {Json{{"role", "user"}, {"content", "go"}},
                      Json{{"role", "tool"}, {"content", "the file"}, {"tool_call_id", "c1"}, {"tovrin_step", 2}},
                      Json{{"role", "tool"}, {"content", "(output of step 1 summarised)"}, {"tool_call_id", "c2"}}};
    state.pieces = {ResultRecord{"read", "c1", "read a.rs", 1, 7, false, std::nullopt},
                    ResultRecord{"run", "c2", "run ls", 2, 1, false, std::nullopt}};
  }
  std::string content(std::size_t i) const { return state.messages[i]["content"].get<std::string>(); }
};

TEST(ContextCommands, DroppingAResultTwicePutsItBack) {
  Conversation c;
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is out of what the next step reads: x again puts it back");
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  EXPECT_TRUE(c.state.pieces[0].cleared);
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is back in what the next step reads");
  EXPECT_EQ(c.content(1), "the file");
  EXPECT_FALSE(c.state.pieces[0].cleared);
  EXPECT_TRUE(c.state.put_back_store.empty());
}

TEST(ContextCommands, ResultsThatCantComeBackSaySo) {
  Conversation c;
  // Its text already a placeholder: no former text is kept.
  EXPECT_EQ(shaped_drop_command(c.state, "c2"), "step 1's result is out of what the next step reads: x again puts it back");
  EXPECT_EQ(shaped_drop_command(c.state, "c2"),
            std::unexpected(std::string(
                "step 1's result can't come back: a summary took its place; tovrin code can run it again")));
  EXPECT_EQ(shaped_drop_command(c.state, "c2"),
            std::unexpected(std::string(
                "tovrin code cleared that result already, to keep the context small; it can run it again")));
  EXPECT_EQ(shaped_drop_command(c.state, "nope"),
            std::unexpected(std::string("that result isn't in what the next step reads")));
  for (const char* key : {"msg:c1", "call", "cal:c1"})
    EXPECT_EQ(shaped_drop_result(c.state, key),
              std::unexpected(std::string("only a tool's result can be dropped from what the next step reads")))
        << key;
  EXPECT_TRUE(shaped_drop_result(c.state, "call:c1"));
}

// The watch page's keys turned into the file to pin or unpin: a pinned file's
// key, a read's result by its call, a bare path, and keys that name no file.
TEST(ContextCommands, AWindowKeyNamesTheFileOfItsPart) {
  Conversation c;
  const Json call = {{"id", "c1"}, {"type", "function"},
                     {"function", {{"name", "read"}, {"arguments", R"({"path":" src/a.rs "})"}}}};
  c.state.messages = {Json{{"role", "user"}, {"content", "go"}},
                      Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}, {"tovrin_step", 1}},
                      Json{{"role", "tool"}, {"content", "the file"}, {"tool_call_id", "c1"}, {"tovrin_step", 1}}};
  c.state.pieces = {ResultRecord{"read", "c1", "read src/a.rs", 2, 1, false, std::nullopt}};
  const struct {
    const char* key;
    ShapedAnswer want;
  } cases[] = {
      {"pin:notes/a b.md", std::string("notes/a b.md")},
      {"pin: spaced ", std::string(" spaced ")},
      {"  src/b.rs ", std::string("src/b.rs")},
      {"call:c1", std::string("src/a.rs")},
      {"call:c9", std::unexpected(std::string("that part isn't in what the next step reads"))},
      {"turn:1:calls", std::unexpected(std::string("turn:1:calls holds no file to pin"))},
  };
  auto words = [](const ShapedAnswer& a) { return a ? "yes: " + *a : "no: " + a.error(); };
  for (const auto& k : cases) EXPECT_EQ(words(context_key_file(c.state, k.key)), words(k.want)) << k.key;
  // A dropped result still names its file.
  ASSERT_TRUE(shaped_drop_result(c.state, "call:c1"));
  EXPECT_EQ(context_key_file(c.state, "call:c1"), "src/a.rs");
}

// What may be pinned or added, and the answers of the file commands.
TEST(ContextCommands, FilesAreCheckedBeforeTheyArePinnedOrAdded) {
  Conversation c;
  const std::filesystem::path root = c.state.folder;
  c.state.workspace.project = root;
  testing::write_file(root / "src" / "main.rs", "fn main() {}\n");
  testing::write_file(root / ".env", "KEY=x\n");
  std::string late(9000, 'a'), early(9000, 'a');
  late[8192] = '\0';
  early[8191] = '\0';
  testing::write_file(root / "late.txt", late);
  testing::write_file(root / "early.txt", early);
  std::filesystem::create_directories(root / "folder");
  const struct {
    const char* text;
    ShapedAnswer want;
  } cases[] = {
      {"  @@src/main.rs ", std::string("src/main.rs")},
      {"src/main.rs", std::string("src/main.rs")},
      {"@", std::unexpected(std::string("name a file in the project"))},
      {"@/etc/passwd", std::unexpected(std::string("/etc/passwd is outside the project, so it wasn't pinned"))},
      {"folder", std::unexpected(std::string("folder isn't a file here, so it wasn't pinned"))},
      {"gone.txt", std::unexpected(std::string("gone.txt isn't a file here, so it wasn't pinned"))},
      {".env", std::unexpected(std::string(
                   ".env usually holds secrets, so it wasn't pinned: tovrin code asks before reading it"))},
      {"early.txt", std::unexpected(std::string("early.txt isn't text, so it wasn't pinned"))},
      {"late.txt", std::string("late.txt")},
  };
  auto words = [](const ShapedAnswer& a) { return a ? "yes: " + *a : "no: " + a.error(); };
  for (const auto& k : cases) EXPECT_EQ(words(context_file_check(c.state, k.text, "pinned")), words(k.want)) << k.text;

  using Kind = ContextCommand::Kind;
  EXPECT_EQ(shaped_context_command(c.state, {Kind::pin, "@src/main.rs"}),
            "src/main.rs is pinned: it's read again before each step until you unpin it");
  EXPECT_EQ(shaped_context_command(c.state, {Kind::pin, " src/main.rs "}),
            std::unexpected(std::string("src/main.rs is pinned already: p on it unpins it")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::unpin, "./src/main.rs"}),
            std::unexpected(std::string("./src/main.rs isn't pinned")));
  EXPECT_EQ(c.state.pinned_files, std::vector<std::string>{"src/main.rs"});
  EXPECT_EQ(shaped_context_command(c.state, {Kind::unpin, "src/main.rs"}),
            "src/main.rs is unpinned: the next step doesn't read it");
  for (int i = 0; i < 8; ++i) {
    testing::write_file(root / fmt::format("f{}.txt", i), "x\n");
    EXPECT_TRUE(shaped_context_command(c.state, {Kind::pin, fmt::format("f{}.txt", i)}));
  }
  EXPECT_EQ(shaped_context_command(c.state, {Kind::pin, "src/main.rs"}),
            std::unexpected(std::string("8 files are pinned, the most at once: unpin one first")));
  EXPECT_EQ(c.state.pinned_files.size(), 8u);
  EXPECT_EQ(shaped_context_command(c.state, {Kind::add, "@src/main.rs"}), "src/main.rs goes with your next message");
  EXPECT_EQ(shaped_context_command(c.state, {Kind::add, "src/main.rs"}),
            std::unexpected(std::string("src/main.rs goes with your next message already")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::add, ".env"}),
            std::unexpected(std::string(
                ".env usually holds secrets, so it wasn't added: tovrin code asks before reading it")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::remove, "a.rs"}),
            std::unexpected(std::string("a.rs isn't added to your next message")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::remove, "src/main.rs"}), "src/main.rs is out of your next message");
  EXPECT_TRUE(c.state.added.empty());
}

// The map's switch by where it stands: taken out of its message, put back,
// asked for with the next message and taken back again.
TEST(ContextCommands, TheMapGoesOutComesBackAndGoesWithTheNextMessage) {
  Conversation c;
  using Kind = ContextCommand::Kind;
  c.state.map_given = true;
  c.state.messages.edit(0) = Json{{"role", "user"},
                                  {"content", "go\n\nMAP"},
                                  {"tovrin_pieces", Json::array({Json{{"kind", "yours"}, {"at", 0}, {"bytes", 2}},
                                                                 Json{{"kind", "map"}, {"at", 2}, {"bytes", 5}}})}};
  c.state.yours = {c.state.messages[0]};
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", true}), std::unexpected(std::string("the map is on already")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", false}),
            "the map is out of what the next step reads: m puts it back");
  EXPECT_NE(c.content(0).find("(The person took the project's map out of this message.)"), std::string::npos);
  EXPECT_EQ(c.state.yours[0], c.state.messages[0]) << "the person's own copy changes with it";
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", false}), std::unexpected(std::string("the map is off already")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", true}), "the map is back in what the next step reads");
  EXPECT_EQ(c.content(0), "go\n\nMAP");
  EXPECT_EQ(c.state.yours[0], c.state.messages[0]);
  EXPECT_FALSE(c.state.kept_map);
  // Without a map in any message: after the first message, the next one only.
  c.state.messages.edit(0) = Json{{"role", "user"}, {"content", "go"}};
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", true}), "a map goes with your next message, ranked by its words");
  EXPECT_TRUE(c.state.map_asked);
  EXPECT_FALSE(c.state.options.map_wanted);
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", true}), std::unexpected(std::string("the map is on already")));
  EXPECT_EQ(shaped_context_command(c.state, {Kind::map, "", false}), "no map goes with your next message");
  EXPECT_EQ(shaped_map_state(c.state), 3);
}

TEST(ContextCommands, AStepsResultsComeOutOnceAndTheRecordSaysTheyWere) {
  Conversation c;
  Result<RecordFile> file = record_file_create(c.dir.path(), "t");
  ASSERT_TRUE(file.has_value());
  c.state.record_file.emplace(std::move(*file));
  c.state.pieces[0].step = 2;
  c.state.messages.push_back(Json{{"role", "tool"}, {"content", "more of it"}, {"tool_call_id", "c3"}, {"tovrin_step", 2}});
  c.state.pieces.push_back(ResultRecord{"read", "c3", "read b.rs", 3, 2, false, std::nullopt});
  EXPECT_EQ(turn_drop_step_results(c.state, 2), 2u);
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  EXPECT_EQ(c.content(3), "(output of step 2 cleared by the person: read b.rs; run it again if you need it)");
  EXPECT_EQ(c.content(2), "(output of step 1 summarised)") << "another step's result stays";
  EXPECT_EQ(turn_drop_step_results(c.state, 2), 0u) << "taken out already: nothing is put back";
  EXPECT_EQ(c.content(1), "(output of step 2 cleared by the person: read a.rs; run it again if you need it)");
  // One "shaped" line for each result, then one "cleared" line for the step: none for the drop that took nothing.
  std::vector<std::string> lines;
  Result<std::vector<Json>> records = read_file_lines(c.state.record_file->path());
  ASSERT_TRUE(records.has_value());
  for (const Json& r : *records) {
    Json fields = r;
    fields.erase("at_ms");
    lines.push_back(json::dump_compact(fields));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":"c1","label":"read a.rs","record":"shaped","step":2,"what":"drop"})",
                       R"({"id":"c3","label":"read b.rs","record":"shaped","step":2,"what":"drop"})",
                       R"({"by":"you","record":"cleared","step":2})"}));
  EXPECT_EQ(clear_context_words(2, 2), "step 2's 2 results are out of what the next step reads");
  EXPECT_EQ(clear_context_words(1, 1), "step 1's result is out of what the next step reads");
  EXPECT_EQ(clear_context_words(2, 0), "step 2's results were already out of what the model reads");
  // The one dropped before can still come back, one at a time.
  EXPECT_EQ(shaped_drop_command(c.state, "c1"), "step 2's result is back in what the next step reads");
}

TEST(ContextCommands, WhatATaskCarries) {
  Conversation c;
  const auto call = [](std::string name, Json args) {
    return Json{{"function", {{"name", name}, {"arguments", args.is_string() ? args : Json(args.dump())}}}};
  };
  c.state.messages.push_back(Json{
      {"role", "assistant"},
      {"tool_calls",
       Json::array({call("read", Json{{"paths", {"./src/a.rs", "././src/a.rs"}}, {"path", "ignored.rs"}}),
                    call("read", Json{{"path", "src/a.rs"}}), call("read", Json{{"path", "./"}}),
                    call("read", Json{{"path", "mcp:thing"}}), call("read", Json("{not json")),
                    call("read", Json{{"path", "b.rs"}}),
                    // JSON followed by white space that JSON itself doesn't allow (U+00A0, U+2028).
                    call("read", Json(std::string(R"({"path":"c.rs"})") + "\xC2\xA0\xE2\x80\xA8\n")),
                    call("read", Json(std::string(R"({"path":"d.rs"} x)")))})}});
  TaskCarry carry = task_carry(c.state);
  EXPECT_EQ(carry.files_read, (std::vector<std::string>{"b.rs", "c.rs", "src/a.rs"}));
  EXPECT_FALSE(carry.commands);
  EXPECT_GT(carry.request_size, 0u);
  c.state.messages.push_back(Json{{"role", "assistant"}, {"tool_calls", Json::array({call("run", Json{{"command", "ls"}})})}});
  EXPECT_TRUE(task_carry(c.state).commands);
}

TEST(MemoryLearn, ReadsAtMostTheFirstThreeLines) {
  const std::string answer =
      "Here are the notes:\r\n"
      "{\"kind\":\"command\",\"key\":\"tests\",\"text\":\"run make check\"}\r\n"
      "{\"kind\":\"todo\",\"text\":\"finish the parser\"}\n"
      "{\"kind\":\"fact\",\"key\":\"late\",\"text\":\"a fourth line\"}\n";
  const std::vector<LearnedLine> lines = learn_answer_lines(answer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, memory::NoteKind::command);
  EXPECT_EQ(lines[0].key, "tests");
  EXPECT_EQ(lines[1].kind, memory::NoteKind::note);  // todo reads as a note
  EXPECT_EQ(lines[1].key, "");
  EXPECT_TRUE(learn_answer_lines("{\"kind\":\"fact\",\"text\":\"  \"}\n{\"kind\":5,\"text\":\"x\"}")
                  .back()
                  .kind == memory::NoteKind::note);
  EXPECT_EQ(learn_answer_lines("{\"kind\":\"fact\",\"text\":\"  \"}").size(), 0u);
}

}  // namespace
}  // namespace tovrin::agent
