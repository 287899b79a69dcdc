#include "cli/agent/turn/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/agent/turn/measures.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> record_lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = testing::read_file(p);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// A stand-in for the program's sealing: "~" and the text reversed; opened only
// when it reverses back into something that begins with "{".
std::shared_ptr<const LineSealing> reversing_sealing() {
  auto s = std::make_shared<LineSealing>();
  s->seal = [](std::string_view text) { return "~" + std::string(text.rbegin(), text.rend()); };
  s->open = [](std::string_view line) -> std::optional<std::string> {
    if (!line.starts_with("~")) return std::string(line);
    std::string text(line.rbegin(), line.rend() - 1);
    if (!text.starts_with("{")) return std::nullopt;
    return text;
  };
  return s;
}

TEST(RecordFile, IsANewPrivateFileInAPrivateFolder) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "code" / "sessions";
  auto file = record_file_create(folder, "task-1");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->path(), folder / "task-1.jsonl");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "code"), 0700u);
  EXPECT_EQ(mode_of(file->path()), 0600u);

  // A second task of the same id does not start.
  auto again = record_file_create(folder, "task-1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_errno(), EEXIST);
}

TEST(RecordFile, OpenedAgainAfterACutLineItsNextLineReads) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "t.jsonl";
  for (const std::string before : {"{\"record\":\"task\"}\n{\"record\":\"mess", "{\"record\":\"task\"}\n", ""}) {
    SCOPED_TRACE(before);
    testing::write_file(path, before);
    {
      auto file = record_file_open_append(path);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(record_line_append(*file, "message", {{"text", "after"}}).has_value());
    }
    auto back = read_file_lines(path);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), before.empty() ? 1u : 2u);
    EXPECT_EQ(back->back()["text"], "after");
    EXPECT_EQ(record_lines_of(path).size(), before.empty() ? 1u : before.ends_with("\n") ? 2u : 3u);
  }
}

TEST(RecordFile, RefusesTaskIdsThatAreNotOneFileName) {
  testing::TempDir dir;
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(record_file_create(dir.path(), id).has_value()) << id;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RecordFile, DoesNotFollowALinkInTheWayOfItsFile) {
  testing::TempDir dir;
  const fs::path target = dir.write("elsewhere.txt", "keep\n");
  fs::create_symlink(target, dir.path() / "t.jsonl");
  EXPECT_FALSE(record_file_create(dir.path(), "t").has_value());
  EXPECT_EQ(testing::read_file(target), "keep\n");
}

TEST(RecordLine, KeysStandInByteOrderWhateverTheWriterGave) {
  json::Json fields = json::Json::object();
  fields["steps"] = 1;
  fields["outcome"] = "done";
  fields["spent"] = 0;
  fields["changed"] = json::Json::array();
  fields["nested"] = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(json::dump_compact(record_line_object("task_done", fields, 42)),
            R"({"at_ms":42,"changed":[],"nested":{"a":2,"z":1},"outcome":"done","record":"task_done","spent":0,"steps":1})");

  // Fields that are not an object add nothing; a "record" field wins over the kind.
  for (const json::Json& odd : {json::Json(nullptr), json::Json("text"), json::Json::array({1})}) {
    EXPECT_EQ(json::dump_compact(record_line_object("k", odd, 1)), R"({"at_ms":1,"record":"k"})");
  }
  EXPECT_EQ(json::dump_compact(record_line_object("k", {{"record", "other"}}, 1)),
            R"({"at_ms":1,"record":"other"})");
}

TEST(RecordLine, AppendsOneWholeLineEachWithTheClockTime) {
  testing::TempDir dir;
  auto file = record_file_create(dir.path(), "t");
  ASSERT_TRUE(file.has_value());
  const auto before = turn_now_ms();
  ASSERT_TRUE(record_line_append(*file, "message", {{"text", "hi\nthere"}}).has_value());
  ASSERT_TRUE(task_record_append_flush(*file, "tool_call", {{"id", "c1"}}).has_value());
  record_write(&*file, "mode", {{"mode", "go"}});
  record_write(nullptr, "mode", {{"mode", "ask"}});  // no record file: nothing

  const auto lines = record_lines_of(file->path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(testing::read_file(file->path()).ends_with("\n"));
  auto records = read_file_lines(file->path());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0]["text"], "hi\nthere");
  EXPECT_EQ((*records)[1]["record"], "tool_call");
  EXPECT_EQ((*records)[2]["mode"], "go");
  EXPECT_GE((*records)[0]["at_ms"].get<std::uint64_t>(), before);
  EXPECT_LE((*records)[2]["at_ms"].get<std::uint64_t>(), turn_now_ms());
}

TEST(RecordLine, SealedLinesHoldNoPlainTextAndReadBackOnlyWithTheKey) {
  testing::TempDir dir;
  const auto sealing = reversing_sealing();
  auto file = record_file_create(dir.path(), "t", sealing);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(record_line_append(*file, "message", {{"text", "secret"}}).has_value());
  const auto lines = record_lines_of(file->path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("~"));
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);

  auto with_key = read_file_lines(file->path(), sealing.get());
  ASSERT_TRUE(with_key.has_value());
  ASSERT_EQ(with_key->size(), 1u);
  EXPECT_EQ((*with_key)[0]["text"], "secret");
  auto without = read_file_lines(file->path());
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->empty());
}

