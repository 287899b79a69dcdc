// A test program (never installed): starts the engine as hosting does, serves the
// host job service on a Unix socket, and with --call puts a second computer in
// between: every request to the socket is sent from a second loopback endpoint to
// the host's own endpoint, so it arrives as a friend's.
//
//   host-service --engine PROGRAM --gguf MODEL --socket PATH [--plugin FILE]
//                [--ctx-size N] [--two-lanes] [--no-sandbox] [--home DIR]
//                [--port N] [--job-lines] [--call]
//
// It prints the engine's loading line, then one JSON line once it serves:
// {"engine_port":P,"folder":"…","node":"<64 hex>","ready":true}; it ends on SIGTERM
// or SIGINT, stopping the engine.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <sodium.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/tether.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/helper_check.hpp"
#include "cli/app/hosting/continue_check.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/host_service.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "network/net/gate.hpp"
#include "network/net/node_key.hpp"
#include "network/net/own_socket.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::testing_host {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovrin::app::hosting;

struct Options {
  fs::path engine, gguf, socket;
  std::optional<fs::path> plugin, home;
  std::optional<std::uint32_t> window;
  std::optional<std::uint16_t> port;
  bool two_lanes = false, sandbox = true, job_lines = false, call = false;
};

Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      return args[++i];
    };
    auto number = [&](std::uint64_t max) -> Result<std::uint64_t> {
      const std::string v = TOVRIN_TRY(value());
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n > max) return fail(a + " takes a number");
      return n;
    };
    if (a == "--engine") o.engine = TOVRIN_TRY(value());
    else if (a == "--gguf") o.gguf = TOVRIN_TRY(value());
    else if (a == "--socket") o.socket = TOVRIN_TRY(value());
    else if (a == "--plugin") o.plugin = fs::path(TOVRIN_TRY(value()));
    else if (a == "--home") o.home = fs::path(TOVRIN_TRY(value()));
    else if (a == "--ctx-size") o.window = static_cast<std::uint32_t>(TOVRIN_TRY(number(0xFFFFFFFFu)));
    else if (a == "--port") o.port = static_cast<std::uint16_t>(TOVRIN_TRY(number(65535)));
    else if (a == "--two-lanes") o.two_lanes = true;
    else if (a == "--no-sandbox") o.sandbox = false;
    else if (a == "--job-lines") o.job_lines = true;
    else if (a == "--call") o.call = true;
    else return fail("unexpected argument " + outside_line(a));
  }
  if (o.engine.empty() || o.gguf.empty() || o.socket.empty()) return fail("--engine, --gguf and --socket are needed");
  return o;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

