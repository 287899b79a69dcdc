// A question's conversation: fitting it to the model, the scrub notice, the
// thinking word, kept conversations read back and the one --continue N means.
#include "cli/app/ask/conversation.hpp"

#include <gtest/gtest.h>

#include "cli/app/ask/turn.hpp"
#include "testing/run.hpp"

namespace tovrin::app::ask {
namespace {

using json::Json;

Json message(const char* role, std::string content) { return Json{{"role", role}, {"content", std::move(content)}}; }

std::vector<std::string> contents(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) out.push_back(m["content"].get<std::string>());
  return out;
}

// Each of these short texts counts (2 + 2) / 3 + 4 = 5 estimated tokens.
TEST(ConversationFit, KeepsTheNewestPartAndNamesTheQuestionsLeftOut) {
  const std::vector<Json> five = {message("user", "q1"), message("assistant", "a1"), message("user", "q2"),
                                  message("assistant", "a2"), message("user", "q3")};
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::uint64_t budget;
    std::vector<std::string> kept;
    std::optional<std::string> note;
  };
  const std::string lead = "Earlier in this chat, left out here to fit, ";
  const std::vector<Case> cases = {
      {"nothing", {}, 100, {}, std::nullopt},
      {"all of it fits", five, 25, {"q1", "a1", "q2", "a2", "q3"}, std::nullopt},
      {"a cut inside an exchange starts after its answer", five, 10, {"q3"},
       lead + "4 messages. The questions then were: q1 | q2"},
      {"a cut before a question keeps it", five, 15, {"q2", "a2", "q3"}, lead + "2 messages. The questions then were: q1"},
      {"one question over the budget goes alone",
       {message("user", std::string(300, 'x'))}, 10, {std::string(300, 'x')}, std::nullopt},
      {"left out without a question", {message("assistant", "a0"), message("user", "q1")}, 5, {"q1"},
       lead + "1 messages. The questions then were: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitResult fit = conversation_fit(c.messages, c.budget);
    EXPECT_EQ(contents(fit.kept), c.kept);
    EXPECT_EQ(fit.note, c.note);
  }
}

TEST(ConversationFit, TheNoteIsCutAtThreeThousandBytes) {
  std::vector<Json> messages;
  for (int i = 0; i < 60; ++i) {
    messages.push_back(message("user", std::string(80, static_cast<char>('a' + i % 26))));
    messages.push_back(message("assistant", "ok"));
  }
  messages.push_back(message("user", "last"));
  FitResult fit = conversation_fit(messages, 10);
  ASSERT_TRUE(fit.note);
  EXPECT_EQ(fit.note->size(), 3000 + std::string("…").size());
  EXPECT_TRUE(fit.note->ends_with("…"));
  EXPECT_EQ(contents(fit.kept), std::vector<std::string>{"last"});
}

TEST(ConversationFit, QuestionLinesAreJoinedAndCutByCharacters) {
  EXPECT_EQ(fit_question_line("  a \t\n b\n"), "a b");
  const std::string eighty(80, 'x');
  EXPECT_EQ(fit_question_line(eighty), eighty);
  EXPECT_EQ(fit_question_line(eighty + "y"), eighty + "…");
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "é";
  EXPECT_EQ(fit_question_line(accents), accents.substr(0, 160) + "…") << "80 characters, not 80 bytes";
}

TEST(ScrubNotice, NamesWhatOneQuestionNewlyHid) {
  using Tallies = std::map<std::string, std::size_t>;
  struct Case {
    Tallies before, after;
    std::optional<std::string> notice;
  };
  const std::string tail_one = " taken out before sending; it comes back in the answer";
  const std::string tail_many = " taken out before sending; they come back in the answer";
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt},
      {{{"EMAIL", 1}}, {{"EMAIL", 1}}, std::nullopt},
      {{}, {{"SECRET", 1}}, "1 secret" + tail_one},
      {{}, {{"EMAIL", 1}, {"HOME", 1}}, "1 email address and your home folder's path" + tail_many},
      {{{"PAN", 1}}, {{"GIT_NAME", 1}, {"PAN", 3}, {"SECRET", 1}}, "your git name, 2 PANs and 1 secret" + tail_many},
      {{}, {{"IBAN", 2}}, "2 private details" + tail_many},
      {{}, {{"HOME", 2}}, "your home folder's path" + tail_many},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_notice_text(c.before, c.after), c.notice);
}

