// The editor's agent: its requests, its sessions and their prompt tasks, the
// session updates and the cards asked as permission requests.
#include "cli/app/code/acp_agent.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/jsonrpc/peer.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/app/code/acp_cards.hpp"
#include "cli/app/code/acp_link.hpp"
#include "cli/app/code/acp_prompt.hpp"
#include "cli/app/code/acp_updates.hpp"
#include "cli/app/code/run.hpp"
#include "cli/session/worker/waiting.hpp"

namespace tovrin::app::code {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::runner::CallCard;
using agent::runner::CardAnswer;

constexpr auto kSessionEndWait = std::chrono::seconds(15);

const char* const kModeIds[] = {"plan", "ask", "go"};

struct PromptItem {
  std::string text;
  Json request_id;
  StopSignal stop;
};
using PromptQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, PromptItem)>;

// One session: what its task's callbacks, its cards and the requests share.
struct EditorSession {
  fs::path folder;
  std::weak_ptr<jsonrpc::Peer> peer;
  std::uint64_t raise_step = 1'000'000;
  bool sandboxed = false;

  std::mutex id_mutex;
  std::optional<std::string> id;  // guarded by id_mutex

  std::mutex mutex;
  EditorUpdateState updates;  // guarded by mutex, with the five below
  std::vector<Json> waiting;
  bool open = false;
  StopSignal stop;
  // Prompts being read (their file links looked up off the runtime's threads),
  // and whether a stop came meanwhile: it is meant for the prompt sent before it.
  std::uint32_t taking = 0;
  bool stopped_while_taking = false;

  std::shared_ptr<PromptQueue> queue;
  // A prompt still queued when the queue closed: closing a channel drops what it
  // holds, so the closer takes it out first and the prompt task runs it last.
  std::optional<PromptItem> left_over;  // guarded by mutex
  // The prompt the task is running, until it is answered.
  std::optional<Json> running;  // guarded by mutex
  std::atomic<bool> busy{false};
  // The task's mailbox: a mode set by the editor is taken at the top of the
  // turn's next pass, in the middle of a turn as between prompts.
  std::shared_ptr<agent::TurnInbox> steer;
  Watch<bool> task_done{false};
};

struct EditorAgent {
  const CodeStart* start = nullptr;
  Executor ex;
  std::weak_ptr<jsonrpc::Peer> peer;
  bool sandboxed = false;
  std::uint64_t budget = 0;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EditorSession>> sessions;  // guarded by mutex
};

std::shared_ptr<EditorSession> editor_session_find(EditorAgent& a, const std::string& id) {
  std::lock_guard lock(a.mutex);
  auto it = a.sessions.find(id);
  return it == a.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<EditorSession> editor_session_remove(EditorAgent& a, const std::string& id) {
  std::lock_guard lock(a.mutex);
  auto it = a.sessions.find(id);
  if (it == a.sessions.end()) return nullptr;
  auto s = std::move(it->second);
  a.sessions.erase(it);
  return s;
}

void editor_session_insert(EditorAgent& a, const std::string& id, std::shared_ptr<EditorSession> s) {
  std::lock_guard lock(a.mutex);
  a.sessions[id] = std::move(s);
}

void editor_session_stop(EditorSession& s) {
  std::lock_guard lock(s.mutex);
  s.stop.request();
  if (s.taking > 0) s.stopped_while_taking = true;
}

void editor_update_send_now(EditorSession& s, Json update) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(s.id_mutex);
    id = s.id;
  }
  auto peer = s.peer.lock();
  if (!id || !peer) return;
  (void)peer->notify_now("session/update", Json{{"sessionId", *id}, {"update", std::move(update)}});
}

void editor_outbox_send(EditorSession& s, Json update) {
  {
    std::lock_guard lock(s.mutex);
    if (!s.open) {
      s.waiting.push_back(std::move(update));
      return;
    }
  }
  editor_update_send_now(s, std::move(update));
}