// Waits until the engine lists a model, or fails when it ends first.
Task<Status> wait_for_engine(std::shared_ptr<http::Client> client, std::string base, std::shared_ptr<Process> child) {
  for (int tries = 0; tries < 20 * 60 * 4; ++tries) {
    http::Request r;
    r.url = base + "/models";
    r.total_limit = std::chrono::milliseconds(500);
    auto answer = co_await client->fetch(std::move(r));
    if (answer && answer->status == 200) {
      auto doc = json::parse_strict(answer->body);
      if (doc && doc->contains("data") && (*doc)["data"].is_array() && !(*doc)["data"].empty()) co_return Status{};
    }
    siginfo_t info{};
    if (::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
      co_return fail("the engine stopped before it served its model");
    (void)co_await sleep_for(std::chrono::milliseconds(250));
  }
  co_return fail("the engine did not become ready in 20 minutes");
}

// The socket's router with --call: each request goes to the host's endpoint from a
// second endpoint, and its answer comes back as it arrives.
std::shared_ptr<const http::Router> calling_routes(std::shared_ptr<net::PeerClient> client, net::EndpointAddress host) {
  auto router = std::make_shared<http::Router>();
  router->add_prefix("*", "/", [client, host](http::ServerRequest request) -> Task<http::ServerResponse> {
    net::PeerRequest sent;
    sent.method = request.method;
    sent.target = request.target;
    sent.headers = {{"host", "tovrin-host"}};
    for (const auto& h : request.headers)
      if (!http::same_name(h.name, "host") && !http::same_name(h.name, "content-length") &&
          !http::same_name(h.name, "connection"))
        sent.headers.push_back(h);
    sent.body = std::move(request.body);
    auto answer = co_await net::net_host_http_send(*client, host, std::move(sent));
    if (!answer) co_return http::text_response(502, net::net_host_error_display(answer.error()) + "\n");
    http::ServerResponse out;
    out.status = answer->status();
    for (const auto& h : answer->headers())
      if (!http::same_name(h.name, "content-length") && !http::same_name(h.name, "transfer-encoding") &&
          !http::same_name(h.name, "connection"))
        out.headers.push_back(h);
    auto body = std::make_shared<net::PeerResponse>(std::move(*answer));
    out.stream = [body](http::StreamWriter& w) -> Task<void> {
      for (;;) {
        auto piece = co_await body->next();
        if (!piece || !*piece) co_return;
        auto wrote = co_await w.write(**piece);
        if (!wrote) co_return;
      }
    };
    co_return out;
  });
  return router;
}

Task<Status> serve(Options o) {
  auto ex = co_await asio::this_coro::executor;
  const fs::path home = absolute_of(o.home ? *o.home : o.socket.parent_path());
  auto key = co_await run_blocking([&] { return net::load_node_key(home); });
  if (!key) co_return std::unexpected(std::move(key).error());
  std::uint16_t port = 0;
  if (o.port) {
    port = *o.port;
  } else {
    auto free = free_loopback_port();
    if (!free) co_return std::unexpected(std::move(free).error());
    port = *free;
  }
  EngineLaunch launch;
  launch.program = absolute_of(o.engine);
  launch.model = absolute_of(o.gguf);
  launch.model_files = {launch.model};
  launch.folder = home / "engine";
  if (o.plugin) launch.serving_plugin = absolute_of(*o.plugin);
  launch.window = o.window;
  launch.port = port;
  launch.sandbox = o.sandbox;
  auto book = std::make_shared<EngineBook>();
  auto started = co_await run_blocking([&] { return engine_launch_announced(ex, *book, launch); });
  if (!started) co_return std::unexpected(std::move(started).error());
  RunningEngine engine = std::move(*started);
  StopSignal stop;
  auto reader = [](std::shared_ptr<EngineBook> book, fs::path receipts, StopSignal stop) -> Task<void> {
    auto follow = [](std::shared_ptr<EngineBook> book, fs::path receipts) -> Task<Status> {
      co_await book_listen(book, std::move(receipts));
      co_return Status{};
    };
    auto following = follow(book, std::move(receipts));
    (void)co_await until_stopped(std::move(following), stop);
  };
  asio::co_spawn(ex, reader(book, engine_receipts_path(launch.folder), stop), asio::detached);
  const std::string base = fmt::format("http://127.0.0.1:{}/v1", port);
  auto client = std::make_shared<http::Client>(ex);
  auto ready = co_await wait_for_engine(client, base, engine.child);
  if (!ready) co_return std::unexpected(std::move(ready).error());
  const auto arrangement = !o.window ? ContextArrangement::slots_only
                           : o.two_lanes ? ContextArrangement::two_lanes
                                         : ContextArrangement::shared;
  auto counter = JobCounter::counter_new(arrangement, o.window.value_or(0), 4, ex);
  auto report = std::make_shared<ReportState>(counter);
  std::error_code ec;
  report->report_set_size(fs::file_size(launch.model, ec));
  report->report_engine_loaded_set(1);
  asio::co_spawn(ex, engine_continue_check(base, client, report), asio::detached);
  auto service = std::make_shared<HostService>();
  service->executor = ex;
  service->engine_base = base;
  service->engine_client = client;
  service->book = book;
  service->counter = counter;
  service->report = report;
  std::copy(key->secret.begin(), key->secret.end(), service->node_seed.begin());
  rings::Fixed<32> seed{};
  std::copy(key->secret.begin(), key->secret.end(), seed.begin());
  service->node_key = rings::KeyPair::from_seed(seed);
  service->events = host_event_log_open(home);
  service->job_lines = o.job_lines;
  service->fallback_window = o.window;
  std::shared_ptr<const http::Router> routes = host_socket_routes(service);
  net::NetEndpoint host_ep, caller_ep;
  net::ServeTask serving;
  if (o.call) {
    std::vector<std::string> host_alpns{std::string(net::kHostAlpn)};
    auto bound = co_await net::net_endpoint_start(key->secret, host_alpns, net::RelayMode::off, false);
    if (!bound) co_return std::unexpected(std::move(bound).error());
    host_ep = *bound;
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kHostAlpn), host_peer_routes(service), nullptr, kHostBodyLimit});
    serving = net::net_serve(ex, host_ep, table);
    net::SecretKey caller_key{};
    randombytes_buf(caller_key.data(), caller_key.size());
    std::vector<std::string> none;
    auto caller = co_await net::net_endpoint_start(caller_key, none, net::RelayMode::off, false);
    if (!caller) co_return std::unexpected(std::move(caller).error());
    caller_ep = *caller;
    net::EndpointAddress to;
    to.id = host_ep.node_id();
    for (const auto& a : host_ep.local_addrs())
      if (a.address().is_v4()) to.direct.push_back(net::UdpAddr(asio::ip::address_v4::loopback(), a.port()));
    routes = calling_routes(net::peer_client_host(net::EndpointSlot(caller_ep)), to);
  }
  auto opened = co_await run_blocking([&] { return net::open_host_socket(ex, o.socket, routes, kHostBodyLimit); });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  json::Json line = json::Json::object();
  line["ready"] = true;
  line["engine_port"] = port;
  line["folder"] = launch.folder.string();
  line["node"] = net::node_id_hex(key->public_key);
  say(json::dump_compact(line) + "\n");
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  opened->stop();
  if (serving) serving.abort();
  if (caller_ep) caller_ep.close();
  if (host_ep) host_ep.close();
  stop.request();
  if (engine.forwarder) engine.forwarder->abort();
  (void)co_await engine.child->stop(std::chrono::seconds(10));
  co_return Status{};
}

}  // namespace tovrin::testing_host

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tovrin::agent::sandbox_helper_check(args);
  tovrin::tether_check(args);
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  auto report = [](const tovrin::Error& e) {
    const std::string line = "(x_x)  " + tovrin::outside_text(e.text()) + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  };
  auto options = tovrin::testing_host::parse(args);
  if (!options) return report(options.error());
  auto runtime = tovrin::Runtime::create();
  if (!runtime) return report(runtime.error());
  tovrin::Status done = (*runtime)->block_on(tovrin::testing_host::serve(std::move(*options)));
  (*runtime)->shutdown();
  if (!done) return report(done.error());
  return 0;
}
