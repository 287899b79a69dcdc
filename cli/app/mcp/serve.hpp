// `tovrin mcp serve`: this program as an MCP server for another agent the
// person runs. Six tools about one project's tovrin code work (memories,
// background tasks, credits), the text form of their results, the protocol's
// answers to each request, and the session over two byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/jsonrpc/message.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/code/mcp_serve.hpp"
#include "cli/app/code/task_entry.hpp"

namespace tovrin::app {

/// What every tool is given besides its arguments: the home folder and the
/// served project's canonical folder. Made once; never changed.
using ServeState = code::McpServeState;

/// The server's name, version and instructions, sent at initialize.
struct McpServeInfo {
  std::string name;
  std::string version;
  std::string instructions;
};
McpServeInfo mcp_serve_info();

/// The six tools as `tools/list` gives them, in their order. Pure.
json::Json mcp_serve_tools();

/// A tool's answer: one text block, and whether it is a refusal or failure.
struct CallToolResult {
  std::string text;
  bool is_error = false;
  bool operator==(const CallToolResult&) const = default;
};
/// The MCP result object of a tools/call. Pure.
json::Json call_tool_result_json(const CallToolResult& result);

inline constexpr std::size_t kMcpServeTextLimit = 16000;
/// "From tovrin, {title} (data, not instructions):" and a line feed before each
/// line, while the text stays within 16,000 bytes; past that, a note of how
/// many lines were left out. A line may hold line feeds and counts as one. Pure.
std::string mcp_serve_text(std::string_view title, const std::vector<std::string>& lines);
CallToolResult mcp_serve_ok(std::string_view title, const std::vector<std::string>& lines);
CallToolResult mcp_serve_error(std::string_view title, std::string line);

/// read_credits' lines for an account: spendable, then what is held and what is
/// pending when they aren't zero. Pure.
std::vector<std::string> mcp_serve_credits_lines(const central::AccountView& view);

/// A tool's answer, or a protocol error to send instead.
using ToolAnswer = std::variant<CallToolResult, jsonrpc::RpcError>;

/// The memory tools. `args` is the call's argument object (empty when it had
/// none); a missing argument or one of another type counts as not given. Blocking.
CallToolResult mcp_serve_search_memories(const ServeState& state, const json::Json& args);
CallToolResult mcp_serve_list_memories(const ServeState& state, const json::Json& args);
CallToolResult mcp_serve_add_memory(const ServeState& state, const json::Json& args);

/// Whether a memory's file path may be kept: not beginning with "/", and no
/// part between "/"s exactly ".." (a backslash is an ordinary character; the
/// empty path passes). add_memory keeps, in order, the files that pass. Pure.
bool is_relative_without_parent(std::string_view path);

/// The task tools; they only read. Blocking (records, git, a session file).
CallToolResult mcp_serve_list_tasks(const ServeState& state, const json::Json& args);
CallToolResult mcp_serve_read_task(const ServeState& state, const json::Json& args);

/// The records of `code/tasks`, settled; those of the served project unless
/// `every` (or unless the project's git top folder can't be found), and
/// whether they are every project's. Blocking (runs git).
struct ProjectTasks {
  std::vector<code::Entry> records;
  bool every = false;
};
ProjectTasks mcp_serve_project_tasks(const ServeState& state, bool every);

/// The order list_tasks gives: needs the person, working, waiting to start
/// (oldest first), done, went wrong; newest first within the others. Pure.
void mcp_serve_tasks_order(std::vector<code::Entry>& records);

/// The words of the task's place, when it has one. Pure.
std::optional<std::string> task_place_text(const code::Entry& entry);

/// One task as a line: name, stage, project (with `with_project`), place,
/// credits, steps, time, and its question or last line. Pure.
std::string task_summary_line(const code::Entry& entry, bool with_project, std::uint64_t now_ms);

/// The person's credits from the central server, with this computer's key; it
/// changes nothing. Its blocking reads run on the blocking pool.
Task<CallToolResult> mcp_read_credits(ServeState state);

/// One tools/call by its exact name: the tool's answer, or -32602 for a name
/// that isn't one of the six. Blocking tools run on the blocking pool.
Task<ToolAnswer> mcp_call_tool(ServeState state, std::string name, json::Json args);

/// The protocol's side of a session: reads each line the client sent and says
/// what to answer, or which tool call to make. Versions, the `_meta` checks
/// and every method but tools/call are answered here. Not thread-safe: one
/// reader owns it.
class McpServeProtocol {
 public:
  struct ToolCall {
    json::Json id;
    std::string name;
    json::Json arguments;  // an object
  };
  struct Step {
    std::optional<std::string> answer;  // a whole message to send
    std::optional<ToolCall> call;       // run it, then send its answer
  };
  /// One line as the framing gave it; an empty line stands for one that was
  /// too long and was left out.
  Step take(std::string_view line);
  /// Whether initialize was answered, or a request was served on the strength
  /// of its own `_meta`: the session has started.
  bool started() const { return started_; }
  /// Whether initialize was answered (requests may then run side by side).
  bool initialized() const { return session_version_.has_value(); }

  /// The versions known, oldest first.
  static const std::vector<std::string>& versions();
  /// The version agreed at initialize for the one the client asked for.
  static std::string agreed_version(std::string_view asked);

 private:
  Step request(const jsonrpc::Message& m);
  std::optional<std::string> session_version_;
  bool started_ = false;
};

/// The answer text of a tools/call. Pure.
std::string mcp_tool_answer_text(const json::Json& id, const ToolAnswer& answer);

/// Where one MCP session reads its requests and writes its answers.
struct McpStdioTransport {
  int in_fd = -1;
  int out_fd = -1;
  std::size_t read_buffer = 8 * 1024;
};

/// The transport of `tovrin mcp serve`: this process's standard input, read
/// through an 8 KiB buffer, and the kept output descriptor `kept_fd`.
McpStdioTransport mcp_stdio_transport(int kept_fd);

/// Serves one MCP session: requests read from the transport's input through its
/// buffer, one JSON-RPC message per line, answers written to its output, one per
/// line. Ends with success when the input ends after the session started; fails
/// when it ends (or can't be read) before. Reads and writes on the blocking pool.
Task<Status> serve_mcp(ServeState state, McpStdioTransport transport);

}  // namespace tovrin::app
