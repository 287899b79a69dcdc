// The chat worker's order: commands wait for the ones before them, one
// question is answered at a time, Esc reaches the answer a question just
// before it started, and closing the screen stops the running answer.
#include "cli/app/ask/chat_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace tovrin::app::ask {
namespace {

struct Turn {
  std::string question;
  StopCell stop;
};

// Parts that answer as the test says: resolving waits for `open` and gives
// the next of `answers`; a turn lasts until its stop is set, and then until
// `kept` (its record written).
struct FakeParts {
  std::vector<bool> answers;
  Watch<bool> open{true};
  Watch<bool> kept{true};
  Watch<int> stopped{0};  // turns that saw their stop
  Watch<std::vector<std::string>> events{std::vector<std::string>{}};
  Watch<std::vector<Turn>> turns{std::vector<Turn>{}};
  int resolves = 0;
  int renewals = 0;

  ChatWorkerParts parts() {
    return ChatWorkerParts{
        .resolve = [this](const TalkArgs&) -> Task<bool> {
          const bool answer = answers.at(std::min<std::size_t>(resolves, answers.size() - 1));
          ++resolves;
          co_await open.wait_until([](bool o) { return o; });
          co_return answer;
        },
        .turn = [this](std::string question, StopCell stop) -> Task<void> {
          turns.update([&](auto& t) { t.push_back(Turn{question, stop}); });
          co_await stop.wait_until([](bool s) { return s; });
          stopped.update([](int& n) { ++n; });
          co_await kept.wait_until([](bool k) { return k; });
          note("finished");
        },
        .renew = [this]() -> Task<void> {
          ++renewals;
          co_return;
        },
        .set_think = [](ThinkLevel) {},
        .send = [this](home::ChatEvent e) {
          if (auto* n = std::get_if<home::ChatNoticeEvent>(&e)) note("notice: " + n->text.value_or(""));
          else if (auto* f = std::get_if<home::ChatFailedEvent>(&e)) note("failed: " + f->text);
          else if (std::holds_alternative<home::ChatFinishedEvent>(e)) note("finished");
        },
    };
  }
  void note(std::string what) {
    events.update([&](auto& v) { v.push_back(std::move(what)); });
  }
  Task<void> events_reach(std::size_t n) {
    (void)co_await events.wait_until([n](const auto& v) { return v.size() >= n; });
  }
  Task<void> turns_reach(std::size_t n) {
    (void)co_await turns.wait_until([n](const auto& v) { return v.size() >= n; });
  }
};

// Runs the worker on a strand of its own; `ended` turns true when it returns.
Task<std::shared_ptr<ChatViewWorker>> start(FakeParts& fake, Watch<bool> ended) {
  auto worker = std::make_shared<ChatViewWorker>(TalkArgs{}, fake.parts());
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = [](std::shared_ptr<ChatViewWorker> w, Watch<bool> ended) -> Task<void> {
    co_await chat_view_worker(std::move(w), std::nullopt);
    ended.set(true);
  };
  boost::asio::co_spawn(boost::asio::make_strand(executor), body(worker, ended), boost::asio::detached);
  co_return worker;
}

TEST(ChatViewWorker, AQuestionAndEscWaitForTheResolutionBeforeThem) {
  auto runtime = Runtime::create().value();
  FakeParts fake;
  fake.answers = {true};
  fake.open.set(false);
  Watch<bool> ended(false);
  auto done = runtime->block_on([&]() -> Task<Result<bool>> {
    auto worker = co_await start(fake, ended);
    worker->command(home::ChatAsk{"first"});
    worker->command(home::ChatStop{});
    fake.open.set(true);
    co_await fake.turns_reach(1);
    co_await fake.events_reach(1);
    worker->close();
    (void)co_await ended.wait_until([](bool e) { return e; });
    co_return true;
  }());
  ASSERT_TRUE(done) << done.error().text();
  // The question was asked once the start's resolution was in, not by a second one.
  EXPECT_EQ(fake.resolves, 1);
  const auto turns = fake.turns.get();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].question, "first");
  EXPECT_TRUE(turns[0].stop.get());  // Esc after the question stopped its answer
  EXPECT_EQ(fake.events.get(), std::vector<std::string>{"finished"});
}

