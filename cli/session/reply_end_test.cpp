// The end of a streamed answer in the full-screen loop, run in a child on a
// pseudo-terminal that this test answers as a terminal: whether the live line
// drew the answer's last pieces before the turn's answer came or the answer came
// first, with the window resized in between, the screen ends the same, and in
// both the answer's end is on screen before the whole answer is printed.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/session/screen_loop.hpp"
#include "cli/tui/term/term_input.hpp"
#include "cli/tui/term/test_vt_screen.hpp"

namespace tovrin::tui::rozadu {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A Markdown answer whose settled form differs from the live line's: the live
// line shows its last line as written ("**the end**"), the transcript a table
// drawn in boxes and the end in bold.
const std::vector<std::string> kPieces = {"Intro words ", "for the answer.\n\n", "| name | count |\n",
                                          "|---|---:|\n",  "| apples | 3 |\n",   "| pears | 12 |\n\n",
                                          "**the ",        "end**"};
constexpr std::size_t kDrawnFirst = 5;  // the pieces drawn before the window's resize
constexpr std::string_view kRawEnd = "**the end**";

enum class Order : std::uint8_t { PiecesDrawnFirst, AnswerFirst };

// The messages between the child's worker and the test's terminal, one byte each.
constexpr char kResizeNow = 'R', kResizeAndHold = 'H', kResized = 'r', kSendTheRest = 'g', kSent = 'a',
               kSnapshotNow = 'S', kSnapshotTaken = 's', kAwait = 'W', kSeen = 'w';

// What the worker may wait to see on the test's screen (`kAwait` and the
// text's number): once it shows, every byte drawn before it has reached the
// screen, so a resize that follows can't land in the middle of a frame.
const std::vector<std::vector<std::string_view>> kAwaited = {
    {"type a task"},                        // the loop's first frame
    {"waiting for the model's first word"},  // the step's live line
    {"| apples | 3 |"},                      // the first pieces on the live line
    {kRawEnd},                               // every piece on the live line
    {"type what's next", "/ commands"},      // the settled answer's frame, to its last changed row
};
enum Awaited : char { kFirstFrame, kStepLine, kFirstPieces, kEveryPiece, kSettledFrame };

void put(int fd, char c) { (void)!::write(fd, &c, 1); }
char take(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// What the child's worker does beside the loop (`io` is the loop's); what it
// gives back is the child's exit status once the loop has ended well.
using WorkerBody = std::function<int(QueueSender<WorkerEvent>&, ScreenLoopIo&, int to_test, int from_test)>;

// A frame after the one already counted, and a little more for it to settle.
void drawn(const ScreenLoopIo& io) {
  const std::uint64_t before = io.counters->draws.load();
  for (const auto end = Clock::now() + 5s; io.counters->draws.load() == before && Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(60ms);
}

// Until the test's screen shows `what`.
void seen(Awaited what, int to_test, int from_test) {
  put(to_test, kAwait);
  put(to_test, what);
  (void)take(from_test);
}

void quit(ScreenLoopIo& io) {
  io.quit->store(true);
  (void)quit_signal_post(SIGTERM);
}

// The screen's snapshot taken by the test, then the loop ended.
void snapshot_and_quit(ScreenLoopIo& io, int to_test, int from_test) {
  put(to_test, kSnapshotNow);
  (void)take(from_test);
  quit(io);
}

// In the child: the loop, with `body` as its worker; the child exits with 3
// when the loop failed, else with what `body` gave back.
[[noreturn]] void child_session(const WorkerBody& body, std::chrono::milliseconds frame_interval, int to_test,
                                int from_test, const std::string& folder) {
  ::setenv("TOVRIN_MOTION", "off", 1);
  auto [command_in, command_out] = queue_new<SessionCommand>();
  auto [event_in, event_out] = queue_new<WorkerEvent>();
  SessionHandle handle;
  handle.commands = std::move(command_in);
  handle.events = std::move(event_out);
  LaunchOptions launch;
  launch.ready_label = "reply";
  launch.project_folder = folder;
  launch.place_key = "your server lab";
  launch.model_name = "stub-model";
  ScreenLoopIo io;
  io.quit = std::make_shared<std::atomic<bool>>(false);
  io.counters = std::make_shared<ScreenCounters>();
  io.now_ms = [] { return std::uint64_t{1'800'000'000'000}; };
  io.frame_interval = frame_interval;
  QueueReceiver<SessionCommand> commands = std::move(command_out);
  int verdict = 0;
  std::thread worker(
      [&, events = std::move(event_in)]() mutable { verdict = body(events, io, to_test, from_test); });
  const Status st = screen_full_session(handle, launch, io, ScreenNotes{});
  worker.join();
  std::_Exit(st ? verdict : 3);
}

// The worker that streams the answer in `order`.
WorkerBody answer_streamed(Order order) {
  return [order](QueueSender<WorkerEvent>& events, ScreenLoopIo& io, int to_test, int from_test) {
    namespace ev = agent::events;
    auto piece = [&](std::size_t i) {
      events.send(worker_events::Stream{StreamPiece{StreamPiece::Kind::Reply, kPieces[i], "", 0}});
    };
    auto answer = [&] {
      std::string text;
      for (const std::string& p : kPieces) text += p;
      events.send(worker_events::Turn{ev::Text{text}});
      ev::TaskDone done;
      done.outcome = "done";
      done.steps = 1;
      events.send(worker_events::Turn{done});
      events.send(worker_events::TurnClosed{});
    };
    seen(kFirstFrame, to_test, from_test);
    events.send(worker_events::Turn{ev::StepStarted{1, 0}});
    seen(kStepLine, to_test, from_test);
    for (std::size_t i = 0; i < kDrawnFirst; ++i) piece(i);
    seen(kFirstPieces, to_test, from_test);
    if (order == Order::PiecesDrawnFirst) {
      for (std::size_t i = kDrawnFirst; i < kPieces.size(); ++i) piece(i);
      seen(kEveryPiece, to_test, from_test);
      put(to_test, kResizeNow);
      (void)take(from_test);
      drawn(io);
      answer();
    } else {
      // The rest of the pieces and the answer go while the loop waits for the
      // terminal's cursor reply after the resize, so it takes them all in one pass.
      put(to_test, kResizeAndHold);
      (void)take(from_test);
      for (std::size_t i = kDrawnFirst; i < kPieces.size(); ++i) piece(i);
      answer();
      put(to_test, kSent);
    }
    seen(kSettledFrame, to_test, from_test);
    snapshot_and_quit(io, to_test, from_test);
    return 0;
  };
}

// The loop's first frames drawn, and then nothing drawn for a while.
void screen_settled(const ScreenLoopIo& io) {
  for (const auto end = Clock::now() + 5s; io.counters->draws.load() == 0 && Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  for (std::uint64_t seen = io.counters->draws.load();;) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = io.counters->draws.load();
    if (now == seen) return;
    seen = now;
  }
}

// How the worker below went, when not as it should.
constexpr int kPieceDrawnBeforeItsFrame = 10, kNotDrawnAtOnce = 11, kDrawnBeforeItsFrame = 12;
constexpr std::string_view kGathered = "words gathered for the next frame";

// A streamed piece right after a frame, which waits for the next one; then
// `after`, which either ends that wait (what gathered is drawn at once) or
// joins the frame.
WorkerBody piece_then(std::function<WorkerEvent()> after, bool ends_the_wait) {
  return [after = std::move(after), ends_the_wait](QueueSender<WorkerEvent>& events, ScreenLoopIo& io, int to_test,
                                                    int from_test) {
    seen(kFirstFrame, to_test, from_test);
    screen_settled(io);
    const std::uint64_t before = io.counters->draws.load();
    auto drawn_since = [&] { return io.counters->draws.load() != before; };
    auto failed = [&](int how) {
      quit(io);
      return how;
    };
    events.send(worker_events::Turn{agent::events::StepStarted{1, 0}});
    events.send(worker_events::Stream{StreamPiece{StreamPiece::Kind::Reply, std::string(kGathered), "", 0}});
    std::this_thread::sleep_for(400ms);
    if (drawn_since()) return failed(kPieceDrawnBeforeItsFrame);
    events.send(after());
    if (ends_the_wait) {
      for (const auto end = Clock::now() + 5s; !drawn_since() && Clock::now() < end;)
        std::this_thread::sleep_for(1ms);
      if (!drawn_since()) return failed(kNotDrawnAtOnce);
      std::this_thread::sleep_for(100ms);
    } else {
      std::this_thread::sleep_for(400ms);
      if (drawn_since()) return failed(kDrawnBeforeItsFrame);
    }
    snapshot_and_quit(io, to_test, from_test);
    return 0;
  };
}

// What the screen shows: the rows gone into the scrollback, then each row's
// text and each cell's look.
struct Snapshot {
  std::vector<std::string> scrollback, rows;
  std::vector<std::vector<std::tuple<std::string, std::uint8_t>>> looks;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(const testing::VtScreen& vt, std::uint16_t cols, std::uint16_t rows) {
  Snapshot s;
  s.scrollback = vt.scrollback();
  for (std::uint16_t r = 0; r < rows; ++r) {
    s.rows.push_back(vt.row_text(r));
    std::vector<std::tuple<std::string, std::uint8_t>> looks;
    for (std::uint16_t c = 0; c < cols; ++c) {
      const testing::VtCell& cell = vt.cell(r, c);
      looks.emplace_back(cell.symbol + "/" + std::to_string(int(cell.fg.form)) + ":" + std::to_string(cell.fg.value) +
                             "/" + std::to_string(int(cell.bg.form)) + ":" + std::to_string(cell.bg.value),
                         cell.mods);
    }
    s.looks.push_back(std::move(looks));
  }
  return s;
}

bool shows(const testing::VtScreen& vt, std::uint16_t rows, std::string_view text) {
  for (const std::string& line : vt.scrollback())
    if (line.find(text) != std::string::npos) return true;
  for (std::uint16_t r = 0; r < rows; ++r)
    if (vt.row_text(r).find(text) != std::string::npos) return true;
  return false;
}

// The settled end: "the end" without its stars.
bool shows_settled_end(const testing::VtScreen& vt, std::uint16_t rows) {
  auto settled = [](const std::string& line) {
    const std::size_t at = line.find("the end");
    return at != std::string::npos && (at == 0 || line[at - 1] != '*');
  };
  for (const std::string& line : vt.scrollback())
    if (settled(line)) return true;
  for (std::uint16_t r = 0; r < rows; ++r)
    if (settled(vt.row_text(r))) return true;
  return false;
}

// Where a complete run of bytes ends: before an escape sequence or a UTF-8
// character that the read cut off.
std::size_t complete_end(const std::string& bytes) {
  const std::size_t esc = bytes.rfind('\x1b');
  if (esc != std::string::npos) {
    const std::string_view rest = std::string_view(bytes).substr(esc);
    bool done = false;
    if (rest.size() >= 2 && rest[1] == ']') {
      done = rest.find('\x07') != std::string_view::npos || rest.find("\x1b\\", 1) != std::string_view::npos;
    } else if (rest.size() >= 2 && rest[1] == '[') {
      for (std::size_t i = 2; i < rest.size() && !done; ++i) done = rest[i] >= 0x40 && rest[i] <= 0x7E;
    } else {
      done = rest.size() >= 2;
    }
    if (!done) return esc;
  }
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) end = bytes.size() - back;
    break;
  }
  return end;
}

struct Outcome {
  Snapshot screen;
  bool end_before_settled = false;  // the live line's end was seen before the settled answer
  bool settled_seen = false;
  int status = -1;
};

Outcome run_child(const WorkerBody& body, std::chrono::milliseconds frame_interval = 16ms) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tovrin-reply-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int to_test[2], from_test[2];
  EXPECT_EQ(::pipe(to_test), 0);
  EXPECT_EQ(::pipe(from_test), 0);
  std::uint16_t cols = 100, rows = 30;
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    ::close(to_test[0]);
    ::close(from_test[1]);
    child_session(body, frame_interval, to_test[1], from_test[0], folder.string());
  }
  ::close(to_test[1]);
  ::close(from_test[0]);
  Outcome out;
  testing::VtScreen vt(cols, rows);
  vt.put_cursor(rows - 1, 0);
  std::string carry;
  bool hold_next_cursor_reply = false, tell_resized = false, raw_end_seen = false;
  std::optional<std::size_t> awaited;  // what the worker waits to see
  auto answer_awaited = [&] {
    if (!awaited) return;
    for (std::string_view text : kAwaited[*awaited])
      if (!shows(vt, rows, text)) return;
    awaited.reset();
    put(from_test[1], kSeen);
  };
  // Feeds the screen up to `end`, an escape sequence at a time, watching for
  // the live line's end and the settled answer.
  auto feed = [&](std::size_t end) {
    std::size_t at = 0;
    while (at < end) {
      std::size_t next = carry.find('\x1b', at + 1);
      if (next == std::string::npos || next > end) next = end;
      vt.write(std::string_view(carry).substr(at, next - at));
      (void)vt.flush();
      at = next;
      const bool settled = shows_settled_end(vt, rows);
      if (!raw_end_seen && shows(vt, rows, kRawEnd)) {
        raw_end_seen = true;
        out.end_before_settled = !settled;
      }
      out.settled_seen = out.settled_seen || settled;
    }
    carry.erase(0, end);
  };
  for (const auto give_up = Clock::now() + 30s; Clock::now() < give_up;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {to_test[0], POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) break;
    if (fds[1].revents & POLLIN) {
      const char c = take(to_test[0]);
      if (c == kResizeNow || c == kResizeAndHold) {
        cols = 80, rows = 24;
        size.ws_col = cols;
        size.ws_row = rows;
        vt.resize(cols, rows);
        hold_next_cursor_reply = c == kResizeAndHold;
        tell_resized = c == kResizeNow;
        ::ioctl(master, TIOCSWINSZ, &size);
      } else if (c == kSnapshotNow) {
        out.screen = snapshot_of(vt, cols, rows);
        put(from_test[1], kSnapshotTaken);
      } else if (c == kAwait) {
        awaited = static_cast<std::size_t>(take(to_test[0]));
        answer_awaited();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      carry.append(buf, static_cast<std::size_t>(n));
      // Each question answered once what came before it is on the screen.
      for (;;) {
        const std::size_t cursor = carry.find("\x1b[6n"), device = carry.find("\x1b[c");
        const std::size_t q = std::min(cursor, device);
        if (q == std::string::npos) break;
        const bool is_cursor = q == cursor;
        feed(q);
        carry.erase(0, is_cursor ? 4 : 3);
        std::string reply = "\x1b[?62;22c";
        if (is_cursor) {
          if (hold_next_cursor_reply) {
            hold_next_cursor_reply = false;
            put(from_test[1], kSendTheRest);
            EXPECT_EQ(take(to_test[0]), kSent);
          } else if (tell_resized) {
            tell_resized = false;
            put(from_test[1], kResized);
          }
          const Result<TermPos> pos = vt.cursor_position();
          reply = "\x1b[" + std::to_string(pos->row + 1) + ";" + std::to_string(pos->column + 1) + "R";
        }
        (void)!::write(master, reply.data(), reply.size());
      }
      feed(complete_end(carry));
      answer_awaited();
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
      break;
    }
  }
  // The pseudo-terminal closes as the child ends: give it a moment to be reaped.
  for (const auto give_up = Clock::now() + 5s; out.status == -1 && Clock::now() < give_up;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child)
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    else
      std::this_thread::sleep_for(10ms);
  }
  if (out.status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(master);
  ::close(to_test[0]);
  ::close(from_test[1]);
  std::filesystem::remove_all(folder);
  return out;
}

Outcome run_order(Order order) { return run_child(answer_streamed(order)); }

std::string rows_text(const Snapshot& s) {
  std::string text;
  for (const std::string& line : s.scrollback) text += "scrollback|" + line + "\n";
  for (const std::string& line : s.rows) text += "screen    |" + line + "\n";
  return text;
}

TEST(StreamedAnswerEnd, BothOrdersEndOnTheSameScreenAndShowTheEndBeforeTheWholeAnswer) {
  const Outcome drawn_first = run_order(Order::PiecesDrawnFirst);
  const Outcome answer_first = run_order(Order::AnswerFirst);
  ASSERT_EQ(drawn_first.status, 0);
  ASSERT_EQ(answer_first.status, 0);
  ASSERT_FALSE(drawn_first.screen.rows.empty());
  EXPECT_TRUE(drawn_first.settled_seen);
  EXPECT_TRUE(drawn_first.end_before_settled) << "the live line showed the answer's end before it settled";
  EXPECT_TRUE(answer_first.end_before_settled)
      << "the answer came before the last pieces were drawn: its end still shows before the whole answer";
  EXPECT_EQ(drawn_first.screen, answer_first.screen) << "pieces drawn first:\n"
                                                     << rows_text(drawn_first.screen) << "answer first:\n"
                                                     << rows_text(answer_first.screen);
  // The settled form, not the live one: the table in boxes, the end in bold without its stars.
  const std::string text = rows_text(drawn_first.screen);
  EXPECT_EQ(text.find("**"), std::string::npos) << text;
  EXPECT_EQ(text.find("|---"), std::string::npos) << text;
  EXPECT_NE(text.find("apples"), std::string::npos) << text;
  bool bold_end = false;
  for (const auto& row : drawn_first.screen.looks)
    for (std::size_t c = 0; c + 7 <= row.size(); ++c) {
      std::string word;
      for (std::size_t k = c; k < c + 7; ++k) word += std::get<0>(row[k]).substr(0, std::get<0>(row[k]).find('/'));
      if (word == "the end") bold_end = bold_end || (std::get<1>(row[c]) & kBold) != 0;
    }
  EXPECT_TRUE(bold_end) << text;
}

// Streamed pieces wait for the next display refresh (here made 20 s long, so
// a frame drawn at once can't be the refresh's), unless what follows them
// says the model's answer has ended: a step's end or the turn's answer.
TEST(StreamedAnswerEnd, TheAnswersEndDrawsWhatGatheredAtOnceAndOtherNewsWaitsForTheFrame) {
  namespace ev = agent::events;
  struct Case {
    std::string name;
    std::function<WorkerEvent()> after;
    bool ends_the_wait;
  };
  const std::vector<Case> cases = {
      {"a step's end", [] { return WorkerEvent{worker_events::Turn{ev::StepDone{1, {}, 0, 0, {}, "here", {}, {}, {}}}}; },
       true},
      {"the turn's answer", [] { return WorkerEvent{worker_events::Turn{ev::Text{std::string(kGathered)}}}; }, true},
      {"a tool call", [] { return WorkerEvent{worker_events::Turn{ev::ToolCall{"c1", "read", json::Json::object()}}}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run_child(piece_then(c.after, c.ends_the_wait), 20s);
    ASSERT_NE(out.status, kPieceDrawnBeforeItsFrame) << "a piece right after a frame was drawn without waiting";
    ASSERT_NE(out.status, kNotDrawnAtOnce) << "what gathered waited for the next refresh";
    ASSERT_NE(out.status, kDrawnBeforeItsFrame) << "news that doesn't end the answer ended the wait";
    ASSERT_EQ(out.status, 0);
    const std::string text = rows_text(out.screen);
    EXPECT_EQ(text.find(kGathered) != std::string::npos, c.ends_the_wait) << text;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