TEST(RecordRead, SkipsWhatDoesNotReadAndKeepsTheRest) {
  const auto sealing = reversing_sealing();
  const std::string text =
      "{\"record\":\"a\"}\r\n"
      "\n"
      "{broken\n"
      "~not sealed by us\n"
      "~" + std::string("}\"b\":\"drocer\"{") + "\n"
      "\r\n"
      "{\"record\":\"c\"}";  // a last line without its end
  const auto records = read_record_text(text, sealing.get());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["record"], "a");
  EXPECT_EQ(records[1]["record"], "b");
  EXPECT_EQ(records[2]["record"], "c");
}

// A "\r" goes only with the "\n" after it: a sealed last line that ends in one
// is not the line the sealing wrote, and doesn't open.
TEST(RecordRead, OnlyACarriageReturnBeforeALineFeedEndsASealedLine) {
  const auto sealing = reversing_sealing();
  const std::string sealed = "~" + std::string("}\"b\":\"drocer\"{");
  const struct {
    std::string text;
    std::size_t records;
  } cases[] = {
      {sealed + "\r\n", 1},
      {sealed + "\n", 1},
      {sealed, 1},
      {sealed + "\r", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record_text(c.text, sealing.get()).size(), c.records) << c.text;
}

TEST(RecordRead, BringsOldWordsUpToDate) {
  struct Case {
    const char* old_line;
    const char* now;
  };
  const std::vector<Case> cases = {
      {R"({"record":"sprout","sprout":3,"job":"j"})", R"({"helper":3,"job":"j","record":"helper"})"},
      {R"({"record":"sprout_done","sprout":1})", R"({"helper":1,"record":"helper_done"})"},
      {R"({"record":"sprout_step","hold":5})", R"({"record":"helper_step","reserved_micro_credits":5})"},
      {R"({"record":"task","budget_micro_seeds":9})", R"({"budget_micro_credits":9,"record":"task"})"},
      {R"({"record":"step","hold_micro_seeds":1,"hold":2})", R"({"record":"step","reserved_micro_credits":2})"},
      {R"({"record":"step","reserved_micro_credits":7})", R"({"record":"step","reserved_micro_credits":7})"},
      {R"({"record":"reply","cost":{"micro_seeds":4,"tier":"x","micro_credits":1}})",
       R"({"cost":{"micro_credits":4,"place":"x"},"record":"reply"})"},
      {R"({"record":"task","hold":1})", R"({"hold":1,"record":"task"})"},
      {R"({"cost":{"tier":"y"}})", R"({"cost":{"place":"y"}})"},
  };
  for (const auto& c : cases) {
    const auto records = read_record_text(c.old_line);
    ASSERT_EQ(records.size(), 1u) << c.old_line;
    EXPECT_EQ(json::dump_compact(records[0]), c.now) << c.old_line;
  }
}

TEST(RecordRead, AFileThatCannotBeReadIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file_lines(dir.path() / "missing.jsonl").has_value());
  const fs::path fifo = dir.path() / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file_lines(fifo);  // refused at once, never waited on
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos);
}