// The session opens only once nothing waits: an update sent while the waiting
// ones go out queues behind them, so none overtakes one made before it.
void editor_outbox_open(EditorSession& s) {
  for (;;) {
    std::vector<Json> waiting;
    {
      std::lock_guard lock(s.mutex);
      if (s.waiting.empty()) {
        s.open = true;
        return;
      }
      waiting.swap(s.waiting);
    }
    for (Json& u : waiting) editor_update_send_now(s, std::move(u));
  }
}

void editor_event_sink(const std::shared_ptr<EditorSession>& s, const agent::Event& event) {
  std::vector<Json> updates;
  {
    std::lock_guard lock(s->mutex);
    updates = editor_updates_for_event(s->updates, event);
    if (!updates.empty()) s->updates.last_was_text = std::holds_alternative<agent::events::Text>(event);
  }
  for (Json& u : updates) editor_outbox_send(*s, std::move(u));
}

// A step's pieces as they stream: each thinking piece goes to the editor as
// thought text, as it came (an empty one too); the other pieces come again
// whole in the turn's events.
void editor_thought_sink(EditorSession& s, const agent::StepEvent& piece) {
  const auto* thought = std::get_if<agent::ReasoningPiece>(&piece);
  if (!thought) return;
  editor_outbox_send(s, message_chunk(outside_text(thought->text), true));
}

CardAnswer no_with(std::string words) {
  CardAnswer a;
  a.kind = CardAnswer::Kind::No;
  a.words = std::move(words);
  return a;
}

// One card of the task, asked as a permission request.
Task<CardAnswer> editor_card_ask(std::shared_ptr<EditorSession> s, CallCard card) {
  std::string id;
  bool fresh = false;
  StopSignal stop;
  {
    std::lock_guard lock(s->mutex);
    if (s->updates.current_call) {
      id = *s->updates.current_call;
    } else {
      id = fmt::format("card-{}", ++s->updates.card_counter);
      fresh = true;
    }
    stop = s->stop;
  }
  std::shared_ptr<jsonrpc::Peer> peer = s->peer.lock();
  if (!peer || peer->ended()) co_return no_with("the card couldn't be asked");
  const EditorCard shown = editor_card(card, s->folder, s->sandboxed, s->raise_step);
  if (fresh)
    editor_outbox_send(*s, Json{{"sessionUpdate", "tool_call"},
                         {"toolCallId", id},
                         {"title", shown.title},
                         {"kind", shown.kind},
                         {"status", "pending"}});
  // The protocol's ToolCallUpdate: the card's id, title, kind, content and places only.
  Json call = {{"toolCallId", id}, {"title", shown.title}, {"kind", shown.kind}, {"content", shown.content}};
  if (!shown.locations.is_null()) call["locations"] = shown.locations;
  Json options = card_permission_options(shown);
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(s->id_mutex);
    session_id = s->id;
  }
  Json params = {{"sessionId", session_id.value_or("")}, {"toolCall", call}, {"options", options}};
  auto ask = [](std::shared_ptr<jsonrpc::Peer> p, Json params) -> Task<Result<Json>> {
    auto got = co_await p->request("session/request_permission", std::move(params));
    if (!got) co_return fail("the editor didn't answer");
    co_return std::move(*got);
  };
  Result<Json> reply = co_await until_stopped(ask(peer, std::move(params)), stop);
  CardAnswer answer;
  if (!reply) {
    answer = stop.stopped() ? CardAnswer{CardAnswer::Kind::Stop, {}, 0} : no_with("the editor didn't answer");
  } else {
    const Json* outcome = reply->is_object() ? json::member_at(*reply, "outcome") : nullptr;
    answer = card_answer_from_outcome(shown.options, outcome ? *outcome : Json());
  }
  if (fresh) {
    const bool failed = answer.kind == CardAnswer::Kind::No || answer.kind == CardAnswer::Kind::Stop;
    editor_outbox_send(*s, Json{{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", id},
                         {"status", failed ? "failed" : "completed"}});
  }
  co_return answer;
}

