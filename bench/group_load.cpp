// A private group under load, whole processes. First: A hosts group home with
// the engine stand-in, three members each serve the group on their own proxy, and
// twenty streams a member ask at once for ten minutes (an argument gives other
// seconds); the same requests asked of the engine directly, the two roads
// taking turns every 10 s. Every answer must come whole with a receipt A signed (its
// events log counts them; any that reached a caller must verify under A's node
// key), the added time at the 99th percentile stay within 5 ms, and
// A's memory at the end stay within 10 % of what it held a tenth of the way in.
// The engine stand-in serves its answers side by side, a piece every millisecond
// (an argument gives another pace; 0 answers as fast as it can, which shows the
// road's own ceiling rather than what it adds to an answer). Then: five computers
// of the group host it, a sixth asks, and one host is killed every 30 s (and
// started again): every answer must still come whole. Exits 1 when a figure
// misses its goal.
//
// bench_group_load [SECONDS [KILLS [STREAMS [MEMBERS [PIECE_MS]]]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "cli/app/groups/give_take.hpp"
#include "testing/loopback.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "bench/group_bench.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json::Json;
using namespace tovrin::bench_group;

// The answers a host runs on its engine at once.
constexpr int kHostSlots = 4;
// The host's 4 slots and the bench's 4 direct ones, and room for the host's other asks.
constexpr int kStandInProcesses = 12;

constexpr char kWords[] = "one, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve";

struct Answer {
  bool whole = false;     // every word, then [DONE]
  double ms = 0;          // from sending to the last byte
  int receipts = 0;       // receipt lines that verified
  int bad_receipts = 0;   // receipt lines that didn't
  std::string head;       // the first bytes, to tell why it failed
};

// One streamed request on a fresh loopback connection, read to its end. A
// receipt line is verified under `answerer` when one is given.
Answer ask_once(std::uint16_t port, const std::string& key, const std::optional<std::array<std::uint8_t, 32>>& answerer) {
  const std::string body =
      Json{{"model", "m"}, {"stream", true}, {"max_tokens", 64}, {"stream_options", {{"include_usage", true}}},
           {"messages", {{{"role", "user"}, {"content", "Write the numbers from one to twelve in words."}}}}}.dump();
  const StreamedAnswer got = post_streamed(port, key, body);
  Answer a;
  a.ms = got.ms;
  a.head = got.head;
  const std::string& all = got.body;
  std::string text;
  bool done = false;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(": tovrin-receipt ")) {
      bool good = false;
      if (answerer) good = app::groups::receipt_from_text(line.substr(17), *answerer).has_value();
      ++(good ? a.receipts : a.bad_receipts);
      continue;
    }
    if (line == "data: [DONE]") {
      done = true;
      continue;
    }
    if (!line.starts_with("data: {")) continue;
    const Json chunk = Json::parse(line.substr(6), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty())
      continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string())
      text += delta["content"].get<std::string>();
  }
  a.whole = done && text == kWords;
  return a;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The receipts a host signed, counted from outside: its events log gets one
// "job" line for each, after the receipt is signed and before the answer's
// last line leaves. The log is cut to its newer half when it passes 1 MiB, so
// it is read every second and, after a cut, read on from the lines last seen.
struct SignedCount {
  fs::path file;
  long jobs = 0;
  std::vector<std::string> tail;  // the last complete lines seen

  void poll() {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0) {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    // Where the last lines seen stand now: at the same place when the file only
    // grew, nearer the start once the host trimmed it (the trim writes a new
    // file, whose inode number may be one an earlier file had, so the inode
    // alone can't tell). Not found: every line is new.
    std::size_t from = 0;
    if (!tail.empty())
      for (std::size_t end = lines.size(); end >= tail.size(); --end)
        if (std::equal(tail.begin(), tail.end(), lines.begin() + static_cast<std::ptrdiff_t>(end - tail.size()))) {
          from = end;
          break;
        }
    for (std::size_t i = from; i < lines.size(); ++i) jobs += lines[i].find("\"kind\":\"job\"") != std::string::npos;
    tail.assign(lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), 32)), lines.end());
  }
};

// Steady-clock seconds: CLOCK_MONOTONIC, as the engine stand-in's times read it.
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct Span {
  double from = 0, to = 0;
};

