// The serve and call words of the tests' peer program over the peer-to-peer endpoint.
#include "testing/peer_words/peer_word.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "network/net/gate.hpp"
#include "network/net/listening_watch.hpp"
#include "network/net/lookup.hpp"
#include "network/net/node_key.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::net {

namespace asio = boost::asio;

namespace {

struct WordArgs {
  bool serve = false;
  std::optional<NodeId> node;
  std::string path = "/v1/models";
  RelayMode relays = RelayMode::tovrin;
  bool lookup = false;
  std::vector<NodeId> allow;
  std::optional<std::string> addr;
  std::string protocol = std::string(kHostAlpn);  // what a call asks for
  std::string method = "GET";                     // what a call sends
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // what a call adds
  std::vector<std::string> taken;                 // what a server takes beyond what it serves
  bool wait_path = false;                         // a call waits for its connection's path to settle
  std::optional<std::string> then;                // a call's second request, on the same connection
  std::optional<std::size_t> pause_at;            // ... whose answer waits for a signal after this many bytes
  std::optional<std::pair<int, std::size_t>> measure;  // round trips, then bytes of one answer
};

// The body of GET /v1/bytes/N: 16-byte blocks, each its number in hexadecimal and a line
// feed, so that a byte lost, doubled or moved shows.
std::string bytes_pattern(std::size_t from, std::size_t n) {
  std::string out;
  out.reserve(n + 32);
  for (std::size_t block = from / 16; out.size() < n + from % 16; ++block) out += fmt::format("{:015x}\n", block);
  return out.substr(from % 16, n);
}

constexpr std::size_t kBytesMax = 64u << 20;

Result<NodeId> node_id_parse(std::string_view text) {
  auto id = hex_decode_array<32>(text);
  if (!id) return fail("a node id is 64 hexadecimal digits");
  return *id;
}

Result<WordArgs> parse(const std::vector<std::string>& args) {
  WordArgs w;
  w.serve = args[1] == "__peer-serve";
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--relays") {
      auto word = TOVRIN_TRY(value());
      auto mode = net_relays_option_parse(word);
      if (!mode) return std::unexpected(std::move(mode).error().context("--relays"));
      w.relays = *mode;
    } else if (a == "--lookup") {
      w.lookup = true;
    } else if (a == "--allow" && w.serve) {
      w.allow.push_back(TOVRIN_TRY(node_id_parse(TOVRIN_TRY(value()))));
    } else if (a == "--protocol" && !w.serve) {
      w.protocol = TOVRIN_TRY(value());
    } else if (a == "--take" && w.serve) {
      w.taken.push_back(TOVRIN_TRY(value()));
    } else if (a == "--method" && !w.serve) {
      w.method = TOVRIN_TRY(value());
    } else if (a == "--body" && !w.serve) {
      w.body = TOVRIN_TRY(value());
    } else if (a == "--header" && !w.serve) {
      const std::string header = TOVRIN_TRY(value());
      const auto colon = header.find(':');
      if (colon == std::string::npos || colon == 0) return fail("--header takes NAME:VALUE, not " + header);
      w.headers.emplace_back(header.substr(0, colon), header.substr(colon + 1));
    } else if (a == "--addr" && !w.serve) {
      w.addr = TOVRIN_TRY(value());
    } else if (a == "--wait-path" && !w.serve) {
      w.wait_path = true;
    } else if (a == "--then" && !w.serve) {
      w.then = TOVRIN_TRY(value());
    } else if (a == "--measure" && !w.serve) {
      const std::string m = TOVRIN_TRY(value());
      const auto colon = m.find(':');
      const std::string rounds = m.substr(0, colon), bytes = colon == std::string::npos ? "" : m.substr(colon + 1);
      auto number = [](const std::string& n) {
        return !n.empty() && n.size() <= 9 && n.find_first_not_of("0123456789") == std::string::npos;
      };
      if (!number(rounds) || !number(bytes) || std::stoul(rounds) == 0)
        return fail("--measure takes ROUNDS:BYTES, not " + outside_line(m));
      w.measure = std::pair{int(std::stoul(rounds)), std::size_t(std::stoull(bytes))};
    } else if (a == "--pause-at" && !w.serve) {
      const std::string n = TOVRIN_TRY(value());
      if (n.empty() || n.size() > 12 || n.find_first_not_of("0123456789") != std::string::npos)
        return fail("--pause-at takes a number of bytes, not " + outside_line(n));
      w.pause_at = std::stoull(n);
    } else if (!a.starts_with("-") && !w.serve && !w.node) {
      w.node = TOVRIN_TRY(node_id_parse(a));
    } else if (!a.starts_with("-") && !w.serve && w.path == "/v1/models" && a.starts_with("/")) {
      w.path = a;
    } else {
      return fail("unexpected argument " + outside_line(a));
    }
  }
  if (!w.serve && !w.node) return fail("which computer? give its node id");
  return w;
}

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Lambdas handed to awaited coroutines capture by reference only: g++ 12 destroys such
// a temporary twice.
Task<Result<SecretKey>> load_key(std::filesystem::path home) {
  co_return co_await run_blocking([&] { return node_key_load(home); });
}

