// The tests' hostile peer: dials another computer with the node key of its own
// home and does what a sound peer never does, printing one line of what the
// other side did about it.
//   hostile-peer NODE_ID ADDR_JSON ALPN CASE [ARGS]
//     request METHOD PATH [--body TEXT] [--body-bytes N] [--header NAME VALUE] [--header-bytes N]
//         one request written by hand; prints "STATUS BODY" or "closed: WHY"
//     streams N METHOD PATH   N requests at once on one connection; prints the count of each status
//     slow PATH SECONDS       a request head sent one byte a second; prints when the other side cut it
//     unread PATH BODY SECONDS  a request whose answer is never read, held that long
//     hello                   the connection alone; prints how the other side ended it
//     pair GROUP CODE         a spoken-code pairing with CODE that goes on to the finish even when
//                             the owner's proof shows the code was wrong; prints each step's answer
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/node_key.hpp"
#include "network/net/quic.hpp"
#include "network/rings-core/group_wire.hpp"
#include "network/rings-core/pake.hpp"

namespace tovrin::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Words {
  EndpointAddress to;
  std::string alpn;
  std::string which;
  std::vector<std::string> rest;
};

void say(const std::string& line) {
  const std::string out = outside_line(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Task<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAsTuple);
}

// The request's bytes as the case's words ask: a body of the given size, one
// header of the given size, any headers named.
std::string request_bytes(const std::vector<std::string>& w, std::size_t from) {
  const std::string method = w.at(from), path = w.at(from + 1);
  std::string body, headers = "host: tovrin-peer\r\n";
  for (std::size_t i = from + 2; i < w.size(); ++i) {
    if (w[i] == "--body" && i + 1 < w.size()) body = w[++i];
    else if (w[i] == "--body-bytes" && i + 1 < w.size()) body.assign(std::stoull(w[++i]), 'a');
    else if (w[i] == "--header-bytes" && i + 1 < w.size()) headers += "x-filler: " + std::string(std::stoull(w[++i]), 'h') + "\r\n";
    else if (w[i] == "--header" && i + 2 < w.size()) {
      headers += w[i + 1] + ": " + w[i + 2] + "\r\n";
      i += 2;
    }
  }
  if (!body.empty()) headers += "content-type: application/json\r\n";
  return method + " " + path + " HTTP/1.1\r\n" + headers + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Writes the request and reads its answer: "STATUS BODY" (the body's first 64 KiB
// bytes), or "closed: " and why.
Task<std::string> exchange(Stream& s, std::string bytes) {
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bytes), kAsTuple);
  if (wec) co_return "closed: writing: " + wec.message();
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(8u << 20);
  auto [rec, rn] = co_await bhttp::async_read(s, buffer, parser, kAsTuple);
  if (rec) co_return "closed: reading: " + rec.message();
  std::string body = parser.get().body();
  if (body.size() > 65536) body.resize(65536);
  co_return std::to_string(parser.get().result_int()) + " " + body;
}

Task<Result<Connection>> connect(const NetEndpoint& ep, const Words& w) {
  co_return co_await with_timeout(ep.dial(w.to, w.alpn), std::chrono::seconds(10));
}

Task<std::string> closed_text(const Connection& c) {
  auto reason = c.close_reason();
  co_return reason ? reason->text() : std::string("open");
}

Task<std::string> case_hello(const NetEndpoint& ep, const Words& w) {
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  // A refused protocol or computer is closed at once; a stream shows it too.
  auto s = co_await with_timeout(c->open_stream(), std::chrono::seconds(5));
  if (s) {
    const std::vector<std::string> words = {"GET", "/"};
    std::string got = co_await exchange(*s, request_bytes(words, 0));
    if (!got.starts_with("closed")) co_return "answered: " + got;
  }
  for (int i = 0; i < 50 && !c->close_reason(); ++i) co_await pause_for(std::chrono::milliseconds(100));
  co_return "ended: " + co_await closed_text(*c);
}