// Slots taken in the order they were asked for, as the host's queue gives its
// own computers theirs.
class FifoSlots {
 public:
  explicit FifoSlots(long slots) : slots_(slots) {}
  void acquire() {
    std::unique_lock held(lock_);
    const long ticket = next_++;
    turn_.wait(held, [&] { return ticket < released_ + slots_; });
  }
  void release() {
    {
      std::lock_guard held(lock_);
      ++released_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable turn_;
  long slots_, next_ = 0, released_ = 0;
};

struct Tally {
  std::mutex lock;
  std::vector<Span> group_spans, direct_spans;  // from sending to the last byte
  std::vector<double> direct_waits;             // the wait for one of the bench's engine slots, ms
  std::vector<double> group_ms, direct_ms;  // whole answers, from asking (a slot's wait counts) to the end
  long asked = 0, whole = 0, receipts = 0, bad_receipts = 0, direct_broken = 0;
  std::string first_broken;
};

// The seconds of `spans` that fall in [from, to], over its length: how many ran at once on average.
double at_once(const std::vector<Span>& spans, double from, double to) {
  double sum = 0;
  for (const Span& x : spans) sum += std::max(0.0, std::min(x.to, to) - std::max(x.from, from));
  return to > from ? sum / (to - from) : 0;
}

double mean_ms(const std::vector<Span>& spans) {
  double sum = 0;
  for (const Span& x : spans) sum += x.to - x.from;
  return spans.empty() ? 0 : 1000 * sum / double(spans.size());
}

// The two roads take turns of kTurnSeconds, the group's first: the seconds of
// [from, to] that were the group's turns (or the direct road's).
constexpr double kTurnSeconds = 10;
double turn_seconds(double from, double to, double turns_from, bool group) {
  double sum = 0;
  for (double at = turns_from; at < to; at += kTurnSeconds) {
    const bool groups_turn = std::llround((at - turns_from) / kTurnSeconds) % 2 == 0;
    if (groups_turn == group) sum += std::max(0.0, std::min(at + kTurnSeconds, to) - std::max(at, from));
  }
  return sum;
}

// Answers that ended in [from, to].
long ended_inside(const std::vector<Span>& spans, double from, double to) {
  return std::count_if(spans.begin(), spans.end(), [&](const Span& x) { return x.to >= from && x.to <= to; });
}

// After a job of `jobs` ends at the engine, how soon the next one of them begins there, ms.
std::vector<double> next_begins_ms(const std::vector<Span>& jobs) {
  std::vector<double> begins, gaps;
  for (const Span& x : jobs) begins.push_back(x.from);
  std::sort(begins.begin(), begins.end());
  for (const Span& x : jobs) {
    auto next = std::lower_bound(begins.begin(), begins.end(), x.to);
    if (next != begins.end() && *next - x.to < 1.0) gaps.push_back(1000 * (*next - x.to));
  }
  return gaps;
}

std::vector<double> lengths_ms(const std::vector<Span>& spans) {
  std::vector<double> out;
  for (const Span& x : spans) out.push_back(1000 * (x.to - x.from));
  return out;
}

// Where a group answer's time goes beside the engine's own: the engine stand-in
// wrote when each streamed answer began and ended there (a host's job or one
// asked directly); the bench knows when it asked and when the answer ended.
void time_taken_apart(const fs::path& times, const Tally& tally, double from, double to, double turns_from) {
  std::vector<Span> engine_group, engine_direct;
  std::ifstream in(times);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("began") || !j.contains("ended")) continue;
    const Span x{j["began"].get<double>(), j["ended"].get<double>()};
    if (x.from < from || x.to > to) continue;
    (j.value("job", false) ? engine_group : engine_direct).push_back(x);
  }
  auto inside = [&](const std::vector<Span>& spans) {
    std::vector<Span> out;
    for (const Span& x : spans)
      if (x.from >= from && x.to <= to) out.push_back(x);
    return out;
  };
  const std::vector<Span> group = inside(tally.group_spans), direct = inside(tally.direct_spans);
  const std::vector<double> gaps = next_begins_ms(engine_group), direct_gaps = next_begins_ms(engine_direct);
  std::printf("group_load: where the time goes (after the first tenth): %zu group and %zu direct answers; at the "
              "engine a group job takes p50 %.2f ms (a direct one %.2f ms); a group answer takes p50 %.2f ms from "
              "the member's ask (a direct one %.2f ms once it has one of the bench's slots, which it waited for "
              "%.2f ms on average)\n",
              group.size(), direct.size(), percentile(lengths_ms(engine_group), 0.5),
              percentile(lengths_ms(engine_direct), 0.5), percentile(lengths_ms(group), 0.5),
              percentile(lengths_ms(direct), 0.5),
              tally.direct_waits.empty() ? 0.0
                                         : std::accumulate(tally.direct_waits.begin(), tally.direct_waits.end(), 0.0) /
                                               double(tally.direct_waits.size()));
  std::printf("group_load: at once, on average: group answers asked %.1f, running at the engine %.2f (the host's "
              "slots: %d); direct answers asked %.1f, running at the engine %.2f; a group answer spends %.2f ms "
              "outside the engine on average; the host's next job begins at the engine p50 %.3f ms, p99 %.3f ms "
              "after one ends (the bench's next direct one p50 %.3f ms, p99 %.3f ms)\n",
              at_once(group, from, to), at_once(engine_group, from, to), kHostSlots, at_once(direct, from, to),
              at_once(engine_direct, from, to), mean_ms(group) - mean_ms(engine_group), percentile(gaps, 0.5),
              percentile(gaps, 0.99), percentile(direct_gaps, 0.5), percentile(direct_gaps, 0.99));
  // Every stream waits in one queue for 4 slots, so an answer's time is about the
  // answers ahead of it over the road's answers a second: a road that serves a
  // share fewer adds about that share to every answer.
  const double group_seconds = turn_seconds(from, to, turns_from, true),
               direct_seconds = turn_seconds(from, to, turns_from, false);
  const double group_rate = group_seconds > 0 ? double(ended_inside(tally.group_spans, from, to)) / group_seconds : 0;
  const double direct_rate =
      direct_seconds > 0 ? double(ended_inside(tally.direct_spans, from, to)) / direct_seconds : 0;
  std::printf("group_load: answers a second in each road's own turns (after the first tenth): through the group %.0f, "
              "directly %.0f (%.3f of direct)\n",
              group_rate, direct_rate, direct_rate > 0 ? group_rate / direct_rate : 0.0);
}

