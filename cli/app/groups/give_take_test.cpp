// Give-and-take: the record and its file, counting a friend's answer, serving
// an exchange, and the words and factor that decide who goes sooner.
#include "cli/app/groups/give_take.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "network/rings-core/records.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;
using test_support::seeded_key;

constexpr std::uint32_t kToday = 20'000;
constexpr std::uint64_t kTodayMs = std::uint64_t{kToday} * 86'400'000 + 5'000;

std::optional<std::string> gt_file(const fs::path& home) {
  auto text = files::read_state_file(home / "give-and-take.json");
  return text ? *text : std::nullopt;
}

TEST(GiveTakeRecord, DayNumbersAndTheWindow) {
  EXPECT_EQ(give_take_day(0), 0u);
  EXPECT_EQ(give_take_day(86'399'999), 0u);
  EXPECT_EQ(give_take_day(86'400'000), 1u);
  EXPECT_EQ(give_take_day(371'085'174'374'400'000ULL), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(give_take_day(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(give_take_in_window(kToday - 179, kToday));
  EXPECT_FALSE(give_take_in_window(kToday - 180, kToday));
  EXPECT_TRUE(give_take_in_window(kToday + 3, kToday));
}

TEST(GiveTakeRecord, ReadingTakesOnlyAWholeRecord) {
  TempDir dir;
  const GiveTakeStore store = GiveTakeStore::in_folder(dir.path());
  EXPECT_EQ(give_take_load(store), GiveAndTake{});  // no file
  for (const char* text : {"{}", R"({"computers":{"a":{"ana":{"1":{"for_them":1,)", R"({"computers":{}} x)",
                           R"({"computers":{"a":{"ana":{"1":{"for_them":1,"for_you":2,"for_you":3}}}}})"}) {
    ASSERT_TRUE(files::write_private_file(dir.path() / "give-and-take.json", text));
    EXPECT_EQ(give_take_load(store), GiveAndTake{}) << text;
  }
  ASSERT_TRUE(files::write_private_file(dir.path() / "give-and-take.json",
                                        R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2,"new":0}}}},"x":1})"));
  EXPECT_EQ(give_take_load(store).computers.at("a").at("ana").at(7), (DayCounts{1, 2}));
}

// The file is read and written by the record's own quick reader and writer;
// they must agree with the general group-message reader and writer on every text.
TEST(GiveTakeRecord, TheQuickReaderAndWriterAgreeWithTheGeneralOnes) {
  const std::string a(64, 'a');
  const std::vector<std::string> texts = {
      R"({"computers":{}})",
      R"({"computers":{"a":{}}})",
      R"({"computers":{"a":{"ana":{}}}})",
      R"({"computers":{"a":{"ana":{"0":{"for_them":0,"for_you":0}}}}})",
      R"({"computers":{")" + a + R"(":{"ana":{"7":{"for_them":1,"for_you":2},"8":{"for_them":3,"for_you":4}},"bo":{"4294967295":{"for_them":18446744073709551615,"for_you":5}}},"b":{"x y":{"1":{"for_them":1,"for_you":1}}}}})",
      // What the quick reader leaves to the general one, which reads some and refuses others.
      R"( {"computers":{}})",
      R"({"computers": {"a":{"ana":{"7":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a\u0062":{"ana":{"7":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a":{"an\"a":{"7":{"for_them":1,"for_you":2}}}}})",
      "{\"computers\":{\"a\":{\"\xc3\xa5sa\":{\"7\":{\"for_them\":1,\"for_you\":2}}}}}",
      R"({"computers":{"a":{"ana":{"7":{"for_you":2,"for_them":1}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2,"new":0}}}},"x":1})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2},"7":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{}},"a":{"ana":{}}}})",
      R"({"computers":{"a":{"ana":{},"ana":{}}}})",
      R"({"computers":{"a":{"ana":{"07":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"-1":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"4294967296":{"for_them":1,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":01,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":-1,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1.0,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":18446744073709551616,"for_you":2}}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2}}}}} )",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2}}}}}x)",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2},}}}})",
      R"({"computers":{"a":{"ana":{"7":{"for_them":1,"for_you":2}}}})",
      R"({"computers":{"a":{"ana":[]}}})",
      R"({"computers":[]})",
      R"({})",
      "",
  };
  for (const auto& text : texts) {
    auto general = rings::group_message_read<GiveAndTake>(text);
    auto quick = give_take_read(text);
    ASSERT_EQ(quick.has_value(), general.has_value()) << text;
    if (!quick) continue;
    EXPECT_EQ(*quick, *general) << text;
    EXPECT_EQ(give_take_text(*quick), rings::group_message_text(*general)) << text;
  }
  // Names the file's form must escape are written as the general writer does.
  GiveAndTake odd;
  odd.computers["a\"b\\c"]["\x01\n\t ana"][3] = {1, 2};
  odd.computers["\xc3\xa5"]["\x7f"][4] = {0, 9};
  EXPECT_EQ(give_take_text(odd), rings::group_message_text(odd));
  EXPECT_EQ(give_take_read(give_take_text(odd)), odd);
}

