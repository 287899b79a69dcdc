// Twenty pages watching one task: the window's event stream against a model
// that streams 200 tokens a second (one partial event each), and then as fast
// as the events can be published. Goals: every page has every event within
// 250 ms of its publication at 200 a second (the stream keeps up), and the
// program's processor time (the serving thread and the publisher) is at most
// 0.05 ms per event per page. Then a session's tee: 1,000 pieces of an answer
// streamed at 2,000 a second from the worker, which the screen takes from the
// tee while a page reads them from the stream. Goal: the last piece is on the
// page within twice the time it took to reach the screen (both from the first
// piece sent); the same 1,000 sent at once are reported beside it.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/app/code/session_watch.hpp"
#include "cli/session/queues.hpp"
#include "cli/tui/watch/watch_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace tw = tovrin::tui::watch;

constexpr int kPages = 20;
constexpr std::string_view kPieceMark = R"("part":"text","piece":")";

double thread_cpu_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One page: a plain socket reading the stream, counting its events.
struct Page {
  int fd = -1;
  std::atomic<long> events{0};
  std::atomic<long> pieces{0};  // partial pieces of the answer
  std::thread reader;
};

bool page_open(Page& page, std::uint16_t port, const std::string& key) {
  page.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(page.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string request = "GET /t/" + key + "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(page.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
  page.reader = std::thread([&page] {
    char buffer[65536];
    std::string carry;
    for (;;) {
      ssize_t n = ::recv(page.fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      const std::size_t kept = carry.size();  // what was read before, already counted
      carry.append(buffer, std::size_t(n));
      auto count = [&](std::string_view needle) {
        long found = 0;
        for (std::size_t hit = carry.find(needle); hit != std::string::npos; hit = carry.find(needle, hit + needle.size()))
          found += hit + needle.size() > kept ? 1 : 0;
        return found;
      };
      page.events.fetch_add(count("data: "));
      page.pieces.fetch_add(count(kPieceMark));
      constexpr std::size_t kKeep = kPieceMark.size() - 1;
      carry.erase(0, carry.size() > kKeep ? carry.size() - kKeep : 0);
    }
  });
  return true;
}

bool pages_have(std::vector<Page>& pages, long count, Clock::time_point until) {
  for (;;) {
    bool all = true;
    for (Page& p : pages) all = all && p.events.load() >= count;
    if (all) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

namespace rz = tovrin::tui::rozadu;

// The time from the first of `count` pieces sent by the worker until the last
// is with the screen, and until it is on `page`; paced `every` apart.
struct TeeTimes {
  double screen_ms = -1, page_ms = -1;
};
TeeTimes tee_stream(rz::QueueSender<rz::WorkerEvent>& worker, rz::QueueReceiver<rz::WorkerEvent>& screen, Page& page,
                    int count, std::chrono::microseconds every) {
  TeeTimes times;
  const long pieces_before = page.pieces.load();
  const auto start = Clock::now();
  std::thread screen_side([&] {
    int got = 0;
    while (got < count) {
      std::optional<rz::WorkerEvent> item;
      if (screen.receive_for(item, std::chrono::seconds(10)) != rz::Received::Item) return;
      if (std::holds_alternative<rz::worker_events::Stream>(*item)) ++got;
    }
    times.screen_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
  for (int i = 0; i < count; ++i) {
    if (every.count()) std::this_thread::sleep_until(start + every * i);
    rz::StreamPiece piece;
    piece.text = "tok" + std::to_string(i) + " ";
    worker.send(rz::worker_events::Stream{std::move(piece)});
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (page.pieces.load() < pieces_before + count && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (page.pieces.load() >= pieces_before + count)
    times.page_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  screen_side.join();
  return times;
}

nlohmann::json token(int i) { return {{"kind", "partial"}, {"part", "text"}, {"piece", "tok" + std::to_string(i) + " "}}; }

}  // namespace

int main() {
  boost::asio::io_context io(1);
  auto guard = boost::asio::make_work_guard(io);
  std::thread serving([&] { io.run(); });
  clockid_t serving_clock{};
  pthread_getcpuclockid(serving.native_handle(), &serving_clock);

  auto watch = tw::watch_new_plain(fs::temp_directory_path(), "bench");
  auto served = tw::watch_serve(*watch, io.get_executor());
  if (!served) {
    std::fprintf(stderr, "watch page: the window didn't start: %s\n", served.error().text().c_str());
    return 1;
  }
  const std::string& address = served->address;  // http://127.0.0.1:P/t/KEY/
  const std::uint16_t port = std::uint16_t(std::stoi(address.substr(17, address.find('/', 17) - 17)));
  const std::string key = address.substr(address.find("/t/") + 3, 32);

  std::vector<Page> pages(kPages);
  for (Page& p : pages)
    if (!page_open(p, port, key)) {
      std::fprintf(stderr, "watch page: a page couldn't connect\n");
      return 1;
    }
  if (!pages_have(pages, 1, Clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "watch page: the pages got no hello\n");
    return 1;
  }

  // 200 tokens a second for 3 s: after each, every page must have it soon.
  long published = 1;  // the hello
  double worst_ms = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * i));
    const auto at = Clock::now();
    tw::watch_publish(watch->hub(), token(i));
    ++published;
    if (i % 20 == 19) {
      if (!pages_have(pages, published, at + std::chrono::seconds(5))) break;
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    }
  }
  const bool kept_up = pages_have(pages, published, Clock::now() + std::chrono::seconds(5)) && worst_ms <= 250;

  // As fast as they come: the program's time per event per page.
  constexpr int kFast = 4000;
  const double serving_before = thread_cpu_ms(serving_clock);
  const double publishing_before = thread_cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const auto fast_start = Clock::now();
  for (int i = 0; i < kFast; ++i) {
    tw::watch_publish(watch->hub(), token(i));
  }
  published += kFast;
  const bool all_fast = pages_have(pages, published, Clock::now() + std::chrono::seconds(60));
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - fast_start).count();
  const double cpu_ms = (thread_cpu_ms(serving_clock) - serving_before) +
                        (thread_cpu_ms(CLOCK_THREAD_CPUTIME_ID) - publishing_before);
  const double per = cpu_ms / (double(kFast) * kPages);

  std::printf("watch page: %d pages at 200 tokens a second: every event on every page within %.1f ms (goal: 250 ms): %s\n",
              kPages, worst_ms, kept_up ? "met" : "MISSED");
  std::printf("watch page: %d events to %d pages in %.0f ms, %.4f ms of processor time per event per page "
              "(goal: 0.05 ms): %s\n",
              kFast, kPages, wall_ms, per, all_fast && per <= 0.05 ? "met" : "MISSED");

  // A session's tee between its worker and its screen, with one more page reading.
  auto [worker, from_worker] = rz::queue_new<rz::WorkerEvent>();
  auto [screen_commands, worker_commands] = rz::queue_new<rz::SessionCommand>();
  rz::SessionHandle handle{.commands = std::move(screen_commands), .events = std::move(from_worker)};
  bool tee_met = false;
  {
    tovrin::app::code::SessionWatchTee tee(handle, watch);
    std::vector<Page> reader(1);
    if (!page_open(reader[0], port, key) || !pages_have(reader, 1, Clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "watch page: the tee's page couldn't connect\n");
      return 1;
    }
    const TeeTimes paced = tee_stream(worker, handle.events, reader[0], 1000, std::chrono::microseconds(500));
    const TeeTimes burst = tee_stream(worker, handle.events, reader[0], 1000, std::chrono::microseconds(0));
    tee_met = paced.screen_ms > 0 && paced.page_ms > 0 && paced.page_ms <= 2 * paced.screen_ms;
    std::printf("watch page: 1000 pieces at 2000 a second through the tee: on the screen in %.1f ms, on the page in "
                "%.1f ms (goal: within 2x the screen's): %s\n",
                paced.screen_ms, paced.page_ms, tee_met ? "met" : "MISSED");
    std::printf("watch page: 1000 pieces at once through the tee: on the screen in %.1f ms, on the page in %.1f ms\n",
                burst.screen_ms, burst.page_ms);
    ::shutdown(reader[0].fd, SHUT_RDWR);
    reader[0].reader.join();
    ::close(reader[0].fd);
    worker = rz::QueueSender<rz::WorkerEvent>();
  }

  for (Page& p : pages) ::shutdown(p.fd, SHUT_RDWR);
  for (Page& p : pages) {
    p.reader.join();
    ::close(p.fd);
  }
  watch.reset();
  guard.reset();
  io.stop();
  serving.join();
  return kept_up && all_fast && per <= 0.05 && tee_met ? 0 : 1;
}
