// A language server's process and wire: the link over its pipes, the reader's
// store of diagnostics, the error tail, the exit watch and the start.
#include "cli/agent/lsp/wire.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using json::Json;
using namespace std::chrono_literals;

void LspClient::lsp_mark_ended(std::string reason) {
  {
    std::lock_guard lock(mutex);
    if (!ended) ended = std::move(reason);
  }
  wake.update([](std::uint64_t& n) { ++n; });
}

void LspClient::store_publish(const Json& params) {
  if (!params.is_object()) return;
  const std::string* uri = json::string_at(params, "uri");
  if (!uri) return;
  std::optional<fs::path> path = lsp_uri_path(*uri);
  if (!path) return;
  PublishedDiagnostics entry;
  if (const Json* v = json::member_at(params, "version"); v && v->is_number_integer())
    entry.version = v->get<std::int64_t>();
  else if (v && v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
    entry.version = std::int64_t(v->get<std::uint64_t>());
  if (const Json* d = json::member_at(params, "diagnostics"); d && d->is_array())
    entry.diagnostics.assign(d->begin(), d->end());
  entry.received_at = Clock::now();
  {
    std::lock_guard lock(mutex);
    entry.count = ++publish_count;
    if (!first_publish) first_publish = entry.received_at;
    diagnostics[*path] = std::move(entry);
  }
  wake.update([](std::uint64_t& n) { ++n; });
}

std::optional<Json> lsp_server_request_answer(const LanguageServerSpec& spec, const std::string& method,
                                              const Json& params) {
  if (method == "workspace/applyEdit") return Json{{"applied", false}};
  if (method == "workspace/configuration") {
    Json answers = Json::array();
    const Json* items = params.is_object() ? json::member_at(params, "items") : nullptr;
    if (items && items->is_array())
      for (const Json& item : *items) {
        const std::string* section = item.is_object() ? json::string_at(item, "section") : nullptr;
        const Json* found = nullptr;
        if (section && !section->empty()) {
          found = &spec.settings;
          std::string_view rest = *section;
          while (found) {
            const std::size_t dot = rest.find('.');
            const std::string_view piece = rest.substr(0, dot);
            if (!piece.empty()) found = found->is_object() ? json::member_at(*found, piece) : nullptr;
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
          }
        }
        answers.push_back(found ? *found : Json());
      }
    return answers;
  }
  static constexpr std::string_view kNullAnswers[] = {
      "window/showDocument",          "window/showMessageRequest",       "window/workDoneProgress/create",
      "client/registerCapability",    "client/unregisterCapability",     "workspace/workspaceFolders",
      "workspace/codeLens/refresh",   "workspace/semanticTokens/refresh", "workspace/inlayHint/refresh",
      "workspace/diagnostic/refresh"};
  for (std::string_view m : kNullAnswers)
    if (m == method) return Json();
  return std::nullopt;
}

Json lsp_initialize_params(const fs::path& project, const std::string& uri, const Json& init_options) {
  const std::string name = to_valid_utf8(project.filename().native());
  Json capabilities{
      {"general", {{"positionEncodings", Json::array({"utf-16"})}}},
      {"textDocument",
       {{"synchronization", {{"dynamicRegistration", false}, {"didSave", false}}},
        {"publishDiagnostics", {{"versionSupport", true}, {"relatedInformation", false}}}}},
      {"workspace",
       {{"workspaceFolders", true}, {"configuration", false}, {"didChangeWatchedFiles", {{"dynamicRegistration", false}}}}},
      {"window", {{"workDoneProgress", false}}}};
  return Json{{"processId", nullptr},
              {"clientInfo", {{"name", "tovrin"}, {"version", "0.1.0"}}},
              {"rootUri", uri},
              {"rootPath", to_valid_utf8(project.native())},
              {"workspaceFolders", Json::array({Json{{"uri", uri}, {"name", name}}})},
              {"capabilities", std::move(capabilities)},
              {"initializationOptions", init_options},
              {"trace", "off"}};
}

Json with_private_folder(const Json& value, const fs::path& folder) {
  if (value.is_null()) return value;
  std::string text = json::dump_compact(value);
  // The folder goes in as a JSON string's inside, so quotes and backslashes stay text.
  const std::string inside = json::string_inside(folder.native());
  for (std::size_t at = 0; (at = text.find("{tmp}", at)) != std::string::npos; at += inside.size())
    text.replace(at, 5, inside);
  return json::parse_or_none(text).value_or(value);
}

namespace {

// The link over the server's pipes: frames out, frames in; a reason for every
// way the output ends goes to the client before the reader hears of it.
class LspLink final : public jsonrpc::Link {
 public:
  LspLink(std::unique_ptr<Pipe> in, std::unique_ptr<Pipe> out, std::shared_ptr<LspClient> client)
      : in_(std::move(in)), out_(std::move(out)), client_(std::move(client)) {}

  // The first write that fails ends the writing: the input is closed, and no
  // later frame is written after one that may have been cut in the middle.
  Task<Status> send(std::string text) override {
    if (write_failed_) co_return fail("the server's input is closed after a write that failed");
    const std::string framed = lsp_frame(std::string_view(text));
    Status written = co_await in_->write_all(framed);
    if (!written) {
      write_failed_ = true;
      in_->close();
    }
    co_return written;
  }

  Task<Result<std::optional<std::string>>> receive() override {
    while (ready_.empty()) {
      if (ended_) co_return std::nullopt;
      std::array<char, 8192> buf;
      Result<std::size_t> n = co_await out_->read_some(buf);
      if (!n) {
        if (n.error().os_errno() == ECANCELED) co_return std::unexpected(std::move(n).error());
        co_return end_with("its output couldn't be read: " + n.error().text());
      }
      if (*n == 0) co_return end_with(frames_.at_end());
      LspFrames::Fed fed = frames_.feed(std::string_view(buf.data(), *n));
      for (std::string& b : fed.bodies) ready_.push_back(std::move(b));
      if (fed.ended) {
        reason_ = std::move(fed.ended);
        break;
      }
    }
    if (ready_.empty()) co_return end_with(std::move(*reason_));
    std::string m = lsp_message_normalized(std::move(ready_.front()));
    ready_.pop_front();
    co_return m;
  }

  Task<void> finish() override {
    in_->close();
    co_return;
  }

 private:
  Result<std::optional<std::string>> end_with(std::string reason) {
    ended_ = true;
    client_->lsp_mark_ended(reason);
    return std::unexpected(Error(std::move(reason)));
  }

  std::unique_ptr<Pipe> in_, out_;
  std::shared_ptr<LspClient> client_;
  LspFrames frames_;
  std::deque<std::string> ready_;
  std::optional<std::string> reason_;  // what ended the frames, told once the bodies before it are read
  bool ended_ = false;
  bool write_failed_ = false;
};

Task<void> lsp_stderr_tail(std::unique_ptr<Pipe> err, std::shared_ptr<LspClient> client) {
  std::array<char, 4096> buf;
  for (;;) {
    Result<std::size_t> n = co_await err->read_some(buf);
    if (!n || *n == 0) co_return;
    std::lock_guard lock(client->tail_mutex);
    client->error_tail.append(buf.data(), *n);
    if (client->error_tail.size() > 2048) client->error_tail.erase(0, client->error_tail.size() - 2048);
  }
}

Task<void> lsp_exit_watch(std::shared_ptr<Process> process, Watch<std::optional<ExitStatus>> exited) {
  Result<ExitStatus> status = co_await process->wait();
  if (status) exited.set(*status);
}

Task<void> lsp_initialize_wait(std::shared_ptr<LspClient> client, std::shared_ptr<jsonrpc::Peer> peer, Json params,
                               Watch<InitializeAnswer> slot) {
  std::expected<Json, jsonrpc::CallError> answer =
      co_await lsp_request(std::move(client), std::move(peer), "initialize", std::move(params));
  InitializeAnswer a;
  if (answer) a.kind = InitializeAnswer::Kind::result;
  else if (answer.error().kind == jsonrpc::CallError::Kind::answer) {
    a.kind = InitializeAnswer::Kind::error;
    a.error = answer.error().answer.message;
  } else {
    a.kind = InitializeAnswer::Kind::dropped;
  }
  slot.set(std::move(a));
}

}  // namespace

LspServer::~LspServer() {
  // The peer's tasks end with the pipes; the Process's own end kills the group.
  if (process) (void)process->signal_group(SIGKILL);
}

std::unique_lock<std::mutex> lsp_state_lock(LspClient& client) { return std::unique_lock<std::mutex>(client.mutex); }

std::optional<std::string> lsp_ended_reason(const LspServer& server) {
  std::string out;
  {
    auto lock = lsp_state_lock(*server.client);
    if (!server.client->ended) return std::nullopt;
    out = *server.client->ended;
  }
  if (std::optional<ExitStatus> st = server.exited.get()) {
    if (st->signal != 0) out += ", ended by a signal";
    else out += fmt::format(", exit code {}", st->code);
  }
  std::string tail;
  {
    std::lock_guard lock(server.client->tail_mutex);
    tail = server.client->error_tail;
  }
  if (std::string line = first_line_cut(tail); !line.empty()) out += fmt::format(": \"{}\"", line);
  return out;
}

Task<std::optional<std::string>> lsp_stopped_reason(LspServer& server) {
  bool ended = false;
  {
    auto lock = lsp_state_lock(*server.client);
    ended = server.client->ended.has_value();
  }
  if (ended && !server.exited.get())
    (void)co_await with_timeout(server.exited.wait_until([](const std::optional<ExitStatus>& s) { return s.has_value(); }),
                                500ms);
  co_return lsp_ended_reason(server);
}

Clock::duration lsp_ready_time(const LspServer& server) {
  auto lock = lsp_state_lock(*server.client);
  return (server.client->first_publish ? *server.client->first_publish : Clock::now()) - server.started;
}

Task<void> lsp_notify(LspServer& server, std::string method, Json params) {
  (void)co_await server.peer->notify(std::move(method), std::move(params));
}

Task<std::expected<Json, jsonrpc::CallError>> lsp_request(std::shared_ptr<LspClient> client,
                                                          std::shared_ptr<jsonrpc::Peer> peer, std::string method,
                                                          Json params) {
  {
    auto lock = lsp_state_lock(*client);
    if (client->ended)
      co_return std::unexpected(jsonrpc::CallError{jsonrpc::CallError::Kind::closed, {}, *client->ended});
  }
  co_return co_await peer->request(peer->reserve_id(), std::move(method), std::move(params));
}

Task<void> LspServer::end() {
  if (!process) co_return;
  co_await peer->close(200ms);
  auto gone = [this]() -> Task<Result<std::optional<ExitStatus>>> {
    co_return co_await exited.wait_until([](const std::optional<ExitStatus>& s) { return s.has_value(); });
  };
  (void)process->signal_group(SIGTERM);
  if (!co_await with_timeout(gone(), 1s)) {
    (void)process->signal_group(SIGKILL);
    (void)co_await with_timeout(gone(), 2s);
  }
}

Task<std::variant<std::unique_ptr<LspServer>, std::string>> lsp_start_command(LspCommand command, LanguageServerSpec spec,
                                                                             fs::path project, fs::path private_folder) {
  using Out = std::variant<std::unique_ptr<LspServer>, std::string>;
  auto uri = lsp_file_uri_or_error(project);
  if (uri.index() == 1) co_return Out(std::get<1>(std::move(uri)));
  const Executor ex = co_await asio::this_coro::executor;
  SpawnOptions o;
  o.program = command.program;
  o.args = command.args;
  o.env = std::move(command.env);
  o.cwd = command.cwd;
  o.stdin_from = StdinFrom::Pipe;
  o.stdout_to = OutputTo::Pipe;
  o.stderr_to = OutputTo::Pipe;
  // It ends with this program however that ends, SIGKILL included, and so does its
  // sandbox: the guard ends what bubblewrap leaves of it.
  o.guard_group = true;
  Result<Process> spawned = Process::spawn(ex, o);
  if (!spawned) co_return Out("it couldn't run: " + spawned.error().text());
  auto server = std::make_unique<LspServer>();
  server->started = Clock::now();
  server->process = std::make_shared<Process>(std::move(*spawned));
  server->client = std::make_shared<LspClient>();
  std::unique_ptr<Pipe> in = server->process->take_stdin(), out = server->process->take_stdout(),
                        err = server->process->take_stderr();
  if (!in || !out || !err) co_return Out(std::string("its input and output couldn't be opened"));
  spec.init_options = with_private_folder(spec.init_options, private_folder);
  spec.settings = with_private_folder(spec.settings, private_folder);
  server->spec = std::move(spec);
  // Each of these tasks ends with the child's pipes, which end with its process group.
  asio::co_spawn(ex, lsp_stderr_tail(std::move(err), server->client), asio::detached);
  asio::co_spawn(ex, lsp_exit_watch(server->process, server->exited), asio::detached);
  const LanguageServerSpec& own = server->spec;
  jsonrpc::PeerHandlers handlers;
  handlers.request = [settings = own](const std::string& method, const Json& params) {
    return lsp_server_request_answer(settings, method, params);
  };
  handlers.notification = [client = server->client](const std::string& method, const Json& params) {
    if (method == "textDocument/publishDiagnostics") client->store_publish(params);
  };
  handlers.unanswered = "tovrin code doesn't answer this";
  server->peer = jsonrpc::Peer::start(ex, std::make_unique<LspLink>(std::move(in), std::move(out), server->client),
                                      std::move(handlers));
  asio::co_spawn(ex, lsp_initialize_wait(server->client, server->peer, lsp_initialize_params(project, std::get<0>(uri), own.init_options),
                                     server->initialize),
                 asio::detached);
  co_return Out(std::move(server));
}

}  // namespace tovrin::agent::lsp
