// One language server as a child process, spoken to over LSP's Content-Length
// framing on the shared JSON-RPC core: its start, its answers to the server's own
// requests, the diagnostics it publishes, the tail of its standard error, and
// every way it can end put into one short reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/jsonrpc/peer.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/agent/lsp/servers.hpp"

namespace tovrin::agent::lsp {

using Clock = std::chrono::steady_clock;

/// The largest message body read from a server (64 MiB).
inline constexpr std::uint64_t kLspMessageLimit = 64ull * 1024 * 1024;

/// Cuts a server's standard output into message bodies. Pure; one reader at a time.
/// Once it has given a reason, it takes nothing more.
class LspFrames {
 public:
  struct Fed {
    std::vector<std::string> bodies;
    std::optional<std::string> ended;  // why the server can't be read any further
  };
  Fed feed(std::string_view bytes);
  /// The reason at the end of the output: "it ended", or "its output ended inside a message".
  std::string at_end() const;

 private:
  std::optional<std::string> take_header(std::string_view line);
  std::string line_;
  std::string body_;
  std::optional<std::uint64_t> length_;
  bool in_body_ = false;
  bool header_seen_ = false;
  unsigned headers_ = 0;
  bool ended_ = false;
};

/// The compact JSON text of `value` behind its Content-Length header.
std::string lsp_frame(const json::Json& value);
/// The same frame of a message already written as compact JSON text (the link's
/// requests and notices come to it written).
std::string lsp_frame(std::string_view compact_json);
/// The first 60 printable characters of `text` (controls left out), in double quotes.
std::string lsp_quote_cut(std::string_view text);
/// A server's message in the form the JSON-RPC core reads. A notice or request
/// (a "method" text, and no "id" of null) gets "jsonrpc" "2.0" and loses params
/// that are neither an object nor a list. Any other message is an answer to one
/// of our requests (one with no usable id answers nothing): an "error" that is
/// there and not null wins over any "result" (its words, or none); otherwise
/// the "result", null when it has none. Messages already in that form, and
/// anything else, come back as they were. Pure.
std::string lsp_message_normalized(std::string body);
/// The first line that isn't blank, trimmed, cut to 160 characters; made safe for a terminal.
std::string first_line_cut(std::string_view text);
/// The file address of an absolute path, or "{path} has no file address".
std::variant<std::string, std::string> lsp_file_uri_or_error(const std::filesystem::path& path);
std::optional<std::string> lsp_file_uri(const std::filesystem::path& path);
/// The path of a "file" address with no host (or "localhost"); none for anything else.
std::optional<std::filesystem::path> lsp_uri_path(std::string_view uri);

/// The last diagnostics a server published for one file.
struct PublishedDiagnostics {
  std::optional<std::int64_t> version;
  std::vector<json::Json> diagnostics;
  Clock::time_point received_at;
  std::uint64_t count = 0;  // the publish count it was stored under
};

/// What the reader shares with the server's owner, behind one lock that is never
/// held across a wait. `wake` moves whenever diagnostics are stored or the server ends.
struct LspClient {
  std::mutex mutex;
  std::optional<std::string> ended;                           // guarded; the first reason wins
  std::map<std::filesystem::path, PublishedDiagnostics> diagnostics;  // guarded; paths compared by component
  std::uint64_t publish_count = 0;                            // guarded
  std::optional<Clock::time_point> first_publish;             // guarded
  Watch<std::uint64_t> wake{0};

  std::mutex tail_mutex;
  std::string error_tail;  // guarded by tail_mutex: the last 2,048 bytes of standard error

  void lsp_mark_ended(std::string reason);
  /// Stores one "textDocument/publishDiagnostics" notification's params.
  void store_publish(const json::Json& params);
};

/// The answers tovrin code gives to a server's own requests: a result, or none
/// for those it doesn't answer.
std::optional<json::Json> lsp_server_request_answer(const LanguageServerSpec& spec, const std::string& method,
                                                    const json::Json& params);
/// The "initialize" params for a project folder.
json::Json lsp_initialize_params(const std::filesystem::path& project, const std::string& project_uri,
                                 const json::Json& init_options);
/// `value` with every "{tmp}" in its text replaced by `folder`.
json::Json with_private_folder(const json::Json& value, const std::filesystem::path& folder);

/// What a server is started as: its program, arguments, whole environment and folder.
struct LspCommand {
  std::string program;
  std::vector<std::string> args;
  Environment env;
  std::filesystem::path cwd;
};

/// The answer to "initialize", once it came (or can't come any more).
struct InitializeAnswer {
  enum class Kind : std::uint8_t { waiting, result, error, dropped };
  Kind kind = Kind::waiting;
  std::string error;  // the server's error message (empty when it gave none)
};

/// An open document at one server.
struct OpenDocument {
  std::string uri;
  std::uint64_t version = 1;
  std::string text;
  std::uint64_t sent_at = 0;
};

/// One running server, owned by the task's check. Its reader, writer and error
/// tail run as tasks of their own and end with the child's output; `end` stops
/// the child's process group. Used from one task at a time (the turn's).
class LspServer {
 public:
  LanguageServerSpec spec;  // with its options and settings filled in
  std::shared_ptr<Process> process;
  std::shared_ptr<LspClient> client;
  std::shared_ptr<jsonrpc::Peer> peer;
  Watch<std::optional<ExitStatus>> exited;
  Watch<InitializeAnswer> initialize;
  std::map<std::filesystem::path, OpenDocument> documents;
  std::deque<std::filesystem::path> open_order;
  Clock::time_point started;
  bool ready_told = false;
  bool initialized_sent = false;

  LspServer() = default;
  LspServer(const LspServer&) = delete;
  LspServer& operator=(const LspServer&) = delete;
  ~LspServer();

  /// Ends the connection and the child's process group (SIGTERM, then SIGKILL
  /// after a second). Never fails.
  Task<void> end();
};

/// The guard of the state the reader shares with the server's owner.
std::unique_lock<std::mutex> lsp_state_lock(LspClient& client);
/// Why the server ended, with how the process ended and its first line of
/// standard error; none while it runs.
std::optional<std::string> lsp_ended_reason(const LspServer& server);
/// `lsp_ended_reason`, after giving a process that hasn't exited yet half a second.
Task<std::optional<std::string>> lsp_stopped_reason(LspServer& server);
/// From the spawn to the first publish, or to now while none came.
Clock::duration lsp_ready_time(const LspServer& server);
/// Queues a notification; nothing when the server has ended.
Task<void> lsp_notify(LspServer& server, std::string method, json::Json params);
/// Sends a request under the next id and waits for its answer: the result, or
/// why none came. A server that has ended answers at once with its reason
/// (`closed`, the reason as its text), and nothing is sent.
Task<std::expected<json::Json, jsonrpc::CallError>> lsp_request(std::shared_ptr<LspClient> client,
                                                                std::shared_ptr<jsonrpc::Peer> peer, std::string method,
                                                                json::Json params);

/// Starts `command` as the known server it runs (its options' "{tmp}" filled with
/// `private_folder`) for `project`, and sends "initialize"; its answer arrives in
/// `initialize`. On the caller's executor. The error is the reason it didn't start.
Task<std::variant<std::unique_ptr<LspServer>, std::string>> lsp_start_command(LspCommand command,
                                                                             LanguageServerSpec spec,
                                                                             std::filesystem::path project,
                                                                             std::filesystem::path private_folder);

}  // namespace tovrin::agent::lsp