TEST(GiveTakeRecord, AddingSaturatesPrunesAndWritesAPrivateFile) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const GiveTakeStore store = GiveTakeStore::in_folder(home);
  // Nothing to add: not even a file.
  give_take_add(store, "", "ana", kToday, 5, 5);
  give_take_add(store, "c1", "", kToday, 5, 5);
  give_take_add(store, "c1", "ana", kToday, 0, 0);
  EXPECT_FALSE(fs::exists(home / "give-and-take.json"));

  give_take_add(store, "c1", "old", kToday - 200, 1, 1);
  give_take_add(store, "c1", "ana", kToday - 180, 1, 1);
  give_take_add(store, "c1", "ana", kToday - 179, 2, 3);
  give_take_add(store, "c1", "ana", kToday - 179, 2, 3);
  give_take_add(store, "c2", "bo", kToday, std::numeric_limits<std::uint64_t>::max(), 1);
  give_take_add(store, "c2", "bo", kToday, 7, 1);
  EXPECT_EQ(*gt_file(home),
            R"({"computers":{"c1":{"ana":{"19821":{"for_them":4,"for_you":6}}},"c2":{"bo":{"20000":{"for_them":18446744073709551615,"for_you":2}}}}})");
  EXPECT_EQ(test_support::mode_of(home / "give-and-take.json") & 0777, 0600u);
  EXPECT_EQ(test_support::mode_of(home) & 0777, 0700u);
}

TEST(GiveTakeRecord, AnUnreadableFileIsLeftAsItIs) {
  TempDir dir;
  const GiveTakeStore store = GiveTakeStore::in_folder(dir.path());
  const std::string damaged = R"({"computers":{"c1":{"ana":{"19990":{"for_them":40)";
  ASSERT_TRUE(files::write_private_file(dir.path() / "give-and-take.json", damaged));
  give_take_add(store, "c1", "ana", kToday, 1, 1);
  GiveAndTake other;
  other.computers["c2"]["ana"][kToday] = {3, 3};
  const GiveAndTake merged = give_take_merge_locked(store, other, kToday);
  EXPECT_EQ(merged.computers.at("c2").at("ana").at(kToday), (DayCounts{3, 3}));
  EXPECT_EQ(*gt_file(dir.path()), damaged);
}

TEST(GiveTakeRecord, MergingTakesTheLargerAmountWithinTheWindow) {
  GiveAndTake local, other;
  local.computers["c"]["ana"][kToday] = {7, 3};
  other.computers["c"]["ana"][kToday] = {5, 9};
  other.computers["c"]["ana"][kToday - 180] = {1, 1};
  other.computers["c"]["ana"][kToday - 179] = {1, 2};
  other.computers["c"]["ana"][kToday + 2] = {4, 4};
  other.computers["d"]["old"][kToday - 400] = {1, 1};
  give_take_merge(local, other, kToday);
  const GiveTakeDays expected{{kToday - 179, {1, 2}}, {kToday, {7, 9}}, {kToday + 2, {4, 4}}};
  EXPECT_EQ(local.computers.at("c").at("ana"), expected);
  EXPECT_FALSE(local.computers.contains("d"));
  // Merging again, or in the other order, changes nothing.
  GiveAndTake again = local;
  give_take_merge(again, other, kToday);
  EXPECT_EQ(again, local);
  GiveAndTake reversed = other;
  GiveAndTake first;
  first.computers["c"]["ana"][kToday] = {7, 3};
  give_take_merge(reversed, first, kToday);
  EXPECT_EQ(reversed, local);
}