TEST(ContextPartRecord, WritesStepAndIdOnlyWhenSet) {
  const ContextPart bare{"system", "the system prompt", 300, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump_compact(to_json_value(bare)), R"({"kind":"system","label":"the system prompt","tokens":300})");
  const ContextPart full{"result", "read a", 10, 2u, std::string("c1")};
  EXPECT_EQ(json::dump_compact(to_json_value(full)),
            R"({"id":"c1","kind":"result","label":"read a","step":2,"tokens":10})");
  for (const auto& part : {bare, full}) {
    auto back = context_part_from_json(to_json_value(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
  auto odd = context_part_from_json(json::Json{{"kind", "k"}, {"label", "l"}, {"tokens", 1}, {"step", "x"}});
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->step.has_value());
  EXPECT_FALSE(context_part_from_json(json::Json{{"kind", "k"}, {"label", "l"}}).has_value());
  // The positional form holds exactly the five values.
  auto listed = context_part_from_json(json::Json::parse(R"(["result", "read a", 10, 2, "c1"])"));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(*listed, full);
  auto nulls = context_part_from_json(json::Json::parse(R"(["system", "the system prompt", 300, null, null])"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, bare);
  for (std::string_view wrong : {R"(["k", "l", 1])", R"(["k", "l", 1, null, null, 0])"}) {
    auto refused = context_part_from_json(json::Json::parse(wrong));
    ASSERT_FALSE(refused.has_value()) << wrong;
    EXPECT_NE(refused.error().text().find("expected struct ContextPart with 5 elements"), std::string::npos);
  }
}

// The context record is written as text; it must be the very bytes the JSON
// objects would give, whatever the parts' words hold.
TEST(ContextPartRecord, TheTextLineIsTheJsonLineByteForByte) {
  const std::vector<ContextPart> parts = {
      {"system", "the system prompt", 300, std::nullopt, std::nullopt},
      {"result", "read a", 10, 2u, std::string("c1")},
      {"yours", "say \"hi\" \\ back\tnow", 0, 4294967295u, std::nullopt},
      {"answer", "caf\xC3\xA9 \xE2\x80\xB9SECRET_1\xE2\x80\xBA", 18446744073709551615ull, 7u, std::string("ab\x01\x7F")},
      {"rozadu", "broken \xC3( \xFF and \x1B[31m", 5, std::nullopt, std::string("")},
      {"", "", 0, 0u, std::string("\xE2\x80")},
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, parts.size()}) {
    const std::vector<ContextPart> some(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    json::Json listed = json::Json::array();
    for (const ContextPart& part : some) listed.push_back(to_json_value(part));
    const json::Json fields = {{"step", 12}, {"room", 128000}, {"total", 4567}, {"parts", listed}};
    EXPECT_EQ(context_record_text(1700000000123, 12, 128000, 4567, some),
              json::dump_compact(record_line_object("context", fields, 1700000000123)))
        << n << " parts";
    // The step's parts as built give the same line.
    std::vector<PromptPart> built;
    for (const ContextPart& part : some) {
      PromptPart p;
      p.kind = part.kind;
      p.label = part.label;
      p.tokens = part.tokens;
      p.step = part.step;
      p.id = part.id;
      p.text = PartText("not listed");
      built.push_back(std::move(p));
    }
    EXPECT_EQ(context_record_text(1700000000123, 12, 128000, 4567, built),
              context_record_text(1700000000123, 12, 128000, 4567, some));
    // Bytes kept with each part, made at the first listing and taken at the
    // next, give it too, also once a result's kind has become "cleared" or its
    // tokens have moved (and moved back).
    std::vector<PartRecordBytes> kept(some.size());
    const std::pair<bool, std::uint64_t> listings[] = {{false, 0}, {false, 0}, {true, 0},
                                                        {false, 0}, {false, 9}, {false, 0}};
    for (const auto& [cleared, more] : listings) {
      std::vector<ContextPart> expected = some;
      ContextRecordText text(1700000000123, some.size());
      for (std::size_t i = 0; i < some.size(); ++i) {
        if (cleared) expected[i].kind = "cleared";
        expected[i].tokens += more;
        text.add_kept(expected[i].kind, some[i].label, some[i].id, some[i].step, expected[i].tokens, kept[i]);
      }
      EXPECT_EQ(std::move(text).finish(12, 128000, 4567),
                context_record_text(1700000000123, 12, 128000, 4567, expected))
          << n << " parts, cleared " << cleared << ", tokens +" << more;
    }
  }
}

TEST(ContextPartRecord, ATextLineIsAppendedWholeAndSealed) {
  testing::TempDir dir;
  const auto sealing = reversing_sealing();
  auto file = record_file_create(dir.path(), "t", sealing);
  ASSERT_TRUE(file.has_value());
  const std::vector<ContextPart> parts = {{"yours", "secret words", 3, std::nullopt, std::nullopt}};
  const std::string line = context_record_text(5, 1, 2, 3, parts);
  const std::string_view whole = line;
  ASSERT_TRUE(record_text_append(*file, std::span(&whole, 1)).has_value());
  const auto lines = record_lines_of(file->path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  auto back = read_file_lines(file->path(), sealing.get());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0]["record"], "context");
  EXPECT_EQ((*back)[0]["parts"][0]["label"], "secret words");
}

TEST(ContextPartRecord, ALineInPiecesIsWrittenAsTheirText) {
  // Plain, through a sealing that takes one text, and through one that takes the pieces.
  auto by_pieces = std::make_shared<LineSealing>(*reversing_sealing());
  by_pieces->seal_pieces = [](std::span<const std::string_view> pieces) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    return "~" + std::string(joined.rbegin(), joined.rend());
  };
  const std::string big(300'000, 'p');  // more than one write may take
  const std::pair<const char*, std::shared_ptr<const LineSealing>> sealings[] = {
      {"plain", nullptr}, {"joined, then sealed", reversing_sealing()}, {"sealed in pieces", by_pieces}};
  for (const auto& [how, sealing] : sealings) {
    SCOPED_TRACE(how);
    testing::TempDir dir;
    auto file = record_file_create(dir.path(), "t", sealing);
    ASSERT_TRUE(file.has_value());
    const std::string_view pieces[] = {"{\"a\":\"", "", big, "\",\"record\":\"x\"}"};
    ASSERT_TRUE(record_text_append(*file, pieces).has_value());
    const std::string_view one[] = {"{\"record\":\"y\"}"};
    ASSERT_TRUE(record_text_append(*file, one).has_value());
    auto back = read_file_lines(file->path(), sealing.get());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0]["a"], big);
    EXPECT_EQ((*back)[1]["record"], "y");
  }
}

}  // namespace
}  // namespace tovrin::agent