std::string_view stop_reason(agent::TaskOutcome o) {
  using O = agent::TaskOutcome;
  switch (o) {
    case O::budget:
    case O::limit:
      return "max_turn_requests";
    case O::refused:
      return "refusal";
    case O::stopped:
      return "cancelled";
    default:
      return "end_turn";
  }
}

// What a prompt request is answered with: the result, or the error's words.
struct PromptReply {
  std::optional<Json> result;
  std::string error;
};

// After a turn: what the session still holds back goes first, then the cost
// line, then the reply (the error for an outcome of error).
PromptReply acp_prompt_reply(EditorSession& s, agent::TaskOutcome outcome, std::uint64_t credits, std::uint32_t steps) {
  std::vector<Json> held;
  {
    std::lock_guard lock(s.mutex);
    held = acp_take_held_updates(s.updates);
    for (Json& u : acp_close_unanswered_call(s.updates)) held.push_back(std::move(u));
  }
  for (Json& update : held) editor_outbox_send(s, std::move(update));
  if (credits != 0) {
    const std::string count = steps == 1 ? std::string("1 step") : fmt::format("{} steps", steps);
    editor_outbox_send(s, message_chunk("\n\n" + count + " \u00b7 " + format_micro_amount(credits) + " credits\n\n"));
  }
  std::optional<std::string> last_error;
  {
    std::lock_guard lock(s.mutex);
    last_error = s.updates.last_error;
  }
  if (outcome == agent::TaskOutcome::error) return PromptReply{std::nullopt, last_error.value_or("tovrin code ran into an error")};
  Json meta = {{"tovrin",
                {{"outcome", std::string(agent::task_outcome_key(outcome))}, {"steps", steps}, {"micro_credits", credits}}}};
  return PromptReply{Json{{"stopReason", std::string(stop_reason(outcome))}, {"_meta", meta}}, {}};
}

// The session's prompts, one turn each, until its queue closes; then the task is wound down.
Task<void> acp_prompt_task(std::unique_ptr<agent::TurnState> state, std::shared_ptr<agent::ModelClient> client,
                           std::shared_ptr<EditorSession> s) {
  std::shared_ptr<PromptQueue> queue = s->queue;
  for (;;) {
    auto [ec, item] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::optional<PromptItem> left;
      {
        std::lock_guard lock(s->mutex);
        left = std::exchange(s->left_over, std::nullopt);
      }
      if (!left) break;
      item = std::move(*left);
    }
    {
      std::lock_guard lock(s->mutex);
      s->running = item.request_id;
    }
    const std::uint64_t spent_before = state->spent_micro_credits;
    const std::uint32_t steps_before = state->steps;
    state->hook_stop_signal = item.stop;
    const agent::TaskOutcome outcome = co_await agent::turn_run(*state, client, item.text, item.stop);
    const std::uint64_t credits =
        state->spent_micro_credits > spent_before ? state->spent_micro_credits - spent_before : 0;
    const std::uint32_t steps = state->steps > steps_before ? state->steps - steps_before : 0;
    PromptReply reply = acp_prompt_reply(*s, outcome, credits, steps);
    {
      std::lock_guard lock(s->mutex);
      s->running.reset();
    }
    s->busy.store(false);
    if (auto peer = s->peer.lock()) {
      if (reply.result) (void)peer->answer(item.request_id, std::move(*reply.result));
      else (void)peer->answer_error(item.request_id, jsonrpc::kInternalError, reply.error);
    }
  }
  StopSignal hooks_stop;
  state->hook_stop_signal = hooks_stop;
  co_await agent::task_cleanup(*state);
  (void)co_await agent::turn_notify_waiting(*state);
  co_await agent::turn_session_close(*state);  // each stopped server's "mcp" record
  co_await agent::hooks::hook_session_end(*state, "other");
  state.reset();
  s->task_done.set(true);
}