TEST(GiveTakeRecord, AStoreInMemoryKeepsItsValue) {
  const GiveTakeStore store = GiveTakeStore::in_memory();
  give_take_add(store, "c", "ana", kToday, 1, 2);
  give_take_add(store, "c", "ana", kToday, 1, 2);
  EXPECT_EQ(give_take_load_locked(store).computers.at("c").at("ana").at(kToday), (DayCounts{2, 4}));
}

// ---- counting ----

constexpr char kGtModelSha[] = "aa00000000000000000000000000000000000000000000000000000000000001";

proto::ModelList gt_list() {
  proto::ModelList list;
  proto::ListedFile f;
  f.model = "m";
  f.sha256 = kGtModelSha;
  f.rates = proto::Rates{1000, 50, 0.1};
  list.files.push_back(f);
  return list;
}

std::string gt_receipt(std::uint8_t signer, std::uint64_t read, std::uint64_t written) {
  rings::Receipt r;
  auto sha = hex_decode(std::string_view(kGtModelSha));
  std::copy(sha->begin(), sha->end(), r.model_sha256.begin());
  r.prompt_tokens = read;
  r.generated_tokens = written;
  return rings::receipt_text(rings::sign_receipt(r, seeded_key(signer)));
}

struct GtCounting {
  proto::ModelList list = gt_list();
  GiveTakeStore store = GiveTakeStore::in_memory();
  GiveTakeContext context{store, [] { return kTodayMs; }, &list};
  GiveTakeNote note(const json::Json& request, const std::optional<std::string>& receipt, std::uint8_t answerer = 9) {
    return give_take_note_new(context, "ana", seeded_id(answerer), request, receipt, "me");
  }
};