Task<std::string> case_request(const NetEndpoint& ep, const Words& w) {
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  auto s = co_await c->open_stream();
  if (!s) co_return "closed: " + s.error().text();
  co_return co_await exchange(*s, request_bytes(w.rest, 0));
}

Task<std::string> case_streams(const NetEndpoint& ep, const Words& w) {
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  const int n = std::stoi(w.rest.at(0));
  auto counts = std::make_shared<std::map<std::string, int>>();
  std::vector<Task<void>> all;
  const std::string bytes = request_bytes(w.rest, 1);
  for (int i = 0; i < n; ++i) {
    all.push_back([](Connection c, std::string bytes, std::shared_ptr<std::map<std::string, int>> counts) -> Task<void> {
      auto s = co_await with_timeout(c.open_stream(), std::chrono::seconds(30));
      if (!s) {
        ++(*counts)["no stream"];
        co_return;
      }
      std::string got = co_await exchange(*s, bytes);
      ++(*counts)[got.starts_with("closed") ? std::string("closed") : got.substr(0, 3)];
    }(*c, bytes, counts));
  }
  co_await join_all(std::move(all));
  std::string line;
  for (const auto& [what, k] : *counts) line += (line.empty() ? "" : ", ") + what + " " + std::to_string(k);
  co_return line;
}

Task<std::string> case_slow(const NetEndpoint& ep, const Words& w) {
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  auto s = co_await c->open_stream();
  if (!s) co_return "closed: " + s.error().text();
  const std::vector<std::string> words = {"GET", w.rest.at(0)};
  const std::string bytes = request_bytes(words, 0);
  const int seconds = std::stoi(w.rest.at(1));
  // The other side's answer or end arrives on the read while the bytes trickle in.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto reader = [](Stream& s, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    char one[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(one), kAsTuple);
      if (ec == asio::error::operation_aborted) co_return;  // our own time ran out, not theirs
      if (ec) break;
    }
    *ended = true;
  };
  auto writer = [](Stream& s, std::string bytes, int seconds, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    for (int i = 0; i < seconds && i < int(bytes.size()) && !*ended; ++i) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data() + i, 1), kAsTuple);
      if (ec) break;
      co_await pause_for(std::chrono::seconds(1));
    }
  };
  std::vector<Task<void>> both;
  both.push_back(reader(*s, ended));
  both.push_back(writer(*s, bytes, seconds, ended));
  co_await with_timeout([](std::vector<Task<void>> both) -> Task<Result<bool>> {
    co_await join_all(std::move(both));
    co_return true;
  }(std::move(both)), std::chrono::seconds(seconds + 1));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  co_return *ended ? "cut after " + std::to_string(took) + " s" : "still open after " + std::to_string(took) + " s";
}

Task<std::string> case_unread(const NetEndpoint& ep, const Words& w) {
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  auto s = co_await c->open_stream();
  if (!s) co_return "closed: " + s.error().text();
  const std::vector<std::string> words = {"POST", w.rest.at(0), "--body", w.rest.at(1)};
  const std::string bytes = request_bytes(words, 0);
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(bytes), kAsTuple);
  if (ec) co_return "closed: writing: " + ec.message();
  say("sent");
  co_await pause_for(std::chrono::seconds(std::stoi(w.rest.at(2))));
  co_return "held, " + co_await closed_text(*c);
}

// One request on a stream of its own: "STATUS BODY" or "closed: WHY".
Task<std::string> one_request(Connection& c, std::vector<std::string> words) {
  auto s = co_await c.open_stream();
  if (!s) co_return "closed: " + s.error().text();
  co_return co_await exchange(*s, request_bytes(words, 0));
}