// A prompt task that ended by failing (an exception out of a turn or its
// wind-down): the session has ended. Its queue closes, so every later prompt
// is answered "this session has ended"; the prompt it was running, and one
// left for it by a close, are answered now; closing doesn't wait for it.
void editor_session_failed(EditorSession& s) {
  std::optional<Json> running;
  std::optional<PromptItem> left;
  std::optional<std::string> last_error;
  {
    std::lock_guard lock(s.mutex);
    running = std::exchange(s.running, std::nullopt);
    left = std::exchange(s.left_over, std::nullopt);
    last_error = s.updates.last_error;
  }
  std::optional<PromptItem> queued;
  if (s.queue) {
    s.queue->try_receive([&queued](boost::system::error_code ec, PromptItem item) {
      if (!ec) queued = std::move(item);
    });
    s.queue->close();
  }
  s.busy.store(false);
  if (auto peer = s.peer.lock()) {
    if (running)
      (void)peer->answer_error(*running, jsonrpc::kInternalError, last_error.value_or("tovrin code ran into an error"));
    for (const std::optional<PromptItem>* waiting : {&left, &queued})
      if (*waiting) (void)peer->answer_error((*waiting)->request_id, jsonrpc::kInternalError, "this session has ended");
  }
  s.task_done.set(true);
}