TEST(GiveTakeCount, ThePromptEstimateLeavesOutInlinePictures) {
  const std::string picture = "data:image/png;base64," + std::string(10'000 - 22, 'A');
  json::Json request = {{"messages", json::Json::array({{{"role", "user"}, {"content", picture}}})}};
  const std::string dumped = json::dump_compact(request["messages"]);
  const auto [text, pictures] = request_prompt_estimate(request);
  EXPECT_EQ(text, (dumped.size() - 10'000 + 2) / 3);
  (void)pictures;
  // Not a list: nothing; tools count beside the messages.
  EXPECT_EQ(request_prompt_estimate(json::Json{{"messages", "x"}}).first, 1u);  // "[]" is 2 bytes
  EXPECT_EQ(request_prompt_estimate(json::Json{{"messages", "x"}, {"tools", json::Json::array({1})}}).first, 2u);
  EXPECT_EQ(request_prompt_estimate(json::Json{{"messages", "x"}, {"tools", nullptr}}).first, 1u);
}

TEST(GiveTakeCount, TheAnswerLimitFallsBackTo8192) {
  GtCounting c;
  const std::pair<json::Json, std::uint64_t> cases[] = {
      {json::Json::object(), 8192},
      {{{"max_tokens", 2.5}}, 8192},
      {{{"max_tokens", -1}}, 8192},
      {{{"max_tokens", 300}}, 300},
      {{{"max_completion_tokens", 100}, {"max_tokens", 300}}, 100},
      {{{"max_completion_tokens", "x"}, {"max_tokens", 300}}, 300},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(c.note(request, std::nullopt).max_completion, expected) << request;
}

TEST(GiveTakeCount, TheCachedShareComesFromTheLastJobToThatComputerAndModel) {
  GtCounting c;
  json::Json first = {{"model", "share-test"},
                      {"messages", json::Json::array({{{"role", "user"}, {"content", "hello there"}}})}};
  EXPECT_EQ(c.note(first, std::nullopt, 31).cached_share, 0.0);
  json::Json second = first;
  second["messages"].push_back({{"role", "assistant"}, {"content", "hi"}});
  const double a = static_cast<double>(json::dump_compact(first["messages"][0]).size());
  const double b = static_cast<double>(json::dump_compact(second["messages"][1]).size());
  EXPECT_DOUBLE_EQ(c.note(second, std::nullopt, 31).cached_share, a / (a + b));
  // Another computer, or another model, starts again.
  EXPECT_EQ(c.note(second, std::nullopt, 32).cached_share, 0.0);
}

TEST(GiveTakeCount, AReceiptLineReplacesTheUsageAndTheTimeIsRecorded) {
  GtCounting c;
  json::Json request = {{"model", "count-test"}, {"messages", json::Json::array({{{"content", std::string(9000, 'x')}}})}};
  GiveTakeNote note = c.note(request, std::nullopt);
  give_take_note_feed(note, "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tokens\":1000,\"comp");
  give_take_note_feed(note, "letion_tokens\":200,\"prompt_tokens_details\":{\"cached_tokens\":0}}}\n");
  EXPECT_EQ(note.prompt_tokens, 1000u);
  EXPECT_EQ(note.completion_tokens, 200u);
  give_take_note_feed(note, ": tovrin-receipt not-base64!\n");
  EXPECT_EQ(note.prompt_tokens, 1000u);
  // Signed by a key other than the answering computer's: not believed.
  give_take_note_feed(note, ": tovrin-receipt " + gt_receipt(3, 1, 1) + "\n");
  EXPECT_EQ(note.prompt_tokens, 1000u);
  EXPECT_FALSE(note.model_sha256);
  give_take_note_feed(note, ": tovrin-receipt " + gt_receipt(9, 900, 180) + "\n");
  EXPECT_EQ(note.prompt_tokens, 900u);
  EXPECT_EQ(note.completion_tokens, 180u);
  // 900 read, none cached, 180 written: 0.9 s + 3.6 s.
  EXPECT_TRUE(give_take_note_finish(note));
  EXPECT_EQ(give_take_load(c.store).computers.at("me").at("ana").at(kToday), (DayCounts{0, 4500}));
}

TEST(GiveTakeCount, TheCountsDoNotDependOnHowTheAnswerIsCut) {
  const std::string usage = "{\"prompt_tokens\":1000,\"completion_tokens\":200}";
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
  struct Case {
    std::string answer;
    std::optional<std::uint64_t> prompt, completion;
    bool receipt;
  };
  const std::vector<Case> cases = {
      {delta + "data: {\"choices\":[],\"usage\":" + usage + "}\n\n" + ": tovrin-receipt " + gt_receipt(9, 900, 180) +
           "\n\ndata: [DONE]\n\n",
       900, 180, true},
      {delta + delta + "data: {\"choices\":[],\"usage\":" + usage + "}\n\ndata: [DONE]\n\n", 1000, 200, false},
      {delta + "data: [DONE]\n\n", std::nullopt, std::nullopt, false},
      // A byte that isn't UTF-8 in the words beside the usage still leaves the usage read.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xc3\"}}],\"usage\":" + usage + "}\n\ndata: [DONE]\n\n", 1000,
       200, false},
      // An answer not streamed: one JSON object, read whole at the end.
      {" \r\n{\"choices\":[{\"message\":{\"content\":\"Hello\"}}],\n\"usage\":" + usage + "}", 1000, 200, false},
  };
  for (const auto& k : cases) {
    std::vector<std::vector<std::string>> cuts;
    for (std::size_t at = 0; at <= k.answer.size(); ++at) cuts.push_back({k.answer.substr(0, at), k.answer.substr(at)});
    std::vector<std::string> bytes;
    for (char ch : k.answer) bytes.emplace_back(1, ch);
    cuts.push_back(bytes);
    for (const auto& pieces : cuts) {
      GtCounting c;
      json::Json request = {{"model", "count-test"}, {"messages", json::Json::array({{{"content", "hi"}}})}};
      GiveTakeNote note = c.note(request, std::nullopt);
      for (const auto& piece : pieces) give_take_note_feed(note, piece);
      (void)give_take_note_ms(note);
      EXPECT_EQ(note.prompt_tokens, k.prompt) << k.answer << " cut " << pieces.size() << "/" << pieces.front().size();
      EXPECT_EQ(note.completion_tokens, k.completion) << k.answer << " cut " << pieces.front().size();
      EXPECT_EQ(note.model_sha256.has_value(), k.receipt) << k.answer << " cut " << pieces.front().size();
      // A stream is never kept whole: only an answer that may be one JSON object is.
      EXPECT_EQ(note.captured.empty(), k.answer.front() == 'd') << k.answer;
    }
  }
}

// A receipt header or line loses any white space at its ends, not only ASCII spaces.
TEST(GiveTakeCount, AReceiptTextIsReadWithAnyWhiteSpaceAroundIt) {
  GtCounting c;
  json::Json request = {{"model", "trim-test"}, {"messages", json::Json::array({{{"content", "x"}}})}};
  const std::string receipt = gt_receipt(9, 700, 70);
  for (const std::string& around : {std::string(" \t"), std::string("\v\f"), std::string("\u00a0"),
                                    std::string("\u2028\u3000"), std::string("\xc2\x85")}) {
    GiveTakeNote header = c.note(request, around + receipt + around);
    EXPECT_EQ(header.prompt_tokens, 700u) << around.size();
    GiveTakeNote line = c.note(request, std::nullopt);
    give_take_note_feed(line, ": tovrin-receipt " + around + receipt + around + "\n");
    EXPECT_EQ(line.completion_tokens, 70u) << around.size();
  }
  // Anything else around it is no receipt.
  EXPECT_FALSE(c.note(request, "x" + receipt).prompt_tokens);
}

TEST(GiveTakeCount, TheTimeFollowsTheListsRates) {
  GtCounting c;
  json::Json request = {{"model", "rates-test"}, {"messages", json::Json::array({{{"content", std::string(9000, 'x')}}})}};
  GiveTakeNote note = c.note(request, gt_receipt(9, 5000, 100));
  EXPECT_EQ(note.prompt_tokens, 5000u);
  note.estimated_prompt = 2000;  // read is the smaller one
  note.cached_tokens = 1000;
  // 100 written / 50 + 1000 cached × 0.1 ms + 1000 uncached / 1000.
  EXPECT_EQ(give_take_note_ms(note), 3100u);
  // Nothing known of the model file, or no prompt count: nothing recorded.
  GiveTakeNote unknown = c.note(request, std::nullopt);
  give_take_note_feed(unknown, "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":1}}\n");
  EXPECT_FALSE(give_take_note_finish(unknown));
  EXPECT_TRUE(give_take_load(c.store).computers.empty());
}

Task<std::string> gt_drain(places::ChunkSource& body, bool& failed) {
  std::string all;
  for (;;) {
    auto piece = co_await body();
    if (!piece) {
      failed = true;
      co_return all;
    }
    if (!*piece) co_return all;
    all += **piece;
  }
}

places::ChunkSource gt_chunks(std::vector<std::string> pieces, bool fail_at_end) {
  auto left = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  return [left, fail_at_end]() -> Task<Result<std::optional<std::string>>> {
    if (left->empty()) {
      if (fail_at_end) co_return fail("broke off");
      co_return std::optional<std::string>{};
    }
    std::string next = std::move(left->front());
    left->pop_front();
    co_return std::optional<std::string>(std::move(next));
  };
}

TEST(GiveTakeCount, TheWatcherPassesTheAnswerAndCountsOnlyAWholeOne) {
  for (const bool broken : {false, true}) {
    GtCounting c;
    json::Json request = {{"model", "watch-test"}, {"messages", json::Json::array({{{"content", std::string(3000, 'x')}}})}};
    auto note = std::make_shared<GiveTakeNote>(c.note(request, gt_receipt(9, 900, 180)));
    const std::vector<std::string> pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                                             "data: [DONE]\n\n"};
    places::ChunkSource body = give_take_watch_answer(gt_chunks(pieces, broken), note);
    bool failed = false;
    auto rt = std::move(*Runtime::create({2, 4}));
    auto passed = rt->block_on([&]() -> Task<Result<std::string>> { co_return co_await gt_drain(body, failed); }());
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, pieces[0] + pieces[1]);
    EXPECT_EQ(failed, broken);
    EXPECT_EQ(give_take_load(c.store).computers.empty(), broken);
  }
}