TEST(ReasoningEffort, OnlyTheQwenFamilyThinksNotAtAll) {
  struct Case {
    ThinkLevel level;
    const char* model;
    std::optional<std::string_view> family;
    const char* effort;
  };
  const std::vector<Case> cases = {
      {ThinkLevel::Low, "qwen3-8b", std::nullopt, "none"},
      {ThinkLevel::Low, "Org/QWEN3-Coder", std::nullopt, "none"},
      {ThinkLevel::Low, "gpt-oss-20b", std::nullopt, "low"},
      {ThinkLevel::Low, "gpt-oss-qwen-mix", std::nullopt, "low"},
      {ThinkLevel::Low, "coder-7b", "Qwen2", "none"},
      {ThinkLevel::Low, "coder-7b", "llama", "low"},
      {ThinkLevel::Medium, "qwen3-8b", std::nullopt, "medium"},
      {ThinkLevel::High, "llama", std::nullopt, "high"},
  };
  for (const Case& c : cases) EXPECT_EQ(reasoning_effort(c.level, c.model, c.family), c.effort) << c.model;
}

struct KeptFile : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path write(const std::vector<Json>& records) {
    std::string text;
    for (const Json& r : records) text += r.dump() + "\n";
    return dir.write("history/1-kept.jsonl", text);
  }
  static Json question(std::string text) { return Json{{"record", "question"}, {"text", std::move(text)}}; }
  static Json answer(std::string text) { return Json{{"record", "answer"}, {"text", std::move(text)}}; }
};

TEST_F(KeptFile, OnlyAnsweredQuestionsComeBack) {
  Json broken = answer("half of it");
  broken["failure"] = "the answer's stream broke off: the connection closed";
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::vector<std::pair<std::string, std::string>> exchanges;  // empty: fails
  };
  const Json opening{{"record", "conversation"}, {"tier", "forest"}, {"model", "m"}, {"grove", nullptr}};
  const std::vector<Case> cases = {
      {"an unanswered question is passed over", {opening, question("A"), question("B"), answer("X")}, {{"B", "X"}}},
      {"an empty answer is passed over", {question("A"), answer(""), question("B"), answer("Y")}, {{"B", "Y"}}},
      {"two exchanges", {question("A"), answer("X"), question("B"), answer("Y")}, {{"A", "X"}, {"B", "Y"}}},
      {"what came before a break goes on", {question("A"), broken, question("B"), answer("Y")},
       {{"A", "half of it"}, {"B", "Y"}}},
      {"only empty answers", {question("A"), answer("")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_kept_conversation(write(c.records), false, std::nullopt, std::nullopt);
    if (c.exchanges.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), "that conversation has no answers to go on from");
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(conversation_exchanges(*loaded), c.exchanges);
  }
}

TEST_F(KeptFile, GoingOnScrubsAgainAndAppendsToTheSameFile) {
  const auto path = write({question("mail me at ann@example.org"), answer("done, ann@example.org")});
  auto loaded = load_kept_conversation(path, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->messages[0]["content"], "mail me at ‹EMAIL_1›");
  EXPECT_EQ(loaded->messages[1]["content"], "done, ‹EMAIL_1›");
  // The person reads the earlier exchange as it was written, not as it is sent.
  const std::vector<std::pair<std::string, std::string>> shown = {{"mail me at ann@example.org", "done, ann@example.org"}};
  EXPECT_EQ(conversation_exchanges(*loaded), shown);
  EXPECT_EQ(loaded->id.size(), 32u);
  conversation_record_append(*loaded, ConversationPlace{std::nullopt, "m"}, "question", Json{{"text", "again"}});
  const std::string text = testing::read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("\"again\""), std::string::npos);
  EXPECT_EQ(text.find("\"conversation\""), std::string::npos) << "no second opening record";
}

