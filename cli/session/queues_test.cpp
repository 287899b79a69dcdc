// The queue's wake-up descriptor, as the screen's loop waits on it in poll()
// beside the terminal: announced on the first item of a burst and on the
// close, never lost between a clear and the items taken after it; and the
// terminal's wait ending on it without taking a key.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/session/queues.hpp"
#include "cli/tui/term/term_input.hpp"

namespace tovrin::tui::rozadu {
namespace {

bool readable(int fd, int ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(QueueWake, AnnouncesWhatArrivesUntilCleared) {
  auto [tx, rx] = queue_new<int>();
  const int fd = rx.wake_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rx.wake_fd(), fd);  // one descriptor for the queue's life
  EXPECT_FALSE(readable(fd));

  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(readable(fd));
  rx.wake_clear();
  EXPECT_FALSE(readable(fd));
  std::optional<int> got;
  ASSERT_EQ(rx.try_receive(got), Received::Item);
  // Sent while one still waits: the receiver takes all there is once woken.
  tx.send(3);
  EXPECT_FALSE(readable(fd));
  ASSERT_EQ(rx.try_receive(got), Received::Item);
  ASSERT_EQ(rx.try_receive(got), Received::Item);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(rx.try_receive(got), Received::Nothing);

  tx.send(4);  // to an empty queue again
  EXPECT_TRUE(readable(fd));
  rx.wake_clear();
  ASSERT_EQ(rx.try_receive(got), Received::Item);

  tx.reset();  // the last sender goes: the close is announced too
  EXPECT_TRUE(readable(fd));
  rx.wake_clear();
  EXPECT_EQ(rx.try_receive(got), Received::Closed);
}

TEST(QueueWake, WhatWaitedBeforeTheDescriptorIsAnnounced) {
  auto [tx, rx] = queue_new<std::string>();
  tx.send("early");
  EXPECT_TRUE(readable(rx.wake_fd()));

  auto [tx2, rx2] = queue_new<int>();
  tx2.close();
  EXPECT_TRUE(readable(rx2.wake_fd()));
}

// The urgent descriptor: written by every item its test picks, even behind
// items that wait (where the plain wake-up stays quiet), by no other item,
// and by the close; an urgent item already waiting is announced at once.
TEST(QueueWake, UrgentItemsAnnounceThemselvesBehindABurst) {
  auto urgent = [](const int& n) { return n < 0; };
  auto [tx, rx] = queue_new<int>();
  const int wake = rx.wake_fd(), fd = rx.urgent_fd(urgent);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rx.urgent_fd(urgent), fd);
  tx.send(1);
  rx.wake_clear();
  tx.send(2);
  EXPECT_FALSE(readable(fd));
  EXPECT_FALSE(readable(wake));
  tx.send(-3);
  EXPECT_TRUE(readable(fd));
  EXPECT_FALSE(readable(wake));
  rx.wake_clear();
  EXPECT_FALSE(readable(fd));
  std::optional<int> got;
  for (int want : {1, 2, -3}) {
    ASSERT_EQ(rx.try_receive(got), Received::Item);
    EXPECT_EQ(got, want);
  }
  tx.reset();
  EXPECT_TRUE(readable(fd));

  auto [tx2, rx2] = queue_new<int>();
  tx2.send(5);
  tx2.send(-6);
  EXPECT_TRUE(readable(rx2.urgent_fd(urgent)));
  auto [tx3, rx3] = queue_new<int>();
  tx3.send(5);
  EXPECT_FALSE(readable(rx3.urgent_fd(urgent)));
}

// A sender on another thread, with and without pauses, against a receiver that
// sleeps in poll() on the descriptor alone: every item arrives, and no wait
// with items left over lasts until its limit.
TEST(QueueWake, NoWakeUpLostAcrossThreads) {
  constexpr int kItems = 20'000;
  auto [tx, rx] = queue_new<int>();
  const int fd = rx.wake_fd();
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int expected = 0, stalls = 0;
  bool closed = false;
  while (!closed) {
    if (!readable(fd, 2000)) {
      // Nothing announced for 2 s: a lost wake-up if anything waits.
      if (rx.waiting() > 0) ++stalls;
      if (stalls > 0) break;
    }
    rx.wake_clear();
    std::optional<int> got;
    for (Received r; (r = rx.try_receive(got)) != Received::Nothing;) {
      if (r == Received::Closed) {
        closed = true;
        break;
      }
      ASSERT_EQ(*got, expected);
      ++expected;
    }
  }
  sender.join();
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(expected, kItems);
}

TEST(QueueWake, EndsTheTerminalsWaitWithoutAKey) {
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  auto [tx, rx] = queue_new<int>();
  {
    TtyTerminal tty(keys[0], keys[1]);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      tx.send(7);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto got = tty.read_event(std::chrono::seconds(20), rx.wake_fd());
    later.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);  // nothing from the terminal
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // With the wake-up still readable, a key is read first, and a lone Esc
    // read with it comes as itself once its rest is overdue, not held back by
    // the wake-ups (which a long answer's stream gives every frame).
    ASSERT_EQ(::write(keys[1], "a\x1b", 2), 2);
    const auto a = tty.read_event(std::chrono::seconds(5), rx.wake_fd());
    ASSERT_TRUE(a);
    ASSERT_TRUE(*a);
    EXPECT_EQ(std::get<KeyEvent>(**a).code, KeyCode::Char);
    const auto esc_start = std::chrono::steady_clock::now();
    const auto esc = tty.read_event(std::chrono::seconds(20), rx.wake_fd());
    EXPECT_LT(std::chrono::steady_clock::now() - esc_start, std::chrono::seconds(10));
    ASSERT_TRUE(esc);
    ASSERT_TRUE(*esc);
    EXPECT_EQ(std::get<KeyEvent>(**esc).code, KeyCode::Esc);
  }
  ::close(keys[0]);
  ::close(keys[1]);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