// ---- serving an exchange ----

void gt_owner_home(const fs::path& home) {
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "home", "desk", kTodayMs));
  test_support::admit(home, "home", 3, "laptop", std::nullopt, kTodayMs);
  test_support::admit(home, "home", 4, "ana-phone", "ana", kTodayMs);
}

TEST(GiveTakeExchange, OnlyThePersonsOtherComputersAreAnswered) {
  TempDir dir;
  const fs::path home = dir.path();
  gt_owner_home(home);
  const GiveTakeStore store = GiveTakeStore::in_folder(home);
  give_take_add(store, hex_encode(seeded_id(2)), "ana", kToday, 10, 20);
  const std::string before = *gt_file(home);
  GiveAndTake theirs;
  theirs.computers[hex_encode(seeded_id(3))]["ana"][kToday - 1] = {5, 6};
  const std::string body = rings::group_message_text(theirs);
  for (std::uint8_t asker : {4, 2, 77}) {  // a friend's computer, this one, a stranger
    const GiveTakeServed served = give_take_serve(home, kTodayMs, seeded_id(asker), body);
    EXPECT_EQ(served.status, 403);
    EXPECT_EQ(served.body,
              R"({"error":{"message":"give-and-take goes only between one owner's own computers","type":"tovrin_group"}})");
  }
  EXPECT_EQ(*gt_file(home), before);
  const GiveTakeServed served = give_take_serve(home, kTodayMs, seeded_id(3), body);
  ASSERT_EQ(served.status, 200);
  auto merged = rings::group_message_read<GiveAndTake>(served.body);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->computers.size(), 2u);
  EXPECT_EQ(*gt_file(home), served.body);
  EXPECT_EQ(give_take_serve(home, kTodayMs, seeded_id(3), R"({"computers":{"a":{"ana":{"1":{}}}}})").status, 400);
}

