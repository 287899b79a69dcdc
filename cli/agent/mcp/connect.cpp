// Starting a task's MCP server: the checks before it may start, the child with
// its cleaned environment and its kept error lines, the handshake and the tool
// list, all within 30 s; and closing a live server.
#include <signal.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/ranges.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/add.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/http_link.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/mcp/offers.hpp"
#include "cli/agent/mcp/words.hpp"

namespace tovrin::agent::mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;

// The handshake's outcome: the connection's tools and notes, or a reason.
struct Handshook {
  std::vector<McpTool> tools;
  std::optional<std::string> instructions;
  bool has_resources = false;
  bool has_prompts = false;
};

std::string library_error_text(const jsonrpc::CallError& e) {
  using K = jsonrpc::CallError::Kind;
  switch (e.kind) {
    case K::answer: return fmt::format("MCP error {}: {}", e.answer.code, e.answer.message);
    case K::closed: return "its connection closed";
    case K::timed_out: return "it didn't answer in time";
    case K::unreachable: return "it couldn't be reached: " + e.text;
    case K::other: return e.text;
  }
  return e.text;
}

McpTool tool_read(const Json& t) {
  McpTool out;
  if (const std::string* n = json::string_at(t, "name")) out.name = *n;
  if (const std::string* d = json::string_at(t, "description")) out.description = *d;
  if (const Json* s = json::member_at(t, "inputSchema"); s && s->is_object()) out.input_schema = *s;
  if (const Json* a = json::member_at(t, "annotations"); a && a->is_object()) {
    if (const Json* r = json::member_at(*a, "readOnlyHint"); r && r->is_boolean()) out.read_only_hint = r->get<bool>();
    if (const Json* o = json::member_at(*a, "openWorldHint"); o && o->is_boolean()) out.open_world_hint = o->get<bool>();
  }
  return out;
}

}  // namespace

Json McpClientInfo::initialize_params() const {
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", capabilities},
              {"clientInfo", Json{{"name", name}, {"version", version}}}};
}