std::shared_ptr<PeerRouter> routes(NodeId self) {
  auto r = std::make_shared<PeerRouter>();
  r->add("GET", "/v1/models", [self](http::ServerRequest, RemotePeer peer) -> Task<http::ServerResponse> {
    co_return http::text_response(200, "served by " + node_id_hex(self) + " to " + node_id_hex(peer.id));
  });
  r->add_prefix("GET", "/v1/bytes/", [](http::ServerRequest req, RemotePeer) -> Task<http::ServerResponse> {
    std::string_view n = std::string_view(req.target).substr(std::string_view("/v1/bytes/").size());
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoull(std::string(n)) > kBytesMax)
      co_return http::text_response(400, "a number of bytes, at most 64 MiB");
    co_return http::text_response(200, bytes_pattern(0, std::stoull(std::string(n))), "application/octet-stream");
  });
  return r;
}

Task<Status> serve(WordArgs w, std::filesystem::path home) {
  auto loaded = co_await load_key(home);
  SecretKey key = TOVRIN_CO_TRY(std::move(loaded));
  std::vector<std::string> alpns{std::string(kHostAlpn)};
  alpns.insert(alpns.end(), w.taken.begin(), w.taken.end());
  auto bound = co_await net_endpoint_start(key, alpns, w.relays, w.lookup);
  NetEndpoint ep = TOVRIN_CO_TRY(std::move(bound));
  co_await net_endpoint_online_wait(ep);
  if (w.lookup) {
    // Published once more before the address is shown, so a caller that reads it can
    // find this computer at once.
    http::Client client(co_await asio::this_coro::executor);
    auto published = co_await lookup_publish(client, key, ep.addr());
    TOVRIN_CO_TRY_STATUS(std::move(published));
  }
  auto written = co_await run_blocking([&] { return write_endpoint_json(home, ep); });
  TOVRIN_CO_TRY_STATUS(std::move(written));
  auto table = std::make_shared<std::vector<ServedProtocol>>();
  table->push_back({std::string(kHostAlpn), routes(ep.node_id()), std::make_shared<Allowlist>(w.allow)});
  auto ex = co_await asio::this_coro::executor;
  ServeTask serving = net_serve(ex, ep, table);
  print_line(net_endpoint_addr_json(ep));
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  serving.abort();
  ep.close();
  co_return Status{};
}

// "path: direct after 0.012 s", "path: direct", "path: relayed", "path: relayed, back
// from a direct path".
std::string path_words(const PathInfo& p) {
  if (!p.relayed) {
    return p.direct_after ? fmt::format("path: direct after {:.3f} s", std::chrono::duration<double>(*p.direct_after).count())
                          : std::string("path: direct");
  }
  return p.fell_back ? "path: relayed, back from a direct path" : "path: relayed";
}

Task<Result<PathInfo>> settle(Connection c) { co_return co_await c.path_settled(); }


