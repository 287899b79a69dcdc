// The model client without a provider: its name, what each kind of place
// answers about pictures and receipts, the background receipt checks and
// the honest failure of places a step can't reach yet.
#include "cli/app/client/model_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cli/agent/model_watch.hpp"
#include "testing/boxed_task.hpp"

namespace tovrin::app {
namespace {

using agent::PictureSight;
using namespace std::chrono_literals;

class Client : public ::testing::Test {
 protected:
  std::shared_ptr<RozaduClient> make(ModelPlace place) {
    return rozadu_client_new(runtime->executor(), std::move(place), "qwen3-coder", false, std::nullopt, std::nullopt);
  }
  std::shared_ptr<const places::DirectPlace> direct(std::uint8_t vision, std::uint8_t dialect = 0) {
    auto p = std::make_shared<places::DirectPlace>(places::direct_place_new(
        runtime->executor(), "http://127.0.0.1:1/v1", "your server lab", std::nullopt, std::nullopt));
    p->vision = vision;
    p->dialect = dialect;
    return p;
  }
  template <class T>
  T run(Task<T> task) {
    auto got = runtime->block_on(testing::boxed(std::move(task)));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }

  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(Client, PicturesByPlace) {
  EXPECT_EQ(make(direct(1))->name(), "qwen3-coder");
  EXPECT_EQ(run(make(direct(1))->model_sees_pictures()), PictureSight::yes);
  EXPECT_EQ(run(make(direct(0))->model_sees_pictures()), PictureSight::no);
  EXPECT_EQ(run(make(direct(2))->model_sees_pictures()), PictureSight::unknown);
  EXPECT_EQ(run(make(PublicModelPlace{})->model_sees_pictures()), PictureSight::unknown);
  EXPECT_EQ(run(make(GroupModelPlace{"family"})->model_sees_pictures()), PictureSight::unknown);
}

TEST_F(Client, PlacesAStepCantReachYetFailOnce) {
  agent::ModelHandle handle;
  struct Case {
    ModelPlace place;
    std::string words;
  };
  const std::vector<Case> cases = {
      {GroupModelPlace{"family"},
       "private group family isn't open in this session; choose a server or a provider with /model"},
      {PublicModelPlace{},
       "the public network isn't open in this session; choose a server or a provider with /model"},
  };
  for (const auto& c : cases) {
    auto client = make(c.place);
    agent::StepResult got = run(client->call(agent::StepRequest{}, handle));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, agent::StepFailureKind::other);
    EXPECT_EQ(got.error().words, c.words);
  }
}

TEST_F(Client, AStopBeforeTheStepFirstRunsStopsIt) {
  agent::ModelHandle handle;
  auto client = make(direct(2, 2));
  Task<agent::StepResult> step = client->call(agent::StepRequest{}, handle);
  handle.stop_step();
  agent::StepResult got = run(std::move(step));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, agent::StepFailureKind::stopped);
}

TEST_F(Client, SettlingAndTheBackgroundReceiptChecks) {
  EXPECT_EQ(run(make(direct(2))->settle(7)),
            "entry 7: your server at lab gives no receipts; only steps on the public network have one");

  // A stand-in receipt check: entries 1 and 3 check, 2 fails until `two_fails`
  // is cleared, 4 fails. What each call was given is kept: the checks run at
  // once on the runtime's threads.
  struct Given {
    std::optional<ReceiptKeeping> keep;
    std::chrono::milliseconds limit;
  };
  struct Asked {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, Given>> calls;
    bool two_fails = true;
  };
  auto asked = std::make_shared<Asked>();
  ReceiptCheck check = [asked](std::optional<ReceiptKeeping> keep, std::uint64_t entry,
                               std::chrono::milliseconds limit) -> Task<Status> {
    bool two_fails = false;
    {
      std::lock_guard guard(asked->lock);
      asked->calls.emplace_back(entry, Given{keep, limit});
      two_fails = asked->two_fails;
    }
    if (entry == 2 && two_fails) co_return std::unexpected(Error("the receipt's signature doesn't check out"));
    // The receipt fetch words a failed check with its entry in front already.
    if (entry == 4) co_return std::unexpected(Error("entry 4: the receipt does not verify"));
    co_return Status();
  };
  auto taken = [&asked] {
    std::lock_guard guard(asked->lock);
    return std::exchange(asked->calls, {});
  };
  auto client = make(PublicModelPlace{check});
  client->receipt_check_start(1, nlohmann::json{{"id", "job-1"}});  // no home folder yet: nothing happens
  EXPECT_TRUE(client->unchecked_entries().empty());
  client->set_home("/tmp/home");
  client->receipt_check_start(1, nlohmann::json{{"id", "job-1"}});
  client->receipt_check_start(2, nlohmann::json{{"id", "job-2"}});
  runtime->block_on(testing::boxed([](std::shared_ptr<RozaduClient> c) -> Task<bool> {
    co_await c->pending_checks_wait(20s);
    co_return true;
  }(client)));
  EXPECT_EQ(client->unchecked_entries(), std::vector<std::uint64_t>({2}));

  // The background checks keep each receipt with its step's summary, within 30 s.
  auto background = taken();
  std::sort(background.begin(), background.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(background.size(), 2u);
  for (const auto& [entry, given] : background) {
    ASSERT_TRUE(given.keep) << entry;
    EXPECT_EQ(given.keep->home, "/tmp/home");
    EXPECT_EQ(given.keep->job, (nlohmann::json{{"id", fmt::format("job-{}", entry)}}));
    EXPECT_EQ(given.limit, kReceiptCheckLimit);
  }

  // `settle` keeps the job's summary with the receipt, within 8 s; a check that
  // fails leaves the summary in the table for the next try, and a proved
  // receipt takes it out (null once nothing is left there).
  struct Case {
    std::uint64_t entry;
    bool two_fails;
    nlohmann::json job;
    std::string words;
  };
  const Case cases[] = {
      {2, true, nlohmann::json{{"id", "job-2"}}, "entry 2: the receipt's signature doesn't check out"},
      {2, true, nlohmann::json{{"id", "job-2"}}, "entry 2: the receipt's signature doesn't check out"},
      {2, false, nlohmann::json{{"id", "job-2"}}, "entry 2 checked; its receipt is kept in receipts.jsonl"},
      {2, false, nullptr, "entry 2 checked; its receipt is kept in receipts.jsonl"},
      {3, false, nullptr, "entry 3 checked; its receipt is kept in receipts.jsonl"},
      {4, false, nullptr, "entry 4: the receipt does not verify"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard guard(asked->lock);
      asked->two_fails = c.two_fails;
    }
    EXPECT_EQ(run(client->settle(c.entry)), c.words);
    auto calls = taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.entry);
    ASSERT_TRUE(calls[0].second.keep);
    EXPECT_EQ(calls[0].second.keep->job, c.job) << c.entry;
    EXPECT_EQ(calls[0].second.limit, kSettleLimit);
  }
  EXPECT_TRUE(client->unchecked_entries().empty());

  // Without a home folder the receipt is checked and kept nowhere.
  auto homeless = make(PublicModelPlace{check});
  EXPECT_EQ(run(homeless->settle(3)), "entry 3 checked");
  auto calls = taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].second.keep);
}

// A failure inside one of the client's locks is a bug: the program stops and
// says which lock; work that ends well goes through with the lock let go.
TEST(ClientLocks, AFailureInsideALockStopsTheProgramNamingTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mutex lock;
  EXPECT_EQ(under_client_lock(lock, "scrubber lock", [] { return 7; }), 7);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  for (const char* name : {"scrubber lock", "jobs lock", "checking lock"})
    EXPECT_DEATH(under_client_lock(lock, name, []() -> int { throw std::runtime_error("a value of the wrong type"); }),
                 fmt::format("the model client's {} was left broken by a failure inside it: a value of the wrong type",
                             name));
}

}  // namespace
}  // namespace tovrin::app
