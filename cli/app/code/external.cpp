#include "cli/app/code/external.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/proxy/server.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/serve/serve_command.hpp"
#include "cli/app/serve/session.hpp"
#include "cli/app/serve/group_place.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {
namespace {

void to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<std::filesystem::path> program_on_path(std::string_view name) {
  if (auto found = hosting::find_on_path(name)) return *found;
  return fail(fmt::format("{} is not installed", name));
}

// The checks that come before anything is opened or sent.
Result<std::optional<std::filesystem::path>> check_tool(const Code& code, std::string_view tool) {
  if (tool == "codex") {
    auto found = hosting::find_on_path("codex");
    if (!found) return fail("Codex isn't installed: install it (npm install -g @openai/codex), then tovrin code codex again");
    return found;
  }
  if (tool == "claude") {
    if (!code.experimental)
      return fail(fmt::format("{}. tovrin code claude --experimental starts it anyway", kClaudeExperimental));
    auto found = hosting::find_on_path("claude");
    if (!found)
      return fail("Claude Code isn't installed: install it (npm install -g @anthropic-ai/claude-code), then tovrin "
                  "code claude --experimental again");
    return found;
  }
  return std::optional<std::filesystem::path>{};
}

// Hands the terminal to the agent's process group while it runs, and takes it
// back after; nothing when standard input is not a terminal.
class TerminalHandOver {
 public:
  explicit TerminalHandOver(pid_t group) {
    if (!::isatty(0)) return;
    own_ = ::tcgetpgrp(0);
    given_ = own_ >= 0 && set_group(group);
  }
  ~TerminalHandOver() {
    if (given_) set_group(own_);
  }
  TerminalHandOver(const TerminalHandOver&) = delete;
  TerminalHandOver& operator=(const TerminalHandOver&) = delete;

 private:
  // A background group may not change the terminal's group without SIGTTOU held off.
  static bool set_group(pid_t group) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    const bool done = ::tcsetpgrp(0, group) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
  }
  pid_t own_ = -1;
  bool given_ = false;
};

// How the agent's run ended: its status, and whether a signal to tovrin ended it.
struct AgentEnd {
  ExitStatus status;
  bool stopped = false;
};

// Runs the agent with the terminal's streams until it ends, or until `stop` is
// requested (a signal to tovrin): then the agent's whole process group gets
// SIGTERM, and SIGKILL 5 seconds later if anything of it is left.
Task<Result<AgentEnd>> run_agent(const AgentCommand& command, std::string_view tool, StopSignal stop) {
  const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.env = command.env;
  options.stdin_from = input >= 0 ? StdinFrom::File : StdinFrom::Null;
  options.stdin_fd = input;
  options.stdout_to = OutputTo::Inherit;
  options.stderr_to = OutputTo::Inherit;
  auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = Process::spawn(executor, options);
  if (input >= 0) ::close(input);
  if (!spawned) co_return fail(spawned.error().context(fmt::format("starting {}", tool)));
  Process process = std::move(*spawned);
  TerminalHandOver terminal(process.pid());
  Task<Result<ExitStatus>> waiting = process.wait();
  Result<ExitStatus> ended = co_await until_stopped(std::move(waiting), stop);
  if (ended) co_return AgentEnd{*ended, stop.stopped()};
  if (!stop.stopped()) co_return fail(ended.error().context(fmt::format("starting {}", tool)));
  auto stopped = co_await process.stop(std::chrono::seconds(5));
  if (!stopped) co_return fail(stopped.error().context(fmt::format("stopping {}", tool)));
  co_return AgentEnd{*stopped, true};
}

// The status tovrin ends with when a signal stopped the session: the agent's
// own exit code, or 130 when it ended by a signal (or never started).
int stopped_session_status(const std::optional<AgentEnd>& end) {
  if (!end || end->status.signal != 0) return 130;
  return end->status.code;
}

}  // namespace