TEST_F(KeptFile, GoingOnFromALastLineWithoutItsEndKeepsEveryRecordReadable) {
  const std::string opened = question("A").dump() + "\n" + answer("X").dump();
  // Whole but unended, and cut short inside the line as a killed writer leaves it.
  for (const std::string& kept : {opened, opened + "\n" + question("lost").dump().substr(0, 9)}) {
    SCOPED_TRACE(kept);
    const auto path = dir.write("history/1-kept.jsonl", kept);
    auto loaded = load_kept_conversation(path, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().text();
    conversation_record_append(*loaded, ConversationPlace{std::nullopt, "m"}, "question", Json{{"text", "B"}});
    conversation_record_append(*loaded, ConversationPlace{std::nullopt, "m"}, "answer", Json{{"text", "Y"}});
    auto again = load_kept_conversation(path, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(again) << again.error().text();
    const std::vector<std::pair<std::string, std::string>> both = {{"A", "X"}, {"B", "Y"}};
    EXPECT_EQ(conversation_exchanges(*again), both);
  }
}

TEST(ResumePick, FollowsTheHistorysNumbering) {
  const KeptRecord task{"code/sessions/t.jsonl", 30, true};
  const KeptRecord newer{"history/b.jsonl", 20, false};
  const KeptRecord older{"history/a.jsonl", 10, false};
  const std::string nothing = "no conversation to go on with: tovrin history lists what's kept";
  struct Case {
    std::vector<KeptRecord> records;
    std::uint64_t n;
    std::string picked_or_error;
  };
  const std::vector<Case> cases = {
      {{}, 0, nothing},
      {{task}, 0, nothing},
      {{task, newer, older}, 0, "history/b.jsonl"},
      {{task, newer, older}, 3, "history/a.jsonl"},
      {{task, newer, older}, 1, "1 in tovrin history is a tovrin code task: tovrin code --resume picks those up"},
      {{newer, older}, 3, nothing},
  };
  for (const Case& c : cases) {
    auto picked = kept_record_pick(c.records, c.n);
    EXPECT_EQ(picked ? picked->string() : picked.error().text(), c.picked_or_error) << c.n;
  }
}

TEST(HistoryRecords, NewestFirstWithTasksAmongThemAndOnlyConversationsWithAQuestion) {
  testing::TempDir dir;
  const auto conversation = [](int at, bool asked) {
    std::string text = "{\"record\":\"conversation\",\"at_ms\":" + std::to_string(at) + ",\"grove\":null,\"model\":\"m\"}\n";
    if (asked) text += "{\"record\":\"question\",\"at_ms\":" + std::to_string(at) + ",\"text\":\"q\"}\n";
    return text;
  };
  dir.write("history/100-aaaaaaaa.jsonl", conversation(100, true));
  dir.write("history/300-bbbbbbbb.jsonl", conversation(300, true));
  dir.write("history/400-dddddddd.jsonl", conversation(400, false));  // no question: no number
  dir.write("history/notes.txt", "");
  dir.write("code/sessions/200-cccccccc.jsonl", "{\"record\":\"task\",\"at_ms\":200,\"folder\":\"/p\"}\n");
  const auto records = history_records_read(dir.path());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path.filename(), "300-bbbbbbbb.jsonl");
  EXPECT_TRUE(records[1].is_task);
  EXPECT_EQ(records[2].path.filename(), "100-aaaaaaaa.jsonl");
}

TEST(ResumePick, ReadsTheHomesHistoryItself) {
  testing::TempDir dir;
  const std::string nothing = "no conversation to go on with: tovrin history lists what's kept";
  auto empty = resume_conversation_pick(dir.path(), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), nothing);
  // Newest a code task, then a conversation.
  dir.write("history/100-aaaaaaaa.jsonl",
            "{\"record\":\"conversation\",\"at_ms\":100,\"grove\":null,\"model\":\"m\"}\n"
            "{\"record\":\"question\",\"at_ms\":100,\"text\":\"q\"}\n");
  dir.write("code/sessions/200-cccccccc.jsonl", "{\"record\":\"task\",\"at_ms\":200,\"folder\":\"/p\"}\n");
  auto latest = resume_conversation_pick(dir.path(), 0);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->filename(), "100-aaaaaaaa.jsonl");
  auto task = resume_conversation_pick(dir.path(), 1);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().text(), "1 in tovrin history is a tovrin code task: tovrin code --resume picks those up");
  auto past = resume_conversation_pick(dir.path(), 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), nothing);
}

}  // namespace
}  // namespace tovrin::app::ask
