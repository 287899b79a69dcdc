// How `ask` and `chat` in lines show a turn's events: what goes where, and
// pieces that stay whole when two senders print or forward at once.
#include "cli/app/ask/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace tovrin::app::ask {
namespace {

// A temporary stream and everything written to it so far.
struct Capture {
  std::FILE* file = std::tmpfile();
  ~Capture() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::string out;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(char(c));
    return out;
  }
};

TEST(PrintChatEvent, AnswerPiecesAndScrubNoticesOnlyAndNothingWhenQuiet) {
  struct Case {
    const char* name;
    TalkEvent event;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"an answer piece as it is", TalkAnswer{"Hello,\n  world"}, "Hello,\n  world", ""},
      {"a terminal's escapes taken out", TalkAnswer{"red \x1b[31mtext\x07"}, "red [31mtext", ""},
      {"the scrub notice", TalkSending{"1 email address taken out before sending; it comes back in the answer"}, "",
       "  1 email address taken out before sending; it comes back in the answer\n"},
      {"sending with nothing taken out", TalkSending{std::nullopt}, "", ""},
      {"thinking", TalkThinking{"hmm"}, "", ""},
      {"a failure", TalkFailure{"broke"}, "", ""},
      {"stopped", TalkStopped{}, "", ""},
      {"routed", rings::Routed{"forest", "nvidia", 1, false}, "", ""},
      {"counted", rings::Counted{1, 2, 3, 4}, "", ""},
      {"held", rings::Held{}, "", ""},
      {"settled", rings::Settlement{}, "", ""},
  };
  for (const Case& c : cases) {
    Capture out, err, quiet_out, quiet_err;
    print_chat_event(c.event, false, out.file, err.file);
    print_chat_event(c.event, true, quiet_out.file, quiet_err.file);
    EXPECT_EQ(out.text(), c.out) << c.name;
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(quiet_out.text() + quiet_err.text(), "") << c.name;
  }
}

constexpr int kPieces = 200;
constexpr std::size_t kPieceSize = 8192;

// Piece n of sender s: "<s n|" and a long run of s's letter, then ">".
std::string piece_of(char sender, int n) {
  return fmt::format("<{}{}|{}>", sender, n, std::string(kPieceSize, sender));
}

// Every piece of both senders, each whole and each sender's in its order.
void expect_whole_pieces(const std::string& text) {
  int next[2] = {0, 0};
  std::size_t pos = 0;
  while (pos < text.size()) {
    ASSERT_EQ(text[pos], '<') << "at " << pos;
    const char sender = text[pos + 1];
    ASSERT_TRUE(sender == 'a' || sender == 'b') << "at " << pos;
    const std::string expected = piece_of(sender, next[sender - 'a']++);
    ASSERT_EQ(text.compare(pos, expected.size(), expected), 0) << "a piece mixed with another at " << pos;
    pos += expected.size();
  }
  EXPECT_EQ(next[0], kPieces);
  EXPECT_EQ(next[1], kPieces);
}

// Both senders start together, so their pieces really do go at once.
void from_two_threads(const std::function<void(char, int)>& send) {
  std::atomic<int> ready = 0;
  auto sender = [&](char who) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int n = 0; n < kPieces; ++n) send(who, n);
  };
  std::thread a(sender, 'a'), b(sender, 'b');
  a.join();
  b.join();
}

TEST(PrintChatEvent, PiecesPrintedFromTwoThreadsAtOnceStayWhole) {
  Capture out, err;
  from_two_threads([&](char who, int n) { print_chat_event(TalkAnswer{piece_of(who, n)}, false, out.file, err.file); });
  expect_whole_pieces(out.text());
  EXPECT_EQ(err.text(), "");
}

TEST(ForwardAskEvent, PiecesForwardedFromTwoThreadsAtOncePrintWholeAndInOrder) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  auto [sender, receiver] = tui::rozadu::queue_new<TalkEvent>();
  Capture out, err;
  // The printer runs while the senders send: nothing waits for them to finish first.
  std::thread printer([&, queue = std::move(receiver)]() mutable {
    (void)(*runtime)->block_on([&]() -> Task<Status> {
      co_await print_forwarded_events(std::move(queue), false, out.file, err.file);
      co_return Status{};
    }());
  });
  from_two_threads([&](char who, int n) { forward_ask_event(sender, TalkAnswer{piece_of(who, n)}); });
  forward_ask_event(sender, TalkThinking{"not shown"});
  sender.close();
  printer.join();
  expect_whole_pieces(out.text());
  EXPECT_EQ(err.text(), "");
}

TEST(ForwardAskEvent, AnEventForAQueueThatIsGoneIsDropped) {
  auto [sender, receiver] = tui::rozadu::queue_new<TalkEvent>();
  forward_ask_event(sender, TalkAnswer{"kept"});
  sender.close();
  forward_ask_event(sender, TalkAnswer{"dropped"});
  std::optional<TalkEvent> first, second;
  EXPECT_EQ(receiver.try_receive(first), tui::rozadu::Received::Item);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<TalkAnswer>(*first).text, "kept");
  EXPECT_EQ(receiver.try_receive(second), tui::rozadu::Received::Closed);
}

}  // namespace
}  // namespace tovrin::app::ask
