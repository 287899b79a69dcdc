// A long answer drawn by the full-screen session, measured from outside as a
// person sees it: whole processes in one tmux server at 120 × 40, `tovrin code`
// in one of its sessions and `cat` of the same bytes in another, the two taken
// in turns within each run. The model is a stand-in of this program's own that
// has its whole answer ready as bytes (66 KB of text in 4,185 pieces, written
// in one write), so the answer's own making stays out of the figure. Both
// figures run from Enter (just before tmux is told to send it) to the answer's
// last line on the screen, read by `capture-pane` as fast as tmux answers; the
// session's figure is split at the model's request reaching the stand-in (what
// the turn's start takes before it asks). Beside it, for what a person sees of
// the whole answer: the time until the answer has settled into the transcript
// above the live area (the first figure may come from the live line's last
// line). The median of a few runs of each. Goal: within 1.5 × cat's. Exits 1
// when it is missed.
//
// bench_screen_stream [RUNS [TOVRIN_BINARY]]: another build's program may be
// measured beside this one's cat in the same run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"

namespace {

using namespace tovrin::testing;
using Clock = std::chrono::steady_clock;
using tovrin::json::Json;

constexpr int kPieces = 4185;
constexpr std::size_t kAnswerBytes = 66 * 1024;
constexpr int kWidth = 120, kHeight = 40;
constexpr const char* kMessage = "tell me a long story";

// Lines of prose, cut into pieces of about the same size; the last piece is the
// end marker whole, so it shows only once everything before it has.
std::vector<std::string> answer_pieces(const std::string& marker) {
  std::string body;
  for (int n = 1; body.size() + marker.size() + 2 < kAnswerBytes; ++n)
    body += "Line " + std::to_string(n) + " of the long answer, with a few more words to fill it out.\n";
  body.resize(kAnswerBytes - marker.size() - 2);
  body += "\n\n";
  std::vector<std::string> pieces;
  const std::size_t per = body.size() / (kPieces - 1);
  for (std::size_t at = 0; at < body.size() && pieces.size() + 1 < kPieces;) {
    const std::size_t take = pieces.size() + 2 == kPieces ? body.size() - at : per;
    pieces.push_back(body.substr(at, take));
    at += take;
  }
  pieces.push_back(marker);
  return pieces;
}

Json chunk(const Json& delta, const Json& finish = nullptr) {
  return Json{{"id", "chatcmpl-bench"},
              {"object", "chat.completion.chunk"},
              {"created", 0},
              {"model", "stub-model"},
              {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

std::string sse(const Json& data) { return "data: " + data.dump() + "\n\n"; }

std::string http_answer(const std::string& type, const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer as an OpenAI-compatible server streams it, head and every piece.
std::string model_answer(const std::vector<std::string>& pieces) {
  std::string events = sse(chunk(Json{{"role", "assistant"}, {"content", ""}}));
  for (const std::string& p : pieces) events += sse(chunk(Json{{"content", p}}));
  events += sse(chunk(Json::object(), "stop"));
  events += sse(Json{{"id", "chatcmpl-bench"},
                     {"object", "chat.completion.chunk"},
                     {"created", 0},
                     {"model", "stub-model"},
                     {"choices", Json::array()},
                     {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}});
  events += "data: [DONE]\n\n";
  return http_answer("text/event-stream", events);
}

// The model: a loopback HTTP/1.1 server whose answers are ready as bytes before
// the session starts, each written in one write as its request's last byte
// comes. It keeps the time the chat request came.
class ReadyModel {
 public:
  explicit ReadyModel(std::string chat) : chat_(std::move(chat)) {
    const Json listing = {{"object", "list"},
                          {"data", Json::array({{{"id", "stub-model"}, {"object", "model"}, {"owned_by", "bench"}}})}};
    models_ = http_answer("application/json", listing.dump());
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("screen stream: the model's socket");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~ReadyModel() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
  }
  ReadyModel(const ReadyModel&) = delete;
  ReadyModel& operator=(const ReadyModel&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<Clock::time_point> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void accept_all() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Requests one after another on a kept connection: the head, then as many
  // bytes of body as it announces.
  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, head_end + 4 + length);
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string* answer = &not_found_;
      if (line.starts_with("post /v1/chat/completions")) {
        {
          std::lock_guard lock(mutex_);
          if (!asked_) asked_ = Clock::now();
        }
        answer = &chat_;
      } else if (line.starts_with("get /v1/models")) {
        answer = &models_;
      }
      for (std::size_t at = 0; at < answer->size();) {
        const ssize_t n = ::write(fd, answer->data() + at, answer->size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    }
  }

  const std::string chat_;
  std::string models_;
  const std::string not_found_ = http_answer("text/plain", "no route\n", 404);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> asked_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// The screen of tmux's session `name` polled as fast as tmux answers, until
// `found` holds (or 30 s).
template <class Found>
std::optional<Clock::time_point> seen(CodeTerminal& term, const std::string& name, Found&& found) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (found(term.tmux({"capture-pane", "-p", "-t", name}).out)) return Clock::now();
  }
  return std::nullopt;
}

// Whether the screen shows `marker` settled into the transcript: a line of its
// own after the answer's margin of seven columns (the live line shows it
// beside the mascot).
bool settled_on(const std::string& screen, const std::string& marker) {
  return ("\n" + screen).find("\n       " + marker + "\n") != std::string::npos;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The program measured: this build's, unless another is named.
std::string program = TOVRIN_BINARY;

// The session's times from Enter: the model asked, the answer's end shown (in
// the live line or the transcript, whichever comes first), and the whole answer
// settled into the transcript above the live area.
struct SessionDrawn {
  double asked_ms = 0, end_ms = 0, settled_ms = 0;
};

// One tmux server for the run: `tovrin code` in its session "t", a plain
// shell for cat in its session "c", both at the same size.
void open_cat_shell(CodeTerminal& term) {
  std::string command = "env -i";
  for (const auto& [k, v] : term.env()) command += " " + CodeTerminal::quoted(k + "=" + v);
  command += " /bin/sh";
  term.tmux({"new-session", "-d", "-s", "c", "-x", std::to_string(kWidth), "-y", std::to_string(kHeight), "-c",
             term.t().string(), command});
}

std::optional<SessionDrawn> tovrin_run(CodeTerminal& term, const std::string& marker) {
  ReadyModel model(model_answer(answer_pieces(marker)));
  std::filesystem::remove(term.t() / "stty");
  // As `run_code` types it, with the program measured.
  term.type(CodeTerminal::quoted(program) + " code --server " + model.base_url() +
            "/v1 --model stub-model --mode ask; echo $? >" + CodeTerminal::quoted((term.t() / "rc").string()) +
            "; stty -a >" + CodeTerminal::quoted((term.t() / "stty").string()));
  if (!term.wait_screen("type a task", std::chrono::seconds(60))) {
    std::printf("screen stream: the session didn't start:\n%s\n", term.screen().c_str());
    return std::nullopt;
  }
  term.type_only(kMessage);
  if (!term.wait_screen(kMessage, std::chrono::seconds(5))) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the window in which Enter makes a new line
  const Clock::time_point enter = Clock::now();
  term.keys("Enter");
  const std::optional<Clock::time_point> end =
      seen(term, "t", [&](const std::string& screen) { return screen.find(marker) != std::string::npos; });
  if (!end) std::printf("screen stream: the answer wasn't drawn:\n%s\n", term.screen().c_str());
  std::optional<Clock::time_point> settled;
  if (end) settled = seen(term, "t", [&](const std::string& screen) { return settled_on(screen, marker); });
  if (end && !settled) std::printf("screen stream: the answer didn't settle:\n%s\n", term.screen().c_str());
  (void)term.wait_screen("DONE", std::chrono::seconds(20));
  term.type("/quit");
  (void)term.exit_status();
  const std::optional<Clock::time_point> asked = model.asked();
  if (!end || !settled || !asked) return std::nullopt;
  return SessionDrawn{ms_between(enter, *asked), ms_between(enter, *end), ms_between(enter, *settled)};
}

std::optional<double> cat_run(CodeTerminal& term, const std::string& marker) {
  std::string bytes;
  for (const std::string& p : answer_pieces(marker)) bytes += p;
  bytes += "\n";
  write_file(term.t() / "answer.txt", bytes);
  term.tmux({"send-keys", "-t", "c", "-l", "clear"});
  term.tmux({"send-keys", "-t", "c", "Enter"});
  (void)seen(term, "c", [](const std::string& screen) { return screen.find("clear") == std::string::npos; });
  term.tmux({"send-keys", "-t", "c", "-l", "cat " + CodeTerminal::quoted((term.t() / "answer.txt").string())});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const Clock::time_point enter = Clock::now();
  term.tmux({"send-keys", "-t", "c", "Enter"});
  const std::optional<Clock::time_point> end =
      seen(term, "c", [&](const std::string& screen) { return screen.find(marker) != std::string::npos; });
  if (!end) std::printf("screen stream: cat's output wasn't drawn\n");
  if (!end) return std::nullopt;
  return ms_between(enter, *end);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) program = argv[2];
  std::vector<double> asked_ms, tovrin_ms, settled_ms, cat_ms;
  for (int i = 0; i < runs; ++i) {
    CodeTerminal term;
    term.use_sandbox_stand_in();
    term.open_shell(kWidth, kHeight);
    open_cat_shell(term);
    const std::string marker = "end of the long answer " + std::to_string(i) + ".";
    // Cat first in even runs, the session first in odd ones.
    std::optional<double> c;
    std::optional<SessionDrawn> t;
    if (i % 2 == 0) c = cat_run(term, marker);
    t = tovrin_run(term, marker);
    if (i % 2 == 1) c = cat_run(term, marker);
    if (!c || !t) return 1;
    cat_ms.push_back(*c);
    asked_ms.push_back(t->asked_ms);
    tovrin_ms.push_back(t->end_ms);
    settled_ms.push_back(t->settled_ms);
    std::printf("screen stream: run %d: tovrin %.1f ms (asked at %.1f, settled %.1f), cat %.1f ms\n", i + 1,
                t->end_ms, t->asked_ms, t->settled_ms, *c);
    std::fflush(stdout);
  }
  const double t = median(tovrin_ms), asked = median(asked_ms), settled = median(settled_ms), c = median(cat_ms);
  const double floor = std::max(c, 1.0);
  std::printf("screen stream: a 66 KB answer in %d pieces, Enter to its last line on screen: %.1f ms (the model asked "
              "at %.1f); cat of the same bytes in the same tmux %.1f ms: %.2fx (goal within 1.5x)\n",
              kPieces, t, asked, c, t / floor);
  std::printf("screen stream: the whole answer settled into the transcript %.1f ms after Enter: %.2fx cat (no goal)\n",
              settled, settled / floor);
  return t <= 1.5 * floor ? 0 : 1;
}
