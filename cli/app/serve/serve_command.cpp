#include "cli/app/serve/serve_command.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>
#include <vector>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/proxy/server.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/serve/session.hpp"
#include "cli/app/serve/group_place.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::serve {
namespace {

// Listens for the stop signals first, then prints the start lines and serves
// until one of them comes (or the server fails); the server stops gracefully
// and the session's lent key is taken back while the signals are still held.
// `contexts`: the single-threaded contexts the connections are spread over (none:
// they stay on the runtime's I/O thread).
Task<Status> serve_until_signal(int listener, std::shared_ptr<const proxy::ProxyState> state, std::string lines,
                                const ProxySession& session, unsigned contexts) {
  StopSignal stop;
  StopSignal over;
  Watch<bool> listening{false};
  Status listened;
  Status served;
  auto signals = [&]() -> Task<void> {
    // Ctrl+C, SIGTERM and SIGHUP (the terminal serve ran in closed) all stop
    // it, and are taken in until the spending key is back.
    listened = co_await shutdown_on_signal(stop, over, listening);
    stop.request();
  };
  auto serving = [&]() -> Task<void> {
    Task<Result<bool>> ready = listening.wait_until([](bool on) { return on; });
    Result<bool> on = co_await until_stopped(std::move(ready), stop);
    if (on) {
      write_stdout(lines);
      served = co_await proxy::serve_proxy_task(listener, state, stop, contexts);
      stop.request();
    } else {
      ::close(listener);
    }
    co_await proxy_session_end(session);
    over.request();
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(signals());
  tasks.push_back(serving());
  co_await join_all(std::move(tasks));
  if (!listened) co_return listened;
  co_return served;
}

Task<Status> serve_group(std::filesystem::path home, Serve serve, std::string name, GroveChoice choice) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = co_await run_blocking([&] { return account::server_client_open(executor, home); });
  if (!client) co_return std::unexpected(std::move(client).error());
  auto opened = co_await serve_group_open(home, std::move(choice));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const groups::OpenGrove grove = **opened;
  auto listener = bind_loopback(serve.port);
  if (!listener) {
    co_await groups::grove_close(grove);
    co_return std::unexpected(std::move(listener).error());
  }
  proxy::ProxyStateSetup setup;
  setup.place = std::make_shared<GroupPlace>(grove);
  setup.server_http = std::make_shared<http::Client>(executor);
  setup.port = listener->port();
  setup.budget = serve.limits.budget;
  setup.daily_limit = daily_limit_of(serve.limits);
  setup.no_scrub = serve.limits.no_scrub;
  setup.group = name;
  auto [state, key] = co_await proxy::proxy_state_new(std::move(setup));
  write_stdout(fmt::format("(o_o)  jobs go to your private group {}: free, and tovrin sees nothing\n", name));
  auto path = co_await run_blocking([&] { return proxy::write_session_token(home, key); });
  if (!path) {
    co_await groups::grove_close(grove);
    co_return std::unexpected(std::move(path).error());
  }
  std::string lines =
      serve_start_lines(listener->port(), key, to_valid_utf8(path->string()), serve.limits, false, true);
  ProxySession session{*client, *client, std::nullopt};
  // The group's endpoint runs on the runtime's I/O thread, and every piece of a
  // member's answer comes through it: the connections stay on that thread, so a
  // read of the answer is no hand-off to another thread and back.
  Status served = co_await serve_until_signal(listener->take(), state, std::move(lines), session, 0);
  co_await groups::grove_close(grove);
  co_return served;
}

}  // namespace

Task<Result<std::optional<groups::OpenGrove>>> serve_group_open(std::filesystem::path home, GroveChoice choice) {
  const std::optional<std::string>& name = choice.grove;
  if (!name) co_return std::optional<groups::OpenGrove>();
  auto relays = net::net_relays_option_parse(choice.relays);
  if (!relays) co_return std::unexpected(std::move(relays).error());
  auto opened = co_await groups::grove_open(*name, std::move(home), *relays);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (opened->note) write_stderr("  (" + outside_line(*opened->note) + ")\n");
  co_return std::optional<groups::OpenGrove>(std::move(opened->grove));
}

std::string serve_start_lines(std::uint16_t port, std::string_view key, std::string_view token_path,
                              const Limits& limits, bool delegated, bool group) {
  const std::string_view scrubbing = limits.no_scrub ? "off" : "on";
  std::string out = fmt::format("(o_o)  tovrin proxy on http://127.0.0.1:{}/v1\n", port);
  out += fmt::format("       session key: {} (also in {})\n", key, token_path);
  out += "       chat completions for opencode and goose, responses for Codex, and messages for Claude Code "
         "(experimental)\n";
  if (group)
    out += fmt::format("       free: no credits; scrubbing {}\n", scrubbing);
  else
    out += fmt::format("       budget {} credits a request, at most {} credits a day, scrubbing {}\n",
                       shortest_decimal(limits.budget), shortest_decimal(daily_limit_of(limits)), scrubbing);
  if (delegated) out += "       it spends with a key of its own, not your account's, taken back when it stops\n";
  return out;
}

Task<Status> serve_command(std::filesystem::path home, Serve serve) {
  GroveChoice choice = co_await run_blocking([&] { return choice_from_settings(serve.choice, home); });
  if (choice.grove) {
    const std::string name = *choice.grove;
    co_return co_await serve_group(std::move(home), std::move(serve), name, std::move(choice));
  }
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto listener = bind_loopback(serve.port);
  if (!listener) co_return std::unexpected(std::move(listener).error());
  PublicProxy proxy =
      co_await public_proxy_new(home, opened->first, opened->second, listener->port(), serve.limits, "the proxy");
  auto path = co_await run_blocking([&] { return proxy::write_session_token(home, proxy.key); });
  if (!path) {
    co_await proxy_session_end(proxy.session);
    co_return std::unexpected(std::move(path).error());
  }
  std::string lines = serve_start_lines(listener->port(), proxy.key, to_valid_utf8(path->string()), serve.limits,
                                        proxy.session.delegated.has_value(), false);
  Status served = co_await serve_until_signal(listener->take(), proxy.state, std::move(lines), proxy.session,
                                              proxy::proxy_serve_contexts());
  co_return served;
}

}  // namespace tovrin::app::serve