TEST(ChatViewWorker, OneQuestionAtATimeAndANewConversationOnlyBetweenAnswers) {
  auto runtime = Runtime::create().value();
  FakeParts fake;
  fake.answers = {true};
  Watch<bool> ended(false);
  auto done = runtime->block_on([&]() -> Task<Result<bool>> {
    auto worker = co_await start(fake, ended);
    worker->command(home::ChatAsk{"first"});
    worker->command(home::ChatAsk{"second"});
    worker->command(home::ChatNew{});
    co_await fake.events_reach(2);
    worker->command(home::ChatStop{});
    co_await fake.events_reach(3);
    worker->command(home::ChatStop{});  // nothing running: changes nothing
    worker->command(home::ChatNew{});
    worker->command(home::ChatAsk{"third"});
    co_await fake.turns_reach(2);
    const bool fresh = !fake.turns.get()[1].stop.get();
    worker->close();
    (void)co_await ended.wait_until([](bool e) { return e; });
    co_await fake.events_reach(4);
    co_return fresh;
  }());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(*done);  // the third question started with a stop of its own, not yet set
  EXPECT_EQ(fake.events.get(), (std::vector<std::string>{"notice: one question at a time: esc stops this answer",
                                                         "notice: after this answer: esc stops it", "finished",
                                                         "finished"}));
  const auto turns = fake.turns.get();
  ASSERT_EQ(turns.size(), 2u);  // the second question was dropped, not asked later
  EXPECT_EQ(turns[0].question, "first");
  EXPECT_EQ(turns[1].question, "third");
  EXPECT_EQ(fake.renewals, 1);
  EXPECT_TRUE(turns[1].stop.get());  // by the close
}

TEST(ChatViewWorker, AQuestionWithNowhereToGoFailsAndIsFinished) {
  auto runtime = Runtime::create().value();
  FakeParts fake;
  fake.answers = {false};
  Watch<bool> ended(false);
  auto done = runtime->block_on([&]() -> Task<Result<bool>> {
    auto worker = co_await start(fake, ended);
    worker->command(home::ChatAsk{"anyone?"});
    co_await fake.events_reach(2);
    worker->close();
    (void)co_await ended.wait_until([](bool e) { return e; });
    co_return true;
  }());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(fake.resolves, 2);  // at the start, and again for the question
  EXPECT_TRUE(fake.turns.get().empty());
  EXPECT_EQ(fake.events.get(),
            (std::vector<std::string>{"failed: couldn't reach where questions go; the note under the prompt says why",
                                      "finished"}));
}

// The screen going while an answer is written stops it, and the program's
// wait ends only once that answer has ended (its record written); a question
// still queued behind a resolution when the screen goes isn't asked.
TEST(ChatViewWorker, ClosingStopsTheAnswerAndIsWaitedForButAsksNoQueuedQuestion) {
  auto runtime = Runtime::create().value();
  {
    FakeParts fake;
    fake.answers = {true};
    fake.kept.set(false);
    Watch<bool> ended(false), waited(false);
    auto done = runtime->block_on([&]() -> Task<Result<bool>> {
      auto worker = co_await start(fake, ended);
      worker->command(home::ChatAsk{"first"});
      co_await fake.turns_reach(1);
      worker->close();
      auto wait = [](std::shared_ptr<ChatViewWorker> w, Watch<bool> waited) -> Task<void> {
        co_await w->answers_ended();
        waited.set(true);
      };
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, wait(worker, waited), boost::asio::detached);
      (void)co_await fake.stopped.wait_until([](int n) { return n >= 1; });
      const bool early = waited.get();  // the answer hasn't ended yet
      fake.kept.set(true);
      (void)co_await waited.wait_until([](bool w) { return w; });
      (void)co_await ended.wait_until([](bool e) { return e; });
      co_return !early;
    }());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(*done) << "the wait ended before the stopped answer did";
    EXPECT_EQ(fake.events.get(), std::vector<std::string>{"finished"});
  }
  {
    FakeParts fake;
    fake.answers = {true};
    fake.open.set(false);
    Watch<bool> ended(false);
    auto done = runtime->block_on([&]() -> Task<Result<bool>> {
      auto worker = co_await start(fake, ended);
      worker->command(home::ChatAsk{"late"});
      worker->close();
      fake.open.set(true);
      (void)co_await ended.wait_until([](bool e) { return e; });
      co_await worker->answers_ended();
      co_return true;
    }());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(fake.turns.get().empty());
    EXPECT_TRUE(fake.events.get().empty());
  }
}

}  // namespace
}  // namespace tovrin::app::ask
