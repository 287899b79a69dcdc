// A long answer drawn by the full-screen session, measured from outside as a
// person sees it: `tovrin code` in tmux at 120 × 40 against the scripted model,
// whose answer of 66 KB comes in 4,100 pieces (in one write, so the stand-in's
// own speed stays out of the figure), beside `cat` of the same bytes in the
// same kind of tmux. The session's figure runs from the model's request reaching
// the stand-in (its record of the request, written before it answers; the work
// of the turn's start before the request is the turn's, not the screen's) to
// the answer's last line on the screen; cat's from Enter to its last line. The
// median of a few runs of each. Beside it, for what a person sees of the whole
// answer: the time until the answer has settled into the transcript above the
// live area (the first figure may come from the live line's last line).
// Goal: within 2 × cat's. Exits 1 when it is missed.
//
// bench_screen_stream [RUNS [TOVRIN_BINARY]]: another build's program may be
// measured beside this one's cat in the same session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/scripted_server.hpp"

namespace {

using namespace tovrin::testing;
using Clock = std::chrono::steady_clock;
using tovrin::json::Json;

constexpr int kPieces = 4100;
constexpr std::size_t kAnswerBytes = 66 * 1024;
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

// The answer as the route machinery sends it: every piece in one write.
Json model_answer(const std::vector<std::string>& pieces) {
  std::string rest = sse(chunk(Json{{"role", "assistant"}, {"content", ""}}));
  for (const std::string& p : pieces) rest += sse(chunk(Json{{"content", p}}));
  rest += sse(chunk(Json::object(), "stop"));
  rest += sse(Json{{"id", "chatcmpl-bench"},
                   {"object", "chat.completion.chunk"},
                   {"created", 0},
                   {"model", "stub-model"},
                   {"choices", Json::array()},
                   {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}});
  rest += "data: [DONE]\n\n";
  return Json{{"status", 200},
              {"headers", {{"Content-Type", "text/event-stream"}}},
              {"events", Json::array({{{"raw", rest}}})}};
}

// The screen polled as fast as tmux answers, until `text` shows (or 30 s).
std::optional<Clock::time_point> seen(CodeTerminal& term, const std::string& text) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (term.screen().find(text) != std::string::npos) return Clock::now();
  }
  return std::nullopt;
}

// Whether the screen shows `marker` settled into the transcript: a line of its
// own after the answer's margin of seven columns (the live line shows it
// beside the mascot).
bool settled_on(const std::string& screen, const std::string& marker) {
  return ("\n" + screen).find("\n       " + marker + "\n") != std::string::npos;
}

// The time from `from` to `marker` shown.
std::optional<double> drawn_ms(CodeTerminal& term, Clock::time_point from, const std::string& marker) {
  const auto last = seen(term, marker);
  if (!last) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*last - from).count();
}

// The program measured: this build's, unless another is named.
std::string program = TOVRIN_BINARY;

// The session's two times: the answer's end shown (in the live line or the
// transcript, whichever comes first), and the whole answer settled into the
// transcript above the live area.
struct SessionDrawn {
  double end_ms = 0, settled_ms = 0;
};

std::optional<SessionDrawn> tovrin_run(int run) {
  const std::string marker = "end of the long answer " + std::to_string(run) + ".";
  const Json listing = {{"object", "list"},
                        {"data", Json::array({{{"id", "stub-model"}, {"object", "model"}, {"owned_by", "bench"}}})}};
  ScriptedServer model(Json{
      {"routes",
       Json::array({{{"method", "GET"},
                     {"path", "/v1/models"},
                     {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                               {"body", listing.dump()}}})}},
                    {{"method", "POST"},
                     {"path", "/v1/chat/completions"},
                     {"answers", Json::array({model_answer(answer_pieces(marker))})}}})}});
  CodeTerminal term;
  term.use_sandbox_stand_in();
  term.open_shell(120, 40);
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
  term.keys("Enter");
  std::optional<Clock::time_point> asked;
  for (const auto end = Clock::now() + std::chrono::seconds(30); !asked && Clock::now() < end;) {
    for (const Json& r : model.requests())
      if (r.value("path", "") == "/v1/chat/completions") asked = Clock::now();
  }
  if (!asked) {
    std::printf("screen stream: the model wasn't asked:\n%s\n", term.screen().c_str());
    return std::nullopt;
  }
  const std::optional<double> ms = drawn_ms(term, *asked, marker);
  if (!ms) std::printf("screen stream: the answer wasn't drawn:\n%s\n", term.screen().c_str());
  std::optional<Clock::time_point> settled;
  for (const auto end = Clock::now() + std::chrono::seconds(30); ms && !settled && Clock::now() < end;)
    if (settled_on(term.screen(), marker)) settled = Clock::now();
  if (ms && !settled) std::printf("screen stream: the answer didn't settle:\n%s\n", term.screen().c_str());
  (void)term.wait_screen("DONE", std::chrono::seconds(20));
  term.type("/quit");
  (void)term.exit_status();
  if (!ms || !settled) return std::nullopt;
  return SessionDrawn{*ms, std::chrono::duration<double, std::milli>(*settled - *asked).count()};
}

std::optional<double> cat_run(int run) {
  const std::string marker = "end of the long answer " + std::to_string(run) + ".";
  std::string bytes;
  for (const std::string& p : answer_pieces(marker)) bytes += p;
  bytes += "\n";
  CodeTerminal term;
  write_file(term.t() / "answer.txt", bytes);
  term.open_shell(120, 40);
  term.type_only("clear");
  term.keys("Enter");
  (void)term.wait_until([&] { return term.screen().find("clear") == std::string::npos; }, std::chrono::seconds(5));
  term.type_only("cat " + CodeTerminal::quoted((term.t() / "answer.txt").string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  term.keys("Enter");
  const std::optional<double> ms = drawn_ms(term, Clock::now(), marker);
  if (!ms) std::printf("screen stream: cat's output wasn't drawn:\n%s\n", term.screen().c_str());
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) program = argv[2];
  std::vector<double> tovrin_ms, settled_ms, cat_ms;
  for (int i = 0; i < runs; ++i) {
    const std::optional<double> c = cat_run(i);
    const std::optional<SessionDrawn> t = tovrin_run(i);
    if (!c || !t) return 1;
    cat_ms.push_back(*c);
    tovrin_ms.push_back(t->end_ms);
    settled_ms.push_back(t->settled_ms);
    std::printf("screen stream: run %d: tovrin %.1f ms (settled %.1f ms), cat %.1f ms\n", i + 1, t->end_ms,
                t->settled_ms, *c);
    std::fflush(stdout);
  }
  const double t = median(tovrin_ms), settled = median(settled_ms), c = median(cat_ms);
  const double floor = std::max(c, 1.0);
  std::printf("screen stream: a 66 KB answer in %d pieces drawn in %.1f ms; cat of the same bytes %.1f ms: %.2fx "
              "(goal within 2x)\n",
              kPieces, t, c, t / floor);
  std::printf("screen stream: the whole answer settled into the transcript in %.1f ms: %.2fx cat (no goal)\n", settled,
              settled / floor);
  return t <= 2 * floor ? 0 : 1;
}