std::optional<AgentCommand> agent_command(std::string_view tool, std::uint16_t port, std::string_view key,
                                          std::string_view model, std::optional<std::uint32_t> window,
                                          const std::vector<std::string>& words, Environment inherited) {
  const std::string address = proxy::proxy_address(port);
  AgentCommand command{std::string(tool), words, std::move(inherited)};
  if (tool == "opencode") {
    command.env["OPENCODE_CONFIG_CONTENT"] =
        json::dump_compact(proxy::chat_client_opencode_config(address, key, model, window));
  } else if (tool == "goose") {
    for (auto& [name, value] : proxy::chat_client_goose_settings(port, key, model, window)) command.env[name] = value;
  } else if (tool == "codex") {
    command.args = proxy::chat_client_codex_args(proxy::chat_client_codex_config(address, model, window), words);
    command.env["TOVRIN_PROXY_KEY"] = std::string(key);
  } else if (tool == "claude") {
    for (std::string_view name : proxy::kClaudeCodeDroppedEnv) command.env.erase(std::string(name));
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    for (auto& [name, value] : proxy::claude_code_env(base, key, model, window)) command.env[name] = value;
  } else {
    return std::nullopt;
  }
  return command;
}

namespace {

// The session proper: the model, the proxy with its lent key, the agent. The
// agent ends when `stop` is requested; once the proxy is made it is stopped
// and its key taken back whatever happens. `agent_end` gets how the agent ended.
Task<Status> run_session(const std::filesystem::path& home, const Code& code, const std::string& tool,
                         const std::optional<std::filesystem::path>& found_early, StopSignal stop,
                         std::optional<AgentEnd>& agent_end) {
  GroveChoice choice = co_await run_blocking([&] { return choice_from_settings(code.choice, home); });
  const std::optional<std::string>& group = choice.grove;
  std::optional<std::string> model;
  std::optional<std::uint32_t> window;
  groups::OpenGrove grove;
  std::optional<std::pair<Config, std::shared_ptr<central::ServerClient>>> opened;
  if (group) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = co_await run_blocking([&] { return account::server_client_open(ex, home); });
    if (!client) co_return std::unexpected(std::move(client).error());
    auto open = co_await serve::serve_group_open(home, choice);
    if (!open) co_return std::unexpected(std::move(open).error());
    grove = **open;
    if (code.model) {
      model = *code.model;
    } else {
      const auto names = co_await groups::grove_model_names(grove);
      Result<std::string> first = names.empty() ? Result<std::string>(fail("no model")) : Result<std::string>(names.front());
      // With no model its words read this computer's hosting status: on the blocking runner.
      auto chosen = co_await run_blocking(
          [&] { return groups::grove_serving_phrase(std::move(first), grove->note, grove.get(), *group); });
      if (!chosen) {
        co_await groups::grove_close(grove);
        co_return std::unexpected(std::move(chosen).error());
      }
      model = *chosen;
    }
    window = co_await groups::grove_model_window(grove, *model);
  } else {
    auto account = co_await account::server_client_open_public(home);
    if (!account) co_return std::unexpected(std::move(account).error());
    opened = std::move(*account);
    auto picked = co_await central::client_pick_public_model(code.model, opened->first.default_model, *opened->second);
    if (!picked) co_return std::unexpected(std::move(picked).error());
    model = std::move(*picked);
    window = co_await central::client_public_models(*opened->second, *model);
  }
  // Stopped while the model was chosen: nothing was lent or started yet.
  if (stop.stopped()) {
    if (grove) co_await groups::grove_close(grove);
    co_return Status{};
  }
  auto listener = serve::bind_loopback(0);
  if (!listener) {
    // Nothing may be left running: the private group opened above is closed again.
    if (grove) co_await groups::grove_close(grove);
    co_return std::unexpected(std::move(listener).error());
  }
  const std::uint16_t port = listener->port();
  serve::PublicProxy proxy;
  if (grove) {
    proxy::ProxyStateSetup setup;
    setup.place = std::make_shared<serve::GroupPlace>(grove);
    setup.server_http = std::make_shared<http::Client>(co_await boost::asio::this_coro::executor);
    setup.port = port;
    setup.no_scrub = code.limits.no_scrub;
    setup.group = *group;
    auto [state, key] = co_await proxy::proxy_state_new(std::move(setup));
    proxy.state = std::move(state);
    proxy.key = std::move(key);
  } else {
    // The history's context first, then the spending key lent for this run.
    std::optional<proxy::ReceiptsSettings> receipts =
        co_await run_blocking([&] { return serve::proxy_history_context(home, opened->first, true); });
    serve::ProxySession session = co_await serve::run_proxy_session(
        opened->second, serve::daily_limit_of(code.limits), "the proxy");
    proxy = co_await serve::public_proxy_from(home, opened->first, std::move(session), std::move(receipts), port,
                                              code.limits);
  }
  StopSignal proxy_stop;
  Status result;
  auto serving = [&]() -> Task<void> {
    // A failure of the proxy doesn't end the session: the agent reports what it can't reach.
    (void)co_await proxy::serve_proxy_task(listener->take(), proxy.state, proxy_stop);
  };
  auto agent = [&]() -> Task<void> {
    if (stop.stopped()) {
      proxy_stop.request();
      co_return;
    }
    const std::string where = group ? "your private group " + *group : std::string("the public network");
    to_stderr(outside_line(fmt::format("(o_o)  {} -> tovrin/{} on {}, via {} (private proxy for this session)", tool,
                                       *model, where, proxy::proxy_address(port))) +
              "\n");
    if (tool == "claude") to_stderr(fmt::format("       {}\n", kClaudeExperimental));
    auto command = agent_command(tool, port, proxy.key, *model, window, code.args, current_environment());
    // Looked for along PATH on the blocking pool, unless the start found it already.
    Result<std::filesystem::path> found = fail("");
    if (found_early) found = *found_early;
    else if (command) found = co_await run_blocking([&tool] { return program_on_path(tool); });
    if (!command) {
      result = fail(fmt::format("unknown tool {}: supported tools are opencode, goose, codex and claude", tool));
    } else if (!found) {
      result = std::unexpected(std::move(found).error());
    } else {
      command->program = found->string();
      auto ran = co_await run_agent(*command, tool, stop);
      if (!ran) {
        result = std::unexpected(std::move(ran).error());
      } else {
        agent_end = *ran;
        if (!ran->stopped && !ran->status.success())
          result = fail(fmt::format("{} exited with {}", tool, ran->status.describe()));
      }
    }
    proxy_stop.request();
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(serving());
  tasks.push_back(agent());
  co_await join_all(std::move(tasks));
  co_await serve::proxy_session_end(proxy.session);
  if (grove) co_await groups::grove_close(grove);
  co_return result;
}

}  // namespace

