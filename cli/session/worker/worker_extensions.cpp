// The worker's MCP jobs: a server's prompt, signing in and out, and /mcp's words.
#include "cli/session/worker/worker_state.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/terminal_clean.hpp"
#include "base/text.hpp"

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/aside/aside.hpp"
#include "cli/agent/commit/job.hpp"
#include "cli/agent/sprout/yours.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/names/names.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/longtask/goal.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/review/review.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/turn/mcp_prompts.hpp"
#include "cli/agent/turn/memory_learn.hpp"
#include "cli/agent/turn/plan.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/session/worker/agents_commands.hpp"
#include "cli/session/worker/attempts_commands.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/prompt_commands.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/worker/earlier_tasks.hpp"
#include "cli/session/worker/export_command.hpp"
#include "cli/session/worker/memory_commands.hpp"
#include "cli/session/worker/own_commands.hpp"
#include "cli/session/worker/place_moves.hpp"
#include "cli/session/worker/review_changes.hpp"
#include "cli/session/worker/review_job.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/session/worker/session_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/trust.hpp"
#include "cli/session/worker/status_report.hpp"
#include "cli/session/worker/waiting.hpp"

namespace tovrin::tui::rozadu {

using namespace worker_events;

namespace {

// An MCP job's commands: Esc stops it (the race's own); every other command,
// a message or a card's answer too, is answered `waits` and dropped.
JobCommands mcp_job_answers_all(std::string waits) {
  return [waits = std::move(waits)](WorkerState& s, const SessionCommand& c) {
    if (c.tag == CommandTag::Stop || c.tag == CommandTag::Nothing) return false;
    s.notice(waits);
    return true;
  };
}

// A server's prompt as a job: Esc stops it, and every other command meanwhile
// is answered that it waits (the prompt's text is the next message). The text
// goes back to the screen, which sends it as the person's message.
Task<void> mcp_prompt_job(std::shared_ptr<WorkerState> w, std::string packed) {
  const std::size_t first = packed.find('\n');
  const std::size_t second = first == std::string::npos ? first : packed.find('\n', first + 1);
  if (second == std::string::npos) co_return;
  std::string server = packed.substr(0, first), prompt = packed.substr(first + 1, second - first - 1);
  std::string words = packed.substr(second + 1);
  StopSignal stop = stop_signal_new();
  auto result = std::make_shared<agent::McpPromptOutcome>();
  auto job = [](std::shared_ptr<WorkerState> s, std::string sv, std::string p, std::string wd, StopSignal st,
                std::shared_ptr<agent::McpPromptOutcome> out) -> Task<void> {
    *out = co_await agent::mcp_prompt_run(std::move(sv), std::move(p), std::move(wd), *s->task, std::move(st));
  };
  static constexpr const char* kWaits = "that waits for the prompt: esc stops it";
  (void)co_await race_with_commands(w, job(w, std::move(server), std::move(prompt), std::move(words), stop, result), stop,
                                 kWaits, mcp_job_answers_all(kWaits), false);
  if (!w->open) co_return;
  co_await mcp_summary_send(*w->task, w->events);
  if (!result->ok) {
    w->notice(std::move(result->text));
    co_return;
  }
  w->events.send(MessageToSend{std::move(result->text)});
}

// A server's state dropped, so that its next use connects again with the
// sign-in as it is now: the name leaves the map first, and a live server is
// closed after, so nothing finds it live while it closes.
Task<void> worker_mcp_drop(agent::mcp::McpClientSet& set, const std::string& name) {
  auto it = set.states.find(name);
  if (it == set.states.end()) co_return;
  agent::mcp::McpServerState state = std::move(it->second);
  set.states.erase(it);
  if (auto* live = std::get_if<agent::mcp::McpLive>(&state)) co_await agent::mcp::mcp_server_close(*live->connection);
}

// Starts NAME as the person, outside the sandbox, and says how it went: its
// "mcp" record and a notice (nothing of either when it was live already).
Task<void> worker_mcp_start(WorkerState& w, const std::string& name) {
  agent::TurnState& task = *w.task;
  // Not raced with the screen's commands: no stop reaches this start, which
  // ends within its own time limits.
  StopSignal unstopped;
  agent::mcp::ConnectOutcome started = co_await agent::mcp::connect_mcp_servers(*task.mcp_clients, name, unstopped);
  if (!started.ok) {
    agent::turn_record(task, "mcp", json::Json{{"server", name}, {"failed", started.text.value_or("")}});
    w.notice(started.text.value_or(""));
  } else if (started.text) {
    agent::turn_record(task, "mcp", json::Json{{"server", name}, {"started", true}, {"outside_sandbox", true}});
    w.notice(std::move(*started.text));
  }
}

// /mcp signin NAME: the sign-in prepared, the browser sent to its page, and
// the wait for it to come back as a job (Esc stops it).
Task<void> mcp_signin_job(std::shared_ptr<WorkerState> w, std::string name) {
  agent::TurnState& task = *w->task;
  auto started = co_await agent::mcp::mcp_signin_run(*task.mcp_clients, name);
  if (auto* why = std::get_if<std::string>(&started)) {
    w->notice(std::move(*why));
    w->events.send(TurnClosed{});
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  agent::mcp::McpSigninStart& start = std::get<agent::mcp::McpSigninStart>(started);
  // The address is the authorization server's: opened only where a browser is
  // wanted, and shown cleaned by the screen.
  const bool opened = !std::getenv("TOVRIN_NO_BROWSER") && tui::open_url_thread(start.page);
  w->events.send(SignInOpened{name, start.page, opened});
  StopSignal stop = stop_signal_new();
  auto result = std::make_shared<agent::mcp::SigninEnd>();
  auto job = [](agent::mcp::McpSigninStart s, StopSignal st, std::shared_ptr<agent::mcp::SigninEnd> out) -> Task<void> {
    *out = co_await agent::mcp::mcp_signin_flow(std::move(s), std::chrono::seconds(300), std::move(st));
  };
  static constexpr const char* kWaits = "that waits for the sign-in: esc stops it";
  (void)co_await race_with_commands(w, job(std::move(start), stop, result), stop, kWaits, mcp_job_answers_all(kWaits), false);
  // A sign-in that came back is kept, so its record is written and the old
  // connection goes even when the screen went meanwhile.
  if (!result->failed) {
    co_await worker_mcp_drop(*task.mcp_clients, name);
    agent::turn_record(task, "mcp", json::Json{{"server", name}, {"signed_in", true}});
  }
  if (!w->open) co_return;
  w->notice(std::move(result->sentence));
  // Signed in, the server is connected again at once with the new sign-in.
  if (!result->failed) co_await worker_mcp_start(*w, name);
  w->events.send(TurnClosed{});
  co_await mcp_summary_send(task, w->events);
}

// /mcp signout NAME: the kept sign-in forgotten, and the server's connection
// with it.
Task<void> worker_mcp_signout(std::shared_ptr<WorkerState> w, std::string name) {
  agent::TurnState& task = *w->task;
  agent::mcp::McpClientSet& set = *task.mcp_clients;
  agent::mcp::mcp_signin_mark(set, name);
  auto target = agent::mcp::mcp_signin_target(set, name);
  if (auto* why = std::get_if<std::string>(&target)) {
    w->notice(std::move(*why));
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  const agent::mcp::SigninTarget& t = std::get<agent::mcp::SigninTarget>(target);
  Result<bool> forgot = co_await run_blocking([&t] { return agent::mcp::mcp_signin_forget(t); });
  if (!forgot) {
    w->notice(forgot.error().text());
    co_await mcp_summary_send(task, w->events);
    co_return;
  }
  co_await worker_mcp_drop(set, name);
  agent::turn_record(task, "mcp", json::Json{{"server", name}, {"signed_out", true}});
  w->notice(*forgot ? fmt::format("signed out of {}: tovrin code forgot its sign-in; the service may still list tovrin "
                                  "code among your apps, where you can remove it too",
                                  name)
                    : fmt::format("you weren't signed in to {}", name));
  co_await mcp_summary_send(task, w->events);
}

}  // namespace

// The person's MCP commands the worker carries out itself: a server started
// as the person, a sign-in and a sign-out, and a server's prompt.
Task<void> worker_mcp(std::shared_ptr<WorkerState> w, SessionCommand c) {
  agent::TurnState& task = *w->task;
  if (!task.mcp_clients) task.mcp_clients = std::make_shared<agent::mcp::McpClientSet>();
  if (c.byte == 4) {
    co_await mcp_prompt_job(w, std::move(c.text));
    co_return;
  }
  if (c.byte == 2) {
    co_await mcp_signin_job(w, std::move(c.text));
    co_return;
  }
  if (c.byte == 3) {
    co_await worker_mcp_signout(w, std::move(c.text));
    co_return;
  }
  if (c.byte != 1) co_return;
  co_await worker_mcp_start(*w, c.text);
  co_await mcp_summary_send(task, w->events);
}

}  // namespace tovrin::tui::rozadu