int load(int seconds, int per_member, int member_count, double piece_ms) {
  TempDir dir;
  GroupHome a(dir.path(), "a");
  std::vector<std::unique_ptr<GroupHome>> members;
  for (int i = 0; i < member_count; ++i)
    members.push_back(std::make_unique<GroupHome>(dir.path(), "m" + std::to_string(i)));
  if (a.tovrin({"init", "--groups-only"}).status != 0) return 1;
  for (auto& m : members)
    if (m->tovrin({"init", "--groups-only"}).status != 0) return 1;
  if (a.tovrin({"group", "create", "home", "--label", "tower"}).status != 0) return 1;
  const std::uint16_t engine_port = closed_port();
  const fs::path times = dir.path() / "engine-times.jsonl";
  // The stand-in serves from processes of its own, as an engine's slots run side by
  // side: in one process its answers take turns at the interpreter, so an answer
  // there slows with the others running beside it, and whichever road keeps more
  // of them running at once is the slower for it. At a piece a millisecond (a
  // thousand tokens a second a stream, faster than engines write on computers of
  // this kind) both roads wait for the engine, and the difference is the road's.
  auto hosting = host(a, dir.path(), "a",
                      json::dump_compact(Json{{"model", "m"},
                                              {"tokens", "words"},
                                              {"log", "/dev/null"},
                                              {"times", times.string()},
                                              {"processes", kStandInProcesses},
                                              {"piece_ms", piece_ms}}),
                      engine_port);
  if (!hosting) return 1;
  const auto decoded = hex_decode_array<32>(a.node_hex());
  const std::optional<std::array<std::uint8_t, 32>> answerer =
      decoded ? std::optional<std::array<std::uint8_t, 32>>(*decoded) : std::nullopt;
  std::vector<std::unique_ptr<BackgroundChild>> proxies;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (const std::string why = join_by_invite(a, *members[i], "00112233445566778899aabbccddee5" + std::to_string(i),
                                               "m" + std::to_string(i));
        !why.empty()) {
      std::printf("group_load: a member couldn't join: %s\n", why.c_str());
      return 1;
    }
    ports.push_back(closed_port());
    auto p = serve(*members[i], dir.path(), "s" + std::to_string(i), ports.back());
    if (!p) return 1;
    proxies.push_back(std::move(p));
    keys.push_back(read_file(members[i]->home / "session-token"));
  }

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  // The engine asked directly takes as many answers at once as the host gives
  // it (its job slots), in the order asked, so both roads queue alike and only
  // the road differs. The requests ask for at most 64 tokens (the answer is 12
  // words): with the default of 8,192 the host's window of 32,768 runs 3 jobs at
  // once, not the 4 the direct side was given. They ask for usage, as the host
  // asks its engine for its jobs, so that the engine streams the same lines.
  FifoSlots engine_slots(kHostSlots);
  // The two roads take turns by the clock, 10 s each, every stream asking the
  // one whose turn it is: each road then has all 60 streams queued for its 4
  // slots, as a host under this load has, and the added time at a percentile is
  // the group's answers' less the direct ones' at that percentile. (Asked one
  // after the other, request by request, the streams gather on whichever road
  // is the slower by any margin: 57 of the 60 waited on the group's side while
  // 2.7 were on the direct one, which turned 1 ms more a slot into 150 ms more an
  // answer. Asked at the same moment, they gathered on the direct side instead.)
  const auto turns_from = Clock::now();
  const double turns_from_s = now_s();
  auto group_turn = [&] {
    return (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - turns_from).count() /
            static_cast<long>(kTurnSeconds)) % 2 == 0;
  };
  for (std::size_t m = 0; m < members.size(); ++m)
    for (int s = 0; s < per_member; ++s)
      streams.emplace_back([&, m] {
        while (!stop.load()) {
          if (!group_turn()) {
            // The wait for a slot counts, as the wait for one of the host's does.
            const auto asked = Clock::now();
            engine_slots.acquire();
            const double wait = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            const double from = now_s();
            Answer direct = ask_once(engine_port, "", std::nullopt);
            engine_slots.release();
            const Span span{from, now_s()};
            direct.ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            std::lock_guard held(tally.lock);
            if (!direct.whole) {
              ++tally.direct_broken;
              continue;
            }
            tally.direct_spans.push_back(span);
            tally.direct_waits.push_back(wait);
            tally.direct_ms.push_back(direct.ms);
            continue;
          }
          const double from = now_s();
          const Answer group = ask_once(ports[m], keys[m], answerer);
          const Span span{from, now_s()};
          std::lock_guard held(tally.lock);
          ++tally.asked;
          tally.whole += group.whole;
          tally.receipts += group.receipts;
          tally.bad_receipts += group.bad_receipts;
          if (!group.whole && tally.first_broken.empty()) tally.first_broken = group.head;
          if (!group.whole) continue;
          tally.group_spans.push_back(span);
          tally.group_ms.push_back(group.ms);
        }
      });
  SignedCount signed_receipts{a.home / "host-log.jsonl"};
  signed_receipts.poll();
  signed_receipts.jobs = 0;  // only the jobs of the load
  const auto start = Clock::now();
  // The journal is read every second from the start: the host trims it past
  // 1 MiB, and lines not read before a trim can't be counted after it.
  for (const auto early = start + std::chrono::seconds(std::max(1, seconds / 10)); Clock::now() < early;) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::seconds(1), early - Clock::now()));
    signed_receipts.poll();
  }
  const long rss_early = rss_kib(hosting->pid());
  long asked_early = 0;
  {
    std::lock_guard held(tally.lock);
    asked_early = tally.asked;
  }
  const double window_from = now_s();
  const double host_cpu_early = cpu_ms_of(hosting->pid());
  double proxies_cpu_early = 0;
  for (auto& p : proxies) proxies_cpu_early += cpu_ms_of(p->pid());
  for (auto next = start + std::chrono::seconds(60); Clock::now() < start + std::chrono::seconds(seconds);) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    signed_receipts.poll();
    if (Clock::now() >= next) {
      std::lock_guard held(tally.lock);
      std::printf("group_load: %3.0f s: %ld answers (%ld whole), %ld receipts signed, host %ld KiB\n",
                  std::chrono::duration<double>(Clock::now() - start).count(), tally.asked, tally.whole,
                  signed_receipts.jobs, rss_kib(hosting->pid()));
      std::fflush(stdout);
      next += std::chrono::seconds(60);
    }
  }
  const double window_to = now_s();
  const long rss_late = rss_kib(hosting->pid());
  const double host_cpu_late = cpu_ms_of(hosting->pid());
  double proxies_cpu_late = 0;
  for (auto& p : proxies) proxies_cpu_late += cpu_ms_of(p->pid());
  long asked_late = 0;
  {
    std::lock_guard held(tally.lock);
    asked_late = tally.asked;
  }
  stop = true;
  for (auto& t : streams) t.join();
  signed_receipts.poll();

  const double p50 = percentile(tally.group_ms, 0.5) - percentile(tally.direct_ms, 0.5),
               p99 = percentile(tally.group_ms, 0.99) - percentile(tally.direct_ms, 0.99);
  const double growth = rss_early > 0 ? 100.0 * double(rss_late - rss_early) / double(rss_early) : 100.0;
  const long lost = tally.asked - tally.whole;
  std::printf("group_load: %d members x %d streams for %d s: %ld answers, %ld lost or cut%s%s\n", member_count,
              per_member, seconds,
              tally.asked,
              lost, lost ? "; the first: " : "", lost ? tally.first_broken.c_str() : "");
  // A member's proxy keeps the host's receipt lines to itself, and a member
  // checks a receipt only to count a friend's computer's work (the group
  // receipts test shows that): what shows from outside is what the host signed.
  std::printf("group_load: receipts: %ld signed by the host for %ld whole answers, %ld passed on to a caller, %ld of them "
              "not verifying under the host's key (goal: one signed a whole answer, none bad)%s\n",
              signed_receipts.jobs, tally.whole, tally.receipts + tally.bad_receipts, tally.bad_receipts,
              signed_receipts.jobs >= tally.whole && tally.bad_receipts == 0 ? ": every receipt signed" : "");
  std::printf("group_load: through the group p50 %.2f ms, p99 %.2f ms; directly p50 %.2f ms, p99 %.2f ms (%zu and %zu "
              "whole answers, the roads in turns)\n",
              percentile(tally.group_ms, 0.5), percentile(tally.group_ms, 0.99), percentile(tally.direct_ms, 0.5),
              percentile(tally.direct_ms, 0.99), tally.group_ms.size(), tally.direct_ms.size());
  std::printf("group_load: added over asking the engine directly: p50 %.2f ms, p99 %.2f ms (goal: p99 at most 5 ms)%s\n",
              p50, p99, tally.direct_broken ? " (some direct answers broke)" : "");
  std::printf("group_load: host memory %ld KiB a tenth of the way in, %ld KiB at the end: %+.1f %% (goal: at most +10 %%)\n",
              rss_early, rss_late, growth);
  time_taken_apart(times, tally, window_from, window_to, turns_from_s);
  const double answers_timed = double(std::max(1L, asked_late - asked_early));
  std::printf("group_load: CPU an answer (after the first tenth): the host %.2f ms, the members' proxies %.2f ms\n",
              (host_cpu_late - host_cpu_early) / answers_timed, (proxies_cpu_late - proxies_cpu_early) / answers_timed);
  const bool met = lost == 0 && tally.asked > 0 && tally.bad_receipts == 0 && signed_receipts.jobs >= tally.whole &&
                   p99 <= 5.0 && growth <= 10.0;
  std::printf("group_load: load %s\n", met ? "met" : "MISSED");
  for (auto& p : proxies) p->terminate(SIGINT);
  hosting->terminate(SIGTERM);
  return met ? 0 : 1;
}