Task<Status> run_code_external(Code code, std::filesystem::path home) {
  const std::string tool = code.tool.value_or("");
  // The tool is looked for along PATH, on the blocking pool.
  auto check = [&code, &tool] { return check_tool(code, tool); };
  auto checked = co_await run_blocking(check);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // From here on, Ctrl+C, SIGTERM and SIGHUP (the terminal closed) stop the
  // session: the agent ends, the proxy stops and a lent key is taken back
  // before tovrin exits. They are listened for before anything is lent, and
  // until the session is over.
  StopSignal signalled;
  StopSignal session_over;
  Watch<bool> listening{false};
  std::optional<AgentEnd> agent_end;
  Status result;
  bool stopped_by_signal = false;
  auto session = [&]() -> Task<void> {
    Task<Result<bool>> ready = listening.wait_until([](bool on) { return on; });
    (void)co_await std::move(ready);
    result = co_await run_session(home, code, tool, *checked, signalled, agent_end);
    stopped_by_signal = signalled.stopped();
    session_over.request();
  };
  auto signals = [&]() -> Task<void> {
    // Without SIGTERM listened for, the session goes on without the signals.
    (void)co_await shutdown_on_signal(signalled, session_over, listening);
    listening.set(true);
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(signals());
  tasks.push_back(session());
  co_await join_all(std::move(tasks));
  // The proxy is down and a lent key taken back by now; the agent's status,
  // or 130, is tovrin's own.
  if (stopped_by_signal) exit_process_now(stopped_session_status(agent_end));
  co_return result;
}

}  // namespace tovrin::app::code