std::string text_param(const Json& params, std::string_view key) {
  const Json* v = params.is_object() ? json::member_at(params, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What opening a session gives back: the task's id, the session and its starting mode.
struct EditorOpened {
  std::string id;
  std::shared_ptr<EditorSession> session;
  std::uint8_t mode = 1;
};

// The session's task opened in `cwd`, its prompt task started; the error's text
// is what the editor is answered.
Task<Result<EditorOpened>> editor_session_open(std::shared_ptr<EditorAgent> a, std::string cwd) {
  std::error_code ec;
  fs::path folder = co_await run_blocking([&] { return fs::canonical(fs::path(cwd), ec); });
  if (ec) co_return fail(fmt::format("{} isn't a folder tovrin code can open: {}", cwd, ec.message()));
  auto s = std::make_shared<EditorSession>();
  s->folder = folder;
  s->peer = a->peer;
  s->raise_step = a->budget < 1'000'000 ? 1'000'000 : a->budget;
  s->sandboxed = a->sandboxed;
  s->updates.folder = folder;
  const CodeStart& start = *a->start;
  const std::string model(start.model_client->name());
  std::weak_ptr<EditorSession> weak = s;
  agent::EventSink sink = [weak](agent::Event event) {
    if (auto held = weak.lock()) editor_event_sink(held, event);
  };
  // The session keeps its task open from one prompt to the next.
  agent::TaskOptions options = code_task_options(start);
  options.kept_open = true;
  // Someone is there to answer: the task's own questions (a raise of the
  // budget, the tests after edits, pictures before they go, a helper's) are
  // asked as its cards are, as a permission request.
  options.ask_callback = std::make_shared<const agent::HostAsker>(
      [weak](agent::HostQuestion question) -> Task<agent::HostAnswer> {
        std::shared_ptr<EditorSession> held = weak.lock();
        if (!held) {
          agent::HostAnswer stop;
          stop.kind = agent::HostAnswer::Kind::Stop;
          co_return stop;
        }
        CallCard card = tui::rozadu::card_of_question(question);
        CardAnswer answer = co_await editor_card_ask(std::move(held), std::move(card));
        co_return agent::runner::host_answer_of(answer);
      });
  auto opened = co_await run_blocking([&] { return agent::turn_open_project(folder, model, std::move(options), sink); });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto state = std::make_unique<agent::TurnState>(std::move(*opened));
  state->event_sink = sink;
  // The step's Context event stays on: it is the editor's usage_update (its size and room).
  // The model's thinking reaches the editor as it streams, as thought text;
  // the step's other pieces come again whole in the turn's events.
  state->step_events = std::make_shared<const agent::StepEventSink>([weak](const agent::StepEvent& piece) {
    if (auto held = weak.lock()) editor_thought_sink(*held, piece);
  });
  state->effort = start.options.thinking.value_or(state->profile.effort);
  agent::runner::tool_runner_install(*state);
  if (auto* tools = agent::runner::task_tools_of(state->tool_runner))
    tools->card_asker = [weak](CallCard card) -> Task<CardAnswer> {
      std::shared_ptr<EditorSession> held = weak.lock();
      if (!held) co_return no_with("the card couldn't be asked");
      co_return co_await editor_card_ask(std::move(held), std::move(card));
    };
  EditorOpened result{state->task_id, s, std::uint8_t(state->options.mode)};
  {
    std::lock_guard lock(s->id_mutex);
    s->id = result.id;
  }
  s->steer = state->steer;
  s->queue = std::make_shared<PromptQueue>(a->ex, 1);
  asio::co_spawn(a->ex, acp_prompt_task(std::move(state), start.model_client, s), [s](std::exception_ptr failed) {
    if (failed) editor_session_failed(*s);
  });
  co_return result;
}

// session/new: the task opened in the folder, the answer, then what waited.
Task<void> session_new(std::shared_ptr<EditorAgent> a, Json request_id, Json params) {
  auto peer = a->peer.lock();
  if (!peer) co_return;
  auto opened = co_await editor_session_open(a, text_param(params, "cwd"));
  if (!opened) {
    (void)peer->answer_error(request_id, jsonrpc::kInvalidParams, opened.error().text());
    co_return;
  }
  const std::shared_ptr<EditorSession> s = opened->session;
  Json answer = acp_session_modes(acp_new_session_answer(opened->id), opened->mode, a->sandboxed);
  editor_session_insert(*a, opened->id, s);
  (void)peer->answer(request_id, answer);
  const Json* servers = params.is_object() ? json::member_at(params, "mcpServers") : nullptr;
  if (servers && servers->is_array() && !servers->empty())
    editor_outbox_send(*s, message_chunk("\n\ntovrin code doesn't start MCP servers an editor names: it uses yours, from "
                                         "~/.tovrin/mcp.json, and the project's .mcp.json after the trust screen's yes. "
                                         "tovrin mcp add adds one.\n\n"));
  editor_outbox_open(*s);
}

// Stops a session, closes its queue and waits for its task, at most 15 seconds.
Task<void> session_end(std::shared_ptr<EditorSession> s) {
  editor_session_stop(*s);
  if (s->queue) {
    // A prompt the task hasn't taken yet is still run (stopped) and answered.
    std::optional<PromptItem> queued;
    s->queue->try_receive([&queued](boost::system::error_code ec, PromptItem item) {
      if (!ec) queued = std::move(item);
    });
    if (queued) {
      std::lock_guard lock(s->mutex);
      s->left_over = std::move(queued);
    }
    s->queue->close();
  }
  auto done = [](Watch<bool> w) -> Task<Result<bool>> { co_return co_await w.wait_until([](const bool& d) { return d; }); };
  (void)co_await with_timeout(done(s->task_done), kSessionEndWait);
}

Task<void> session_close(std::shared_ptr<EditorAgent> a, Json request_id, std::string id) {
  if (auto s = editor_session_remove(*a, id)) co_await session_end(std::move(s));
  if (auto peer = a->peer.lock()) (void)peer->answer(request_id, Json::object());
}

void prompt_accept(jsonrpc::Peer& peer, const std::shared_ptr<EditorSession>& s, const Json& request_id,
                   EditorPrompt prompt);

// The prompt's words and notes, read on the blocking pool: its file links are
// looked up on the disk. A stop that comes meanwhile holds for this prompt.
Task<void> prompt_take(std::shared_ptr<EditorAgent> a, Json request_id, Json params) {
  const std::string id = text_param(params, "sessionId");
  std::shared_ptr<EditorSession> s = editor_session_find(*a, id);
  if (!s) {
    if (auto peer = a->peer.lock())
      (void)peer->answer_error(request_id, jsonrpc::kInvalidParams, fmt::format("there's no session {} here", id));
    co_return;
  }
  {
    std::lock_guard lock(s->mutex);
    ++s->taking;
  }
  const Json* blocks = params.is_object() ? json::member_at(params, "prompt") : nullptr;
  const Json given = blocks ? *blocks : Json();
  EditorPrompt prompt = co_await run_blocking([&] { return editor_prompt_text(given, s->folder); });
  if (auto peer = a->peer.lock()) prompt_accept(*peer, s, request_id, std::move(prompt));
  std::lock_guard lock(s->mutex);
  if (--s->taking == 0) s->stopped_while_taking = false;
}

void prompt_accept(jsonrpc::Peer& peer, const std::shared_ptr<EditorSession>& s, const Json& request_id,
                   EditorPrompt prompt) {
  // White space by Unicode's measure: a prompt of no-break or ideographic spaces has no words either.
  if (trim_white_space(prompt.text).empty()) {
    std::string message = "the prompt had no words for tovrin code";
    for (const std::string& n : prompt.notes) message += "; " + n;
    (void)peer.answer_error(request_id, jsonrpc::kInvalidParams, message);
    return;
  }
  if (s->busy.exchange(true)) {
    (void)peer.answer_error(request_id, jsonrpc::kInvalidParams,
                            "tovrin code is still working on the last prompt in this session");
    return;
  }
  for (const std::string& n : prompt.notes) editor_outbox_send(*s, message_chunk("\n\n" + n + "\n\n"));
  StopSignal stop;
  {
    std::lock_guard lock(s->mutex);
    if (s->stopped_while_taking) stop.request();
    s->stop = stop;
    s->updates.last_error.reset();
    s->updates.last_was_text = false;
  }
  if (!s->queue->try_send(boost::system::error_code{}, PromptItem{std::move(prompt.text), request_id, stop})) {
    s->busy.store(false);
    (void)peer.answer_error(request_id, jsonrpc::kInternalError, "this session has ended");
  }
}

void set_mode(EditorAgent& a, jsonrpc::Peer& peer, const Json& request_id, const Json& params) {
  const std::string id = text_param(params, "sessionId");
  std::shared_ptr<EditorSession> s = editor_session_find(a, id);
  if (!s) {
    (void)peer.answer_error(request_id, jsonrpc::kInvalidParams, fmt::format("there's no session {} here", id));
    return;
  }
  const std::string mode = text_param(params, "modeId");
  const std::optional<agent::TaskMode> value = agent::parse_task_mode(mode);
  if (!value) {
    (void)peer.answer_error(request_id, jsonrpc::kInvalidParams, fmt::format("{} isn't a mode: plan, ask or go", mode));
    return;
  }
  if (*value == agent::TaskMode::go && !a.sandboxed) {
    (void)peer.answer_error(request_id, jsonrpc::kInvalidParams,
                            "go ahead needs a sandbox for commands, and there's none here");
    return;
  }
  {
    std::lock_guard lock(s->steer->lock);
    s->steer->steer.mode = *value;
  }
  (void)peer.answer(request_id, Json::object());
}

Json initialize_answer() {
  Json answer{{"protocolVersion", 1},
              {"agentCapabilities",
               {{"loadSession", false},
                {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", true}}},
                {"mcpCapabilities", {{"http", false}, {"sse", false}}},
                {"sessionCapabilities", {{"close", Json::object()}}}}},
              {"authMethods", Json::array()}};
  answer = acp_initialize_agent_info(std::move(answer), acp_agent_info("tovrin-code", "0.1.1"));
  answer["agentInfo"]["title"] = "tovrin code";
  return answer;
}

void take_request(const std::shared_ptr<EditorAgent>& a, const Json& id, const std::string& method, const Json& params) {
  auto peer = a->peer.lock();
  if (!peer) return;
  if (method == "initialize") {
    (void)peer->answer(id, initialize_answer());
  } else if (method == "session/new") {
    asio::co_spawn(a->ex, session_new(a, id, params), asio::detached);
  } else if (method == "session/prompt") {
    asio::co_spawn(a->ex, prompt_take(a, id, params), asio::detached);
  } else if (method == "session/set_mode") {
    set_mode(*a, *peer, id, params);
  } else if (method == "session/close") {
    asio::co_spawn(a->ex, session_close(a, id, text_param(params, "sessionId")), asio::detached);
  } else {
    (void)peer->answer_error(id, jsonrpc::kMethodNotFound, "Method not found");
  }
}

void take_notification(const std::shared_ptr<EditorAgent>& a, const std::string& method, const Json& params) {
  if (method != "session/cancel") return;
  if (auto s = editor_session_find(*a, text_param(params, "sessionId"))) editor_session_stop(*s);
}

}  // namespace

Error editor_connection_error(const Error& error) {
  return Error("the editor's connection ended badly: " + error.text());
}

Json acp_agent_info(std::string_view name, std::string_view version) {
  return Json{{"name", std::string(name)}, {"version", std::string(version)}};
}

Json acp_initialize_agent_info(Json answer, Json info) {
  answer["agentInfo"] = std::move(info);
  return answer;
}

Json acp_new_session_answer(std::string_view id) { return Json{{"sessionId", std::string(id)}}; }

Json acp_session_mode(std::string_view id, std::string_view name) {
  return Json{{"id", std::string(id)}, {"name", std::string(name)}};
}

Json acp_session_modes(Json answer, std::uint8_t current, bool sandboxed) {
  auto described = [](Json mode, std::string_view description) {
    mode["description"] = std::string(description);
    return mode;
  };
  Json available = Json::array({described(acp_session_mode("plan", "plan"), "looks around and proposes; changes nothing"),
                                described(acp_session_mode("ask", "ask first"),
                                          "asks before each change and each command that isn't read-only")});
  if (sandboxed)
    available.push_back(described(acp_session_mode("go", "go ahead"),
                                  "changes files and runs commands in the sandbox without asking; what reaches "
                                  "outside still asks"));
  answer["modes"] = Json{{"currentModeId", kModeIds[current < 3 ? current : 1]}, {"availableModes", std::move(available)}};
  return answer;
}

Task<Status> editor_serve(const CodeStart& start, int in, int out, StopSignal end_signal) {
  const Executor ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<EditorAgent>();
  a->start = &start;
  a->ex = ex;
  a->sandboxed = start.options.sandbox_available;
  a->budget = start.options.budget;
  Watch<EditorLinkEnd> ended;
  jsonrpc::PeerHandlers handlers;
  std::weak_ptr<EditorAgent> weak = a;
  handlers.deferred = [weak](const Json& id, const std::string& method, const Json& params) {
    if (auto held = weak.lock()) take_request(held, id, method, params);
  };
  handlers.notification = [weak](const std::string& method, const Json& params) {
    if (auto held = weak.lock()) take_notification(held, method, params);
  };
  handlers.answer_unreadable = true;
  Watch<bool> ready{false};
  std::shared_ptr<jsonrpc::Peer> peer =
      jsonrpc::Peer::start(ex, editor_fd_link(ex, in, out, ended, ready, kEditorMessageLimit, end_signal),
                           std::move(handlers));
  a->peer = peer;
  ready.set(true);
  // Serving ends with the connection or, first, at the start-up's end signal.
  auto link_over = [](Watch<EditorLinkEnd> link) -> Task<Result<EditorLinkEnd>> {
    co_return co_await link.wait_until([](const EditorLinkEnd& e) { return e.state != 0; });
  };
  (void)co_await until_stopped(link_over(ended), end_signal);
  // Each session still in the table is taken out and closed, one after another:
  // one whose opening ends while another is being closed is closed too.
  auto first_open = [&a]() -> std::optional<std::string> {
    std::lock_guard lock(a->mutex);
    if (a->sessions.empty()) return std::nullopt;
    return a->sessions.begin()->first;
  };
  while (const std::optional<std::string> id = first_open())
    if (std::shared_ptr<EditorSession> s = editor_session_remove(*a, *id)) co_await session_end(std::move(s));
  co_await peer->close(std::chrono::seconds(5));
  const EditorLinkEnd end = ended.get();
  if (end.state == 2) co_return std::unexpected(editor_connection_error(Error(end.error)));
  co_return Status{};
}

}  // namespace tovrin::app::code