TEST(GiveTakeExchange, WithoutGroupsNobodyIsAnswered) {
  TempDir dir;
  test_support::home_with_keys(dir.path(), 1, 2);
  EXPECT_EQ(give_take_serve(dir.path(), kTodayMs, seeded_id(3), R"({"computers":{}})").status, 403);
}

// ---- who goes sooner ----

TEST(GiveTakeReport, WordsAndVerdicts) {
  struct Case {
    double you, them;
    std::string words;
    std::string goes;
  };
  const Case cases[] = {
      {1800, 0, "their computers did work for yours, and yours did none for theirs, lately · they go sooner among friends", "sooner"},
      {400, 100, "their computers did about 4 times as much for yours as yours did for theirs, lately · they go neither sooner nor later among friends", "neither"},
      {100, 1100, "your computers did more than 10 times as much for theirs as theirs did for yours, lately · they go later among friends", "later"},
      {150, 100, "their computers did about 2 times as much for yours as yours did for theirs, lately · they go neither sooner nor later among friends", "neither"},
      {250, 100, "their computers did about 3 times as much for yours as yours did for theirs, lately · they go neither sooner nor later among friends", "neither"},
      {960, 100, "their computers did about 10 times as much for yours as yours did for theirs, lately · they go sooner among friends", "sooner"},
      {1000, 100, "their computers did more than 10 times as much for yours as yours did for theirs, lately · they go sooner among friends", "sooner"},
      {200, 300, "your computers did about 2 times as much for theirs as theirs did for yours, lately · they go neither sooner nor later among friends", "neither"},
      {100, 120, "your computers and theirs did about as much for each other, lately · they go neither sooner nor later among friends", "neither"},
      {0.5, 0.9, "no work either way, lately · they go neither sooner nor later among friends", "neither"},
      {1, 0, "their computers did work for yours, and yours did none for theirs, lately · they go neither sooner nor later among friends", "neither"},
      {0, 1, "your computers did work for theirs, and theirs did none for yours, lately · they go neither sooner nor later among friends", "neither"},
      {360, 0, "their computers did work for yours, and yours did none for theirs, lately · they go sooner among friends", "sooner"},
      {0, 360, "your computers did work for theirs, and theirs did none for yours, lately · they go later among friends", "later"},
  };
  for (const auto& c : cases) {
    const GiveTakeWords w = give_take_words({c.you, c.them});
    EXPECT_EQ(w.words, c.words) << c.you << " " << c.them;
    EXPECT_EQ(w.goes, c.goes) << c.you << " " << c.them;
  }
  EXPECT_DOUBLE_EQ(give_take_factor_of({1800, 0}), 1.5);
  EXPECT_DOUBLE_EQ(give_take_factor_of({10'000, 0}), 2);
  EXPECT_DOUBLE_EQ(give_take_factor_of({0, 10'000}), 0.25);
}

TEST(GiveTakeReport, SumsWeighRecentDaysMostOverEveryComputer) {
  GiveAndTake record;
  record.computers["c1"]["ana"][kToday] = {0, 1000};
  record.computers["c2"]["ana"][kToday - 30] = {2000, 1000};
  record.computers["c2"]["ana"][kToday - 180] = {9999, 9999};
  record.computers["c2"]["ana"][kToday + 1] = {9999, 9999};
  record.computers["c2"]["bo"][kToday] = {9999, 9999};
  const GiveTakeSums sums = give_take_friend_sums(record, "ana", kToday);
  EXPECT_DOUBLE_EQ(sums.you, 1.5);
  EXPECT_DOUBLE_EQ(sums.them, 1.0);
  const GiveTakeStore store = GiveTakeStore::in_memory();
  EXPECT_EQ(give_take_factor(store, kTodayMs, "ana"), 1.0);  // nothing recorded
}

TEST(GiveTakeReport, TheReportNamesEveryFriendOfTheGroupsAndTheFile) {
  TempDir dir;
  const fs::path home = dir.path();
  // No groups, no file.
  test_support::home_with_keys(home, 1, 2);
  auto empty = give_take_report(home, std::nullopt, kTodayMs);
  ASSERT_TRUE(empty);
  EXPECT_EQ(give_take_report_text(*empty),
            "No friend's computer has done work for yours yet, nor yours for theirs.\n"
            "It only decides which friend goes next on your computers: it can't be spent, sent or bought.\n");
  EXPECT_EQ(json::dump_compact(give_take_report_json(*empty)), R"({"friends":[],"group":null})");
  EXPECT_FALSE(give_take_report(home, "home", kTodayMs));  // not in that group

  ASSERT_TRUE(grove_create(home, "home", "desk", kTodayMs));
  test_support::admit(home, "home", 4, "ana-phone", "ana", kTodayMs);
  give_take_add(GiveTakeStore::in_folder(home), "c9", "gone\x1b[2J", kToday, 0, 1'800'000);
  auto all = give_take_report(home, std::nullopt, kTodayMs);
  ASSERT_TRUE(all);
  EXPECT_EQ(give_take_report_text(*all),
            "Give-and-take with your friends, over the last 180 days:\n"
            "  ana · no work either way, lately · they go neither sooner nor later among friends\n"
            "  gone[2J · their computers did work for yours, and yours did none for theirs, lately · they go sooner "
            "among friends\n"
            "It only decides which friend goes next on your computers: it can't be spent, sent or bought.\n");
  auto one = give_take_report(home, "home", kTodayMs);
  ASSERT_TRUE(one);
  EXPECT_EQ(json::dump_compact(give_take_report_json(*one)),
            R"({"friends":[{"friend":"ana","goes":"neither","words":"no work either way, lately · they go neither sooner nor later among friends"}],"group":"home"})");
}

}  // namespace
}  // namespace tovrin::app::groups