// A joiner that knows `code` may be wrong and finishes anyway: a sound joiner
// stops when the owner's proof fails; this one sends a finish proved with the
// keys of its own code, so the owner must catch it.
Task<std::string> case_pair(const NetEndpoint& ep, const Words& w) {
  const std::string group = w.rest.at(0), code = w.rest.at(1);
  auto c = co_await connect(ep, w);
  if (!c) co_return "refused: " + c.error().text();
  rings::PakeState own = rings::pake_start(rings::PakeRole::joiner, code, group);
  std::string start_body;
  rings::write(start_body, rings::PairStart{hex_encode(own.share)});
  std::vector<std::string> start_words = {"POST", "/v1/groves/" + group + "/pair", "--body", start_body};
  const std::string started = co_await one_request(*c, std::move(start_words));
  if (!started.starts_with("200 ")) co_return "start " + started;
  auto reply = rings::group_message_read<rings::PairReply>(started.substr(4));
  if (!reply) co_return "start answered with no pairing reply: " + started;
  auto share = hex_decode_array<32>(reply->share);
  if (!share) co_return "start answered with no usable share: " + started;
  auto keys = rings::pake_finish(own, *share, ep.node_id(), w.to.id);
  if (!keys) co_return "start answered with a share that isn't usable";
  auto proof = hex_decode(reply->confirm);
  const bool matched = proof && rings::hmac_sha256_verify(keys->owner, std::string_view("pair"), *proof);
  const std::string label = "hostile", addr;
  const std::string own_proof = hex_encode(rings::hmac_sha256(keys->joiner, rings::join_proof_message(label, addr)));
  rings::PairFinish finish{reply->session, label, addr, own_proof};
  std::string finish_body;
  rings::write(finish_body, finish);
  std::vector<std::string> finish_words = {"POST", "/v1/groves/" + group + "/pair/finish", "--body", finish_body};
  const std::string finished = co_await one_request(*c, std::move(finish_words));
  co_return std::string(matched ? "proof matched" : "proof differed") + ", finish " + finished.substr(0, 300);
}

Task<Status> hostile(Words w) {
  auto key = co_await run_blocking([] {
    const char* home = std::getenv("TOVRIN_HOME");
    return node_key_load(home ? std::filesystem::path(home) : std::filesystem::path("."));
  });
  if (!key) co_return std::unexpected(std::move(key).error());
  auto bound = co_await net_endpoint_start(*key, {}, RelayMode::off, false);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  NetEndpoint ep = std::move(*bound);
  std::string line;
  if (w.which == "hello") line = co_await case_hello(ep, w);
  else if (w.which == "request") line = co_await case_request(ep, w);
  else if (w.which == "streams") line = co_await case_streams(ep, w);
  else if (w.which == "slow") line = co_await case_slow(ep, w);
  else if (w.which == "unread") line = co_await case_unread(ep, w);
  else if (w.which == "pair") line = co_await case_pair(ep, w);
  else line = "unknown case " + w.which;
  say(line);
  ep.close();
  co_return Status{};
}

}  // namespace
}  // namespace tovrin::net

int main(int argc, char** argv) {
  using namespace tovrin;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 5) {
    std::fputs("usage: hostile-peer NODE_ID ADDR_JSON ALPN CASE [ARGS]\n", stderr);
    return 2;
  }
  net::Words w;
  auto id = hex_decode_array<32>(argv[1]);
  auto addr = net::net_endpoint_addr_parse(argv[2]);
  if (!id || !addr) {
    std::fputs("hostile-peer: a node id is 64 hex digits and the address endpoint.json's text\n", stderr);
    return 2;
  }
  w.to = *addr;
  w.to.id = *id;
  w.alpn = argv[3];
  w.which = argv[4];
  w.rest.assign(argv + 5, argv + argc);
  auto runtime = Runtime::create();
  if (!runtime) return 1;
  Status done = (*runtime)->block_on(net::hostile(std::move(w)));
  (*runtime)->shutdown();
  if (!done) {
    std::fprintf(stderr, "(x_x)  %s\n", outside_line(done.error().text()).c_str());
    return 1;
  }
  return 0;
}