namespace {

// The handshake over a started transport, then every page of its tools.
Task<Result<std::variant<Handshook, std::string>>> mcp_transport_start(std::shared_ptr<jsonrpc::Peer> peer,
                                                                      McpClientInfo info) {
  using Out = std::variant<Handshook, std::string>;
  const Json hello = info.initialize_params();
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  std::string initialize = "initialize", initialized = "notifications/initialized";
  auto init = co_await peer->request(std::move(initialize), hello);
  if (!init) co_return Out(mcp_handshake_words(library_error_text(init.error())));
  if (!init->is_object()) co_return Out(mcp_handshake_words("its answer to initialize isn't an object"));
  // The notice ends the handshake: a connection that ended before it could be sent is a failed handshake.
  if (Status sent = co_await peer->notify(std::move(initialized), Json()); !sent)
    co_return Out(mcp_handshake_words(sent.error().text()));
  Handshook h;
  if (const std::string* notes = json::string_at(*init, "instructions")) h.instructions = *notes;
  if (const Json* caps = json::member_at(*init, "capabilities"); caps && caps->is_object()) {
    h.has_resources = json::member_at(*caps, "resources") != nullptr;
    h.has_prompts = json::member_at(*caps, "prompts") != nullptr;
  }
  std::optional<std::string> cursor;
  for (int page = 0; page < 1000; ++page) {
    Json params = cursor ? Json{{"cursor", *cursor}} : Json();
    std::string method = "tools/list";
    auto listed = co_await peer->request(std::move(method), std::move(params));
    if (!listed) {
      // A server without tools may say so with "method not found" to the first
      // request: it starts, with none. Said to a later page, the listing broke.
      if (listed.error().kind == jsonrpc::CallError::Kind::answer && listed.error().answer.code == jsonrpc::kMethodNotFound &&
          page == 0)
        break;
      co_return Out("it didn't list its tools: " + mcp_error_text(listed.error()));
    }
    if (const Json* tools = json::member_at(*listed, "tools"); tools && tools->is_array())
      for (const Json& t : *tools)
        if (t.is_object() && json::string_at(t, "name")) h.tools.push_back(tool_read(t));
    const std::string* next = json::string_at(*listed, "nextCursor");
    if (!next) break;
    cursor = *next;
  }
  co_return Out(std::move(h));
}

// Reads the child's standard error to its end or a read error, keeping its
// last lines up to a line that isn't UTF-8. What follows such a line is read
// and let go: a server whose standard error went unread would block on it, or
// die of a broken pipe. A line longer than 64 KiB keeps its start (at a
// character's edge) and lets the rest go up to its end.
Task<void> mcp_stderr_keep(std::unique_ptr<Pipe> err, std::shared_ptr<KeptLines> kept) {
  constexpr std::size_t kLineHeld = 64 * 1024;
  std::string pending;
  std::array<char, 8192> buf;
  bool keeping = true, overlong = false;
  // A "\r" goes only with the "\n" after it; the stream's last piece keeps its own.
  auto take = [&](std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    keeping = keeping && is_valid_utf8(line);
    if (keeping) mcp_kept_line_add(*kept, line);
  };
  for (;;) {
    Result<std::size_t> n = co_await err->read_some(buf);
    if (!n || *n == 0) break;
    std::string_view rest(buf.data(), *n);
    while (keeping && !rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (!overlong) {
        pending.append(rest.substr(0, nl));
        if (pending.size() > kLineHeld) {
          std::size_t at = kLineHeld;
          while (at > 0 && (static_cast<unsigned char>(pending[at]) & 0xC0) == 0x80) --at;
          pending.resize(at);
          overlong = true;
        }
      }
      if (nl == std::string_view::npos) break;
      take(pending, true);
      pending.clear();
      overlong = false;
      rest.remove_prefix(nl + 1);
    }
  }
  if (keeping && !pending.empty()) take(pending, false);
}

Environment child_environment(const McpClientSet& set, const StdioTransport& t) {
  Environment env;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"})
    if (std::optional<std::string> v = set.env ? set.env(name) : std::nullopt) env[name] = *v;
  for (const auto& [k, v] : t.env) env[k] = v;
  return env;
}

// The child and its link, or the reason it couldn't start.
struct Started {
  McpChild child;
  std::unique_ptr<jsonrpc::Link> link;
};
Task<std::variant<Started, std::string>> child_start(const McpClientSet& set, const StdioTransport& t) {
  using Out = std::variant<Started, std::string>;
  SpawnOptions o;
  o.program = t.command;
  o.args = t.args;
  o.env = child_environment(set, t);
  o.cwd = set.project;
  o.stdin_from = StdinFrom::Pipe;
  o.stdout_to = OutputTo::Pipe;
  o.stderr_to = OutputTo::Pipe;
  // Its own process group takes it out of the terminal's signals: the tether ends it
  // with this program however that ends, SIGKILL included.
  o.die_with_parent = true;
  const Executor ex = co_await boost::asio::this_coro::executor;
  Result<Process> p = Process::spawn(ex, o);
  if (!p) {
    const int err = p.error().os_errno();
    co_return Out(fmt::format("{} couldn't be run: {}", t.command,
                              err ? std::string(std::strerror(err)) : p.error().innermost()));
  }
  Started s;
  s.child.process = std::make_unique<Process>(std::move(*p));
  s.child.own_group = s.child.process->pid() > 0;
  s.child.group_id = s.child.process->pid();
  s.child.kept = std::make_shared<KeptLines>();
  if (std::unique_ptr<Pipe> err = s.child.process->take_stderr())
    boost::asio::co_spawn(ex, mcp_stderr_keep(std::move(err), s.child.kept), boost::asio::detached);
  std::unique_ptr<Pipe> in = s.child.process->take_stdin(), out = s.child.process->take_stdout();
  if (!in || !out) {
    (void)co_await s.child.process->stop(0s);
    co_return Out(std::string("its standard input and output weren't there"));
  }
  s.link = jsonrpc::pipe_line_link(std::move(in), std::move(out));
  co_return Out(std::move(s));
}

std::string usable_names(const McpClientSet& set) {
  std::string out;
  for (const McpServerEntry& e : set.entries) {
    if (!mcp_entry_usable(set, e)) continue;
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

std::string refused_start(std::string_view name, std::string_view reason) {
  if (reason == "it wants you signed in") return mcp_needs_signin_text(name);
  return fmt::format("the MCP server {} couldn't start: {}", name, reason);
}

}  // namespace

std::string mcp_handshake_words(std::string_view error_text) {
  const std::string lower = ascii_lower(error_text);
  for (std::string_view mark : {"auth required", "authoriz", "unauthori"})
    if (lower.find(mark) != std::string::npos) return "it wants you signed in";
  std::string_view detail = error_text;
  if (std::size_t at = detail.rfind("] error: "); at != std::string_view::npos) detail.remove_prefix(at + 9);
  return "its handshake failed: " + cut_with_ellipsis(collapse_whitespace(detail), 200);
}

std::string mcp_error_text(const jsonrpc::CallError& error) {
  using K = jsonrpc::CallError::Kind;
  switch (error.kind) {
    case K::answer: return error.answer.message;
    case K::unreachable: return "it couldn't be reached: " + error.text;
    case K::closed: return "its connection closed";
    case K::timed_out: return "it didn't answer in time";
    case K::other: return error.text.empty() ? std::string("its connection closed") : error.text;
  }
  return error.text;
}

void mcp_kept_line_add(KeptLines& kept, std::string_view line) {
  std::lock_guard lock(kept.mutex);
  if (kept.lines.size() >= 12) kept.lines.pop_front();
  kept.lines.push_back(cut_with_ellipsis(line, 300));
}

Task<std::string> mcp_child_end_text(McpChild& child, std::string fallback) {
  std::string words = std::move(fallback);
  if (child.process) {
    // Left unreaped, so that the stop that follows still reaches the rest of its group.
    Result<ExitStatus> st = co_await with_timeout(child.process->wait_unreaped(), 500ms);
    if (st) words = st->signal ? std::string("it was ended by a signal") : fmt::format("it ended with exit {}", st->code);
  }
  (void)co_await sleep_for(50ms);
  std::vector<std::string> last;
  if (child.kept) {
    std::lock_guard lock(child.kept->mutex);
    const auto& lines = child.kept->lines;
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) last.push_back(lines[i]);
  }
  if (last.empty()) co_return words;
  co_return fmt::format("{}, saying: {}", words, fmt::join(last, " / "));
}

namespace {

// A stdio server's child stopped with its process group (SIGTERM, 3 s for the
// group, SIGKILL to what is still there, the child reaped). Without a process
// id the dropped handle kills it.
Task<void> mcp_child_stop(McpChild& child) {
  if (!child.process) co_return;
  if (!child.own_group) {
    child.process.reset();  // the handle kills a child still running
    co_return;
  }
  (void)co_await stop_process_group(*child.process, child.group_id);
}

}  // namespace

Task<void> mcp_server_close(McpConnection& connection) {
  if (connection.client) co_await connection.client->close(2s);
  if (connection.child) co_await mcp_child_stop(*connection.child);
}

bool trusted_pins_match(const McpPluginServer& server, const PluginPinsNow& pins_now) {
  if (!pins_now) return false;
  const std::optional<std::vector<PluginFilePin>> now = pins_now(server.folder);
  return now && *now == server.pins;
}

std::optional<std::string> mcp_plugin_server_trusted(const McpClientSet& set, std::string_view name) {
  for (const McpPluginServer& server : set.plugin_servers) {
    if (server.name != name) continue;
    if (trusted_pins_match(server, set.plugin_pins_now)) return std::nullopt;
    return fmt::format("the MCP server {} is the plugin {}'s, which changed since your yes, so it doesn't start until "
                       "the trust screen's yes",
                       server.name, server.plugin);
  }
  return std::nullopt;
}

const McpServerEntry* mcp_server_entry_find(const McpClientSet& set, std::string_view name) {
  for (const McpServerEntry& e : set.entries)
    if (e.name == name) return &e;
  return nullptr;
}

bool mcp_entry_usable(const McpClientSet& set, const McpServerEntry& entry) {
  return !entry.expand_error && (entry.personal || set.project_yes);
}

std::optional<std::string> mcp_stdio_scripts_trusted(const McpClientSet& set, const McpServerEntry& entry) {
  const auto* stdio = std::get_if<StdioTransport>(&entry.transport);
  if (!stdio || entry.personal || !set.scripts_check) return std::nullopt;
  std::optional<ScriptsHeld> held = set.scripts_check(*stdio);
  if (!held) return std::nullopt;
  if (held->beyond_pins) return fmt::format("the MCP server {} doesn't start: {}", entry.name, held->words);
  return fmt::format("the MCP server {} didn't start: {}. It runs the project's files as the person, outside the "
                     "sandbox, so it waits for their yes on the trust screen (/trust)",
                     entry.name, held->words);
}

void mcp_entries_remove(McpClientSet& set, std::string_view name) {
  std::erase_if(set.entries, [&](const McpServerEntry& e) { return e.name == name; });
}

void mcp_names_remove(McpClientSet& set, std::string_view name) {
  std::erase_if(set.plugin_servers, [&](const McpPluginServer& p) { return p.name == name; });
}

McpConnection* mcp_connected_find(const McpClientSet& set, std::string_view name) {
  auto it = set.states.find(std::string(name));
  if (it == set.states.end()) return nullptr;
  auto* live = std::get_if<McpLive>(&it->second);
  return live ? live->connection.get() : nullptr;
}

std::string mcp_not_running_words(std::string_view name) { return fmt::format("the MCP server {} isn't running", name); }

std::optional<std::string> mcp_server_with_tool(const McpClientSet& set, std::string_view tool) {
  std::optional<std::string> found;
  for (const auto& [name, state] : set.states) {
    const auto* live = std::get_if<McpLive>(&state);
    if (!live) continue;
    for (const McpTool& t : live->connection->tools)
      if (t.name == tool) {
        if (found) return std::nullopt;
        found = name;
        break;
      }
  }
  return found;
}

std::variant<std::unique_ptr<jsonrpc::Link>, std::string> mcp_http_transport(const Executor& ex, const HttpTransport& web,
                                                                            std::optional<LinkSignin> signin) {
  if (auto port = mcp_own_service_port(web.url))
    return fmt::format("{} is tovrin' own service on port {}, which no server may stand for", web.url, *port);
  http::Headers headers;
  for (const auto& [k, v] : web.headers) {
    if (!header_name_ok(k)) return fmt::format("{} isn't a header's name", k);
    for (char c : v)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fmt::format("the {} header's value can't be sent", ascii_lower(k));
    headers.push_back({k, v});
  }
  return mcp_http_link(ex, web.url, std::move(headers), std::move(signin));
}

Task<ConnectOutcome> connect_mcp_servers(McpClientSet& set, std::string name, StopSignal stop) {
  const McpServerEntry* found = mcp_server_entry_find(set, name);
  if (!found) {
    const std::string usable = usable_names(set);
    if (usable.empty())
      co_return ConnectOutcome{false, fmt::format("there's no MCP server {}: none is set up here; tovrin mcp add adds one", name)};
    co_return ConnectOutcome{false, fmt::format("there's no MCP server {}; the servers are {}", name, usable)};
  }
  const McpServerEntry entry = *found;
  // A plugin's server starts only while its plugin is as the person said yes to.
  std::optional<std::string> refused =
      co_await run_blocking([&set, &name] { return mcp_plugin_server_trusted(set, name); });
  if (refused) co_return ConnectOutcome{false, std::move(*refused)};
  if (!entry.personal) {
    // The yes holds only for the file as it was when the person gave it.
    bool yes = set.project_yes;
    if (yes && set.project_yes_now) yes = co_await run_blocking([&set] { return set.project_yes_now(); });
    if (!yes)
      co_return ConnectOutcome{false, fmt::format("the MCP server {} is this project's, and waits for the person's yes "
                                                  "(/mcp yes); it can't be used until then",
                                                  name)};
  }
  if (entry.expand_error)
    co_return ConnectOutcome{false, fmt::format("the MCP server {} can't start: {}", name, *entry.expand_error)};
  if (auto it = set.states.find(name); it != set.states.end()) {
    if (std::holds_alternative<McpLive>(it->second)) co_return ConnectOutcome{true, std::nullopt};
    if (const auto* failed = std::get_if<McpFailed>(&it->second)) {
      if (failed->reason == "it wants you signed in") co_return ConnectOutcome{false, mcp_needs_signin_text(name)};
      co_return ConnectOutcome{false, fmt::format("the MCP server {} couldn't start earlier in this task: {}", name, failed->reason)};
    }
  }
  if (std::get_if<StdioTransport>(&entry.transport) && !entry.personal && set.scripts_check) {
    std::optional<std::string> held = co_await run_blocking([&set, &entry] { return mcp_stdio_scripts_trusted(set, entry); });
    if (held) co_return ConnectOutcome{false, std::move(*held)};
  }
  auto fail_with = [&](std::string reason) {
    set.states[name] = McpFailed{reason};
    return ConnectOutcome{false, refused_start(name, reason)};
  };
  // A start the person stopped is theirs, not the server's failure: nothing is
  // kept of it, and the next use starts the server anew.
  const ConnectOutcome stopped{false, std::nullopt, true};
  if (stop.stopped()) co_return stopped;
  const Executor ex = co_await boost::asio::this_coro::executor;
  auto connection = std::make_shared<McpConnection>();
  auto handler = [](const std::string& method, const Json&) {
    return method == "ping" ? std::optional<Json>(Json::object()) : std::nullopt;
  };
  if (const auto* web = std::get_if<HttpTransport>(&entry.transport)) {
    // A kept sign-in goes with every request as its Bearer token.
    auto kept = co_await mcp_kept_signin_client(set, entry);
    if (auto* why = std::get_if<std::string>(&kept)) co_return fail_with(std::move(*why));
    auto transport = mcp_http_transport(ex, *web, std::move(std::get<std::optional<LinkSignin>>(kept)));
    if (auto* why = std::get_if<std::string>(&transport)) co_return fail_with(std::move(*why));
    connection->client = jsonrpc::Peer::start(ex, std::move(std::get<std::unique_ptr<jsonrpc::Link>>(transport)), handler);
  } else {
    auto started = co_await child_start(set, std::get<StdioTransport>(entry.transport));
    if (auto* why = std::get_if<std::string>(&started)) co_return fail_with(std::move(*why));
    Started& s = std::get<Started>(started);
    connection->client = jsonrpc::Peer::start(ex, std::move(s.link), handler);
    connection->child = std::move(s.child);
  }
  // Abandoned on a stop: the child's group ends at once, without the wait for
  // its end words, and then the connection.
  auto abandon = [](std::shared_ptr<McpConnection> c) -> Task<void> {
    if (c->child) co_await mcp_child_stop(*c->child);
    if (c->client) co_await c->client->close(2s);
  };
  McpClientInfo info;  // named first: g++ 12 mishandles temporaries handed to a coroutine
  auto shook = co_await until_stopped(with_timeout(mcp_transport_start(connection->client, std::move(info)), kStartLimit),
                                      stop);
  if (!shook && stop.stopped()) {
    co_await abandon(std::move(connection));
    co_return stopped;
  }
  std::optional<std::string> reason;
  if (!shook) reason = fmt::format("it didn't start within {} s", kStartLimit.count());
  else if (auto* r = std::get_if<std::string>(&*shook)) reason = *r;
  if (reason) {
    if (connection->child) {
      std::string still = "it was still running, and was ended";
      const std::string end = co_await mcp_child_end_text(*connection->child, std::move(still));
      reason = fmt::format("{} ({})", *reason, end);
      // A start that failed stops the child's group at once, without first
      // waiting on a session close the server may never see through.
      co_await mcp_child_stop(*connection->child);
    }
    // The child is stopped already; only the client is left to end, and a failed start
    // leaves nothing running.
    if (connection->client) co_await connection->client->close(2s);
    co_return fail_with(std::move(*reason));
  }
  Handshook& h = std::get<Handshook>(*shook);
  connection->tools = std::move(h.tools);
  connection->instructions = std::move(h.instructions);
  auto offered_list = [](std::shared_ptr<jsonrpc::Peer> peer, bool resources, bool prompts) -> Task<Result<ServerOffers>> {
    co_return co_await mcp_offer_list(std::move(peer), resources, prompts);
  };
  Result<ServerOffers> offers =
      co_await until_stopped(offered_list(connection->client, h.has_resources, h.has_prompts), stop);
  if (!offers) {
    co_await abandon(std::move(connection));
    co_return stopped;
  }
  connection->offers = std::move(*offers);
  const std::size_t n = connection->tools.size();
  const std::string offered = mcp_offer_kind_words(connection->offers);
  set.states[name] = McpLive{std::move(connection)};
  co_return ConnectOutcome{true, fmt::format("the MCP server {} ({}) started, as you, outside the sandbox: {}{}", name,
                                             entry.personal ? "yours" : "this project's",
                                             count_words(n, "tool", "tools"), offered)};
}

Task<McpResultText> mcp_server_end_during_call(McpClientSet& set, std::string server, std::string tool,
                                               jsonrpc::CallError error) {
  std::optional<McpServerState> held;
  if (auto it = set.states.find(server); it != set.states.end()) {
    held = std::move(it->second);
    set.states.erase(it);
  }
  std::string how = mcp_error_text(error);
  if (held)
    if (auto* live = std::get_if<McpLive>(&*held)) {
      McpConnection& c = *live->connection;
      std::string closed = "its connection closed";
      if (c.child) how = co_await mcp_child_end_text(*c.child, std::move(closed));
      co_await mcp_server_close(c);
    }
  set.states[server] = McpEnded{how};
  McpResultText r = text_first_line(fmt::format(
      "the MCP server {} ended in the middle of {}: {}. It starts again if you use it again.", server, tool, how));
  r.ended = how;
  co_return r;
}

Task<void> mcp_servers_stop_all(McpClientSet& set, McpRecordWriter record) {
  std::vector<std::string> names;
  for (const auto& [name, state] : set.states) names.push_back(name);
  std::vector<std::string> stopped;
  for (const std::string& name : names) {
    auto it = set.states.find(name);
    McpServerState state = std::move(it->second);
    set.states.erase(it);
    auto* live = std::get_if<McpLive>(&state);
    if (!live) continue;
    // A live server, a child or a connection over HTTP, ends with the task;
    // a failed or ended one is only let go, to be tried again in the next.
    co_await mcp_server_close(*live->connection);
    set.states[name] = McpEnded{"the task ended"};
    stopped.push_back(name);
  }
  std::sort(stopped.begin(), stopped.end());
  if (record)
    for (const std::string& name : stopped) record("mcp", Json{{"server", name}, {"ended", "the task ended"}});
}

}  // namespace tovrin::agent::mcp
