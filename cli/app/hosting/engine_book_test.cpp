// The engine's records, the book and the follower of receipts.jsonl.
#include "cli/app/hosting/engine_book.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

std::string finished(const std::string& job, std::uint64_t at_ms, const std::string& extra = "") {
  return R"({"record":"finished","at_ms":)" + std::to_string(at_ms) + R"(,"job":")" + job +
         R"(","model_sha256":"ab","request_id":{"x":1},"session_id":null,"prompt_tokens":9,"prompt_digest":"cd",)"
         R"("generated_tokens":2,"generated_digest":"ef","termination":"stop","final_position":[1],)"
         R"("generation_us":5,"first_token_us":7,"proposals":"any","generated_ids":[1,70000])" +
         extra + "}";
}

EngineRecord record_of(const std::string& line) {
  auto r = engine_record_parse(line);
  EXPECT_TRUE(r) << line;
  return r ? *r : EngineRecord{};
}

TEST(EngineRecord, ReadsEachKindAndSkipsWhatIsNoRecord) {
  auto f = engine_record_parse(finished("j1", 5));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, EngineRecord::Kind::finished);
  EXPECT_EQ(f->generation.generated_ids, (std::vector<std::uint32_t>{1, 70000}));
  EXPECT_EQ(f->generation.first_token_us, 7u);
  auto a = engine_record_parse(
      R"({"record":"activated","at_ms":1,"model_id":"m","model_sha256":"aa","tokenizer_id":"t","tokenizer_binding":"b","vocab_size":3})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->activation.model_sha256, "aa");
  for (const char* bad : {"not json", "[]", R"({"record":"begun"})", R"({"record":"finished","at_ms":-1})",
                          R"({"record":"activated","at_ms":1})"})
    EXPECT_FALSE(engine_record_parse(bad)) << bad;
  std::string negative_id = finished("j", 1);
  negative_id.replace(negative_id.find("[1,70000]"), 9, "[-1]");
  EXPECT_FALSE(engine_record_parse(negative_id));

  // The token ids are required; keys the record doesn't name are passed over, given
  // twice too, while a key it names given twice leaves the line unread.
  const std::string whole = finished("j", 1);
  const auto without_ids = [&] {
    std::string line = whole;
    line.erase(line.find(R"(,"generated_ids")"), std::string_view(R"(,"generated_ids":[1,70000])").size());
    return line;
  }();
  struct Case {
    std::string line;
    bool read;
  } cases[] = {
      {without_ids, false},
      {without_ids.substr(0, without_ids.size() - 1) + R"(,"generated_ids":null})", false},
      {finished("j", 1, R"(,"later":1,"later":{"a":1,"a":2})"), true},
      {finished("j", 1, R"(,"request_id":2)"), false},
      {finished("j", 1, R"(,"job":"k")"), false},
      {finished("j", 1, R"(,"termination":"stop")"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_record_parse(c.line).has_value(), c.read) << c.line;
}

TEST(EngineBook, OwnJobsAndEarlierRecordsAreKeptButNotCountedAsServed) {
  EngineBook book;
  book.listen_start(100);
  book.book_note_own_job("own");
  book.book_apply_record(record_of(finished("own", 200)));
  book.book_apply_record(record_of(finished("early", 50)));
  book.book_apply_record(record_of(finished("served", 200)));
  EXPECT_EQ(book.book_jobs_served(), 1u);
  EXPECT_TRUE(book.book_take_job("own"));
  EXPECT_TRUE(book.book_take_job("early"));
  auto taken = book.book_take_job("served");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->aborted);
  EXPECT_FALSE(book.book_take_job("served"));
  book.book_apply_record(record_of(finished("", 200)));  // no job: dropped
  EXPECT_EQ(book.book_jobs_served(), 1u);
}

TEST(EngineBook, ARecordUntakenForTenMinutesIsGoneAfterTheNextOne) {
  auto now = std::chrono::steady_clock::now();
  EngineBook book([&] { return now; });
  book.book_apply_record(record_of(finished("old", 1)));
  now += std::chrono::seconds(599);
  book.book_apply_record(record_of(finished("newer", 1)));
  EXPECT_TRUE(book.book_take_job("old"));
  book.book_apply_record(record_of(finished("old", 1)));
  now += std::chrono::seconds(600);
  book.book_apply_record(record_of(finished("last", 1)));
  EXPECT_FALSE(book.book_take_job("old"));
  EXPECT_TRUE(book.book_take_job("last"));
}

TEST(EngineBook, TheOwnJobsKeepTheNewestTenThousandAndForgetTheOldest) {
  EngineBook book;
  for (int i = 0; i <= 10000; ++i) book.book_note_own_job("j" + std::to_string(i));
  EXPECT_EQ(book.own_jobs_count(), 10000u);
  book.book_apply_record(record_of(finished("j0", 1)));  // the forgotten one counts as served
  book.book_apply_record(record_of(finished("j1", 1)));  // still known as this computer's own
  EXPECT_EQ(book.book_jobs_served(), 1u);
  EXPECT_EQ(book.own_jobs_count(), 9999u);
}

TEST(EngineBook, AWaiterGetsARecordThatArrivesWithinTheDeadline) {
  EngineBook book;
  auto rt = Runtime::create({});
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    book.book_apply_record(record_of(finished("late", 1)));
  });
  auto got = (*rt)->block_on([&]() -> Task<Result<bool>> {
    auto r = co_await book.wait_for_job("late", std::chrono::seconds(2));
    co_return r.has_value();
  }());
  later.join();
  auto missing = (*rt)->block_on([&]() -> Task<Result<bool>> {
    auto r = co_await book.wait_for_job("never", std::chrono::milliseconds(50));
    co_return r.has_value();
  }());
  (*rt)->shutdown();
  EXPECT_TRUE(got && *got);
  EXPECT_TRUE(missing && !*missing);
}

TEST(LineFollower, ReadsWhatIsAppendedAndStartsAgainOnAReplacedFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "receipts.jsonl";
  LineFollower follower(path);
  EXPECT_TRUE(follower.poll().empty());  // no file yet
  { std::ofstream(path, std::ios::app) << "one\ntw"; }
  EXPECT_EQ(follower.poll(), std::vector<std::string>{"one"});
  { std::ofstream(path, std::ios::app) << "o\nthree\n"; }
  EXPECT_EQ(follower.poll(), (std::vector<std::string>{"two", "three"}));
  std::filesystem::remove(path);
  testing::write_file(dir.path() / "new", "fresh\n");
  std::filesystem::rename(dir.path() / "new", path);
  EXPECT_EQ(follower.poll(), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace tovrin::app::hosting