// GET `path` on the pooled connection. An answer of /v1/bytes/N is checked against the
// pattern as it comes, and "200 N bytes, all as sent" printed; any other body as it is.
Task<Status> second_request(PeerClient& client, const EndpointAddress& to, std::string path,
                            std::optional<std::size_t> pause_at) {
  PeerRequest req;
  req.target = path;
  req.headers = {{"host", "tovrin-host"}};
  auto sent = co_await net::net_host_http_send(client, to, std::move(req));
  if (!sent) co_return fail(net_host_error_display(sent.error()));
  const bool pattern = path.starts_with("/v1/bytes/");
  std::string body;
  std::size_t got = 0;
  bool intact = true, paused = false;
  for (;;) {
    auto piece = co_await sent->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) break;
    if (pattern) {
      intact = intact && **piece == bytes_pattern(got, (*piece)->size());
    } else {
      body += **piece;
    }
    got += (*piece)->size();
    if (pause_at && !paused && got >= *pause_at) {
      paused = true;
      // Taken before the line goes out, so the signal that follows it never ends us.
      asio::signal_set go_on(co_await asio::this_coro::executor, SIGUSR1);
      print_line("paused at " + std::to_string(got));
      co_await go_on.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  if (!pattern) {
    print_line(std::to_string(sent->status()) + " " + outside_text(body));
  } else {
    print_line(std::to_string(sent->status()) + " " + std::to_string(got) + " bytes" +
               (intact ? ", all as sent" : ", not as sent"));
  }
  co_return Status{};
}

// `rounds` small requests one after another, then one answer of `bytes` on the same
// connection: "measured: round trip median 0.412 ms, p90 0.530 ms over 200; 20000000
// bytes in 0.512 s".
Task<Status> measure(PeerClient& client, const EndpointAddress& to, int rounds, std::size_t bytes) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> trips;
  for (int i = 0; i < rounds; ++i) {
    PeerRequest req;
    req.target = "/v1/models";
    req.headers = {{"host", "tovrin-host"}};
    const auto start = Clock::now();
    auto sent = co_await net::net_host_http_send(client, to, std::move(req));
    if (!sent) co_return fail(net_host_error_display(sent.error()));
    auto body = co_await sent->read_all();
    if (!body) co_return std::unexpected(std::move(body).error());
    trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(trips.begin(), trips.end());
  PeerRequest req;
  req.target = "/v1/bytes/" + std::to_string(bytes);
  req.headers = {{"host", "tovrin-host"}};
  const auto start = Clock::now();
  auto sent = co_await net::net_host_http_send(client, to, std::move(req));
  if (!sent) co_return fail(net_host_error_display(sent.error()));
  std::size_t got = 0;
  for (;;) {
    auto piece = co_await sent->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) break;
    got += (*piece)->size();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != bytes) co_return fail(fmt::format("the answer had {} bytes, not {}", got, bytes));
  print_line(fmt::format("measured: round trip median {:.3f} ms, p90 {:.3f} ms over {}; {} bytes in {:.3f} s",
                         trips[trips.size() / 2], trips[trips.size() * 9 / 10], rounds, bytes, took));
  co_return Status{};
}

Task<Status> call(WordArgs w, std::filesystem::path home) {
  auto loaded = co_await load_key(home);
  SecretKey key = TOVRIN_CO_TRY(std::move(loaded));
  std::vector<std::string> none;
  auto bound = co_await net_endpoint_start(key, none, w.relays, w.lookup);
  NetEndpoint ep = TOVRIN_CO_TRY(std::move(bound));
  co_await net_endpoint_online_wait(ep);
  EndpointAddress to;
  to.id = *w.node;
  if (w.addr) {
    auto parsed = net_endpoint_addr_parse(*w.addr);
    if (!parsed) co_return fail("--addr is not an endpoint address");
    to.relays = parsed->relays;
    to.direct = parsed->direct;
  }
  PeerClient client{w.protocol, EndpointSlot(ep)};
  PeerRequest req;
  req.method = w.method;
  req.target = w.path;
  req.headers = {{"host", w.protocol == kGroveAlpn ? "tovrin-grove" : "tovrin-host"}};
  if (w.body) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = *w.body;
  }
  for (const auto& [name, value] : w.headers) req.headers.push_back({name, value});
  auto sent = co_await net::net_host_http_send(client, to, std::move(req));
  if (!sent) co_return fail(net_host_error_display(sent.error()));
  int status = sent->status();
  auto body = co_await sent->read_all();
  if (!body) co_return std::unexpected(std::move(body).error());
  print_line(std::to_string(status) + " " + outside_text(*body));
  if (!w.wait_path && !w.then && !w.measure) co_return Status{};
  auto pooled = co_await net::net_pooled_connection(client, to);
  if (!pooled) co_return fail(net_host_error_display(pooled.error()));
  if (w.wait_path) {
    auto settled = co_await with_timeout(settle(*pooled), std::chrono::seconds(60));
    if (!settled) co_return std::unexpected(std::move(settled).error());
    print_line(path_words(*settled));
  }
  if (w.measure) {
    Status measured = co_await measure(client, to, w.measure->first, w.measure->second);
    TOVRIN_CO_TRY_STATUS(std::move(measured));
  }
  if (w.then) {
    Status then = co_await second_request(client, to, *w.then, w.pause_at);
    TOVRIN_CO_TRY_STATUS(std::move(then));
    print_line(path_words(pooled->path()));
  }
  co_return Status{};
}

}  // namespace

std::optional<int> peer_word_run(const std::vector<std::string>& args,
                                 const std::function<Result<std::filesystem::path>()>& home) {
  if (args.size() < 2 || (args[1] != "__peer-serve" && args[1] != "__peer-call")) return std::nullopt;
  auto report = [](const Error& e) {
    std::string line = "(x_x)  " + outside_text(e.text()) + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  };
  auto w = parse(args);
  if (!w) return report(w.error());
  auto folder = home();
  if (!folder) return report(folder.error());
  auto runtime = Runtime::create();
  if (!runtime) return report(runtime.error());
  Status done = (*runtime)->block_on(w->serve ? serve(std::move(*w), *folder) : call(std::move(*w), *folder));
  (*runtime)->shutdown();
  if (!done) return report(done.error());
  return 0;
}

}  // namespace tovrin::net