int pool_with_kills(int kills) {
  TempDir dir;
  std::vector<std::unique_ptr<GroupHome>> hosts;
  for (int i = 0; i < 5; ++i) hosts.push_back(std::make_unique<GroupHome>(dir.path(), "h" + std::to_string(i)));
  GroupHome asker(dir.path(), "c");
  for (auto& h : hosts)
    if (h->tovrin({"init", "--groups-only"}).status != 0) return 1;
  if (asker.tovrin({"init", "--groups-only"}).status != 0) return 1;
  if (hosts[0]->tovrin({"group", "create", "home", "--label", "h0"}).status != 0) return 1;
  std::vector<std::uint16_t> engine_ports;
  std::vector<std::unique_ptr<BackgroundChild>> running(hosts.size());
  // The engines stream slowly enough that kills fall inside answers.
  const std::string knobs = R"({"model": "m", "tokens": "words", "log": "/dev/null", "piece_ms": 40})";
  for (std::size_t i = 0; i < hosts.size(); ++i) engine_ports.push_back(closed_port());
  if (!(running[0] = host(*hosts[0], dir.path(), "h0", knobs, engine_ports[0]))) return 1;
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    if (const std::string why =
            join_by_invite(*hosts[0], *hosts[i], "00112233445566778899aabbccddee6" + std::to_string(i), "h" + std::to_string(i));
        !why.empty()) {
      std::printf("group_load: a host couldn't join: %s\n", why.c_str());
      return 1;
    }
    if (!(running[i] = host(*hosts[i], dir.path(), "h" + std::to_string(i), knobs, engine_ports[i]))) return 1;
  }
  if (const std::string why = join_by_invite(*hosts[0], asker, "00112233445566778899aabbccddee70", "c"); !why.empty()) {
    std::printf("group_load: the asker couldn't join: %s\n", why.c_str());
    return 1;
  }
  // Where the asker saw each host, as a group file keeps the addresses members were seen at.
  Json file = asker.group_file("home");
  for (std::size_t i = 1; i < hosts.size(); ++i) file["seen"][hosts[i]->node_hex()] = read_file(hosts[i]->home / "endpoint.json");
  write_file(asker.home / "groves" / "home.json", json::dump_compact(file));
  const std::uint16_t port = closed_port();
  auto proxy = serve(asker, dir.path(), "c-serve", port);
  if (!proxy) return 1;
  const std::string key = read_file(asker.home / "session-token");

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  for (int s = 0; s < 10; ++s)
    streams.emplace_back([&] {
      while (!stop.load()) {
        const Answer a = ask_once(port, key, std::nullopt);
        std::lock_guard held(tally.lock);
        ++tally.asked;
        tally.whole += a.whole;
        if (!a.whole && tally.first_broken.empty()) tally.first_broken = a.head;
      }
    });
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const std::size_t victim = 1 + static_cast<std::size_t>(k) % (hosts.size() - 1);
    running[victim]->signal(SIGKILL);
    running[victim]->status();
    running[victim] = host(*hosts[victim], dir.path(), "h" + std::to_string(victim) + "-" + std::to_string(k), knobs,
                           engine_ports[victim]);
    if (!running[victim]) break;
  }
  stop = true;
  for (auto& t : streams) t.join();
  const long lost = tally.asked - tally.whole;
  std::printf("group_load: a pool of 5 hosts, one killed every 30 s (%d kills): %ld answers, %ld lost or cut%s%s\n",
              kills, tally.asked, lost, lost ? "; the first: " : "", lost ? tally.first_broken.c_str() : "");
  const bool met = lost == 0 && tally.asked > 0;
  std::printf("group_load: pool %s\n", met ? "met" : "MISSED");
  proxy->terminate(SIGINT);
  for (auto& r : running)
    if (r) r->terminate(SIGTERM);
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int kills = argc > 2 ? std::atoi(argv[2]) : 6;
  // Nothing the computers announce or look up leaves this machine: a network of
  // our own with only loopback, where that can be had.
  if (::unshare(CLONE_NEWNET) == 0 && !loopback_up()) {
    std::printf("group_load: loopback didn't come up in its own network\n");
    return 1;
  }
  const int per_member = argc > 3 ? std::atoi(argv[3]) : 20;
  const int member_count = argc > 4 ? std::atoi(argv[4]) : 3;
  const double piece_ms = argc > 5 ? std::atof(argv[5]) : 1.0;
  const int first = load(seconds, per_member, member_count, piece_ms);
  const int second = pool_with_kills(kills);
  return first || second;
}
