// The protocol side of the MCP server: versions agreed at initialize or named
// on each request, the `_meta` checks, and the answer to every method but a
// tool call, which it hands back to the session to run.
#include <algorithm>

#include <fmt/format.h>

#include "cli/app/mcp/serve.hpp"

namespace tovrin::app {
namespace {

using json::Json;
using jsonrpc::RpcError;

constexpr std::string_view kNewestVersion = "2026-07-28";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::int64_t kUnsupportedVersion = -32022;

bool version_known(std::string_view v) {
  const auto& all = McpServeProtocol::versions();
  return std::find(all.begin(), all.end(), v) != all.end();
}

// The client's capabilities as the protocol describes them: an object whose
// known members, when present, are objects too.
bool capabilities_readable(const Json& c) {
  if (!c.is_object()) return false;
  for (std::string_view key : {"roots", "sampling", "elicitation", "experimental", "tasks", "extensions"})
    if (const Json* member = json::member_at(c, key); member && !member->is_object()) return false;
  return true;
}

const Json* request_meta(const Json& params) {
  if (!params.is_object()) return nullptr;
  const Json* meta = json::member_at(params, "_meta");
  return meta && meta->is_object() ? meta : nullptr;
}

// An error to a request whose id couldn't be read leaves the id out, as MCP's
// clients read it (a null id is refused by them).
std::string error_answer(const Json& id, std::int64_t code, std::string message) {
  if (id.is_null())
    return json::dump_compact(json::OrderedJson{
        {"jsonrpc", "2.0"}, {"error", json::OrderedJson{{"code", code}, {"message", std::move(message)}}}});
  return jsonrpc::error_text(id, RpcError{code, std::move(message), std::nullopt});
}

Json server_info_json() {
  const McpServeInfo info = mcp_serve_info();
  return Json{{"name", info.name}, {"version", info.version}};
}

Json capabilities_json() { return Json{{"tools", Json::object()}}; }

bool method_empty_list(std::string_view m, std::string_view& key) {
  if (m == "prompts/list") key = "prompts";
  else if (m == "resources/list") key = "resources";
  else if (m == "resources/templates/list") key = "resourceTemplates";
  else return false;
  return true;
}

}  // namespace

const std::vector<std::string>& McpServeProtocol::versions() {
  static const std::vector<std::string> known{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                              std::string(kNewestVersion)};
  return known;
}

std::string McpServeProtocol::agreed_version(std::string_view asked) {
  if (version_known(asked) && asked < kNewestVersion) return std::string(asked);
  std::string best;
  for (const std::string& v : versions())
    if (v < kNewestVersion && v > best) best = v;
  return best;
}

McpServeProtocol::Step McpServeProtocol::take(std::string_view line) {
  if (line.empty())
    return Step{error_answer(Json(), jsonrpc::kInvalidRequest,
                             fmt::format("Invalid Request: a line longer than {} bytes", jsonrpc::kDefaultMessageLimit)),
                std::nullopt};
  Result<jsonrpc::Message> m = jsonrpc::message_read(line);
  if (!m) {
    Result<Json> parsed = json::parse_strict(line, json::RepeatedKey::keep_last);
    if (!parsed) return Step{error_answer(Json(), jsonrpc::kParseError, "Parse error"), std::nullopt};
    // Valid JSON that isn't a request: answered under its id when it has a usable one.
    Json id;
    if (const Json* given = parsed->is_object() ? json::member_at(*parsed, "id") : nullptr;
        given && (given->is_string() || given->is_number_integer() || given->is_number_unsigned()))
      id = *given;
    return Step{error_answer(id, jsonrpc::kInvalidRequest, "Invalid Request: " + m.error().text()), std::nullopt};
  }
  switch (m->kind) {
    case jsonrpc::Message::Kind::request: return request(*m);
    // Notifications need no answer (notifications/initialized only marks the
    // start the initialize answer made already); answers to requests this
    // server never sent are dropped.
    default: return Step{};
  }
}

McpServeProtocol::Step McpServeProtocol::request(const jsonrpc::Message& m) {
  const Json& id = m.id;
  const Json* meta = request_meta(m.params);
  const Json* named = meta ? json::member_at(*meta, kMetaVersion) : nullptr;
  const std::string* named_version = named && named->is_string() ? &named->get_ref<const std::string&>() : nullptr;

  if (m.method == "initialize") {
    std::string asked;
    if (m.params.is_object())
      if (const std::string* v = json::string_at(m.params, "protocolVersion")) asked = *v;
    session_version_ = agreed_version(asked);
    started_ = true;
    const McpServeInfo info = mcp_serve_info();
    return Step{jsonrpc::result_text(id, Json{{"protocolVersion", *session_version_},
                                              {"capabilities", capabilities_json()},
                                              {"serverInfo", server_info_json()},
                                              {"instructions", info.instructions}}),
                std::nullopt};
  }
  if (named_version && !version_known(*named_version))
    return Step{jsonrpc::error_text(id, RpcError{kUnsupportedVersion, "Unsupported protocol version",
                                                 Json{{"requested", *named_version}, {"supported", versions()}}}),
                std::nullopt};
  const bool before_start = !session_version_;
  // A plain ping before initialize is answered; one naming a version is checked as any request.
  if (before_start && m.method == "ping" && !named_version)
    return Step{jsonrpc::result_text(id, Json::object()), std::nullopt};
  const bool checked = m.method == "server/discover" || (named_version && *named_version == kNewestVersion) || before_start;
  if (checked) {
    std::vector<std::string> failing;
    if (!named_version) failing.emplace_back(kMetaVersion);
    const Json* caps = meta ? json::member_at(*meta, kMetaCapabilities) : nullptr;
    if (!caps || !capabilities_readable(*caps)) failing.emplace_back(kMetaCapabilities);
    if (!failing.empty()) {
      std::string names;
      for (const std::string& f : failing) names += (names.empty() ? "" : ", ") + f;
      return Step{error_answer(id, jsonrpc::kInvalidParams,
                               "request _meta is missing or has malformed required fields: " + names),
                  std::nullopt};
    }
    started_ = true;
  }
  const std::string in_force = named_version ? *named_version : session_version_.value_or(std::string());

  if (m.method == "ping") {
    if (in_force == kNewestVersion) return Step{error_answer(id, jsonrpc::kMethodNotFound, "ping"), std::nullopt};
    return Step{jsonrpc::result_text(id, Json::object()), std::nullopt};
  }
  if (m.method == "server/discover") {
    const McpServeInfo info = mcp_serve_info();
    return Step{jsonrpc::result_text(id, Json{{"supportedVersions", versions()},
                                              {"capabilities", capabilities_json()},
                                              {"serverInfo", server_info_json()},
                                              {"instructions", info.instructions}}),
                std::nullopt};
  }
  if (m.method == "tools/list") return Step{jsonrpc::result_text(id, Json{{"tools", mcp_serve_tools()}}), std::nullopt};
  if (m.method == "tools/call") {
    ToolCall call{id, {}, Json::object()};
    if (m.params.is_object()) {
      if (const std::string* name = json::string_at(m.params, "name")) call.name = *name;
      if (const Json* args = json::member_at(m.params, "arguments"); args && args->is_object()) call.arguments = *args;
    }
    return Step{std::nullopt, std::move(call)};
  }
  std::string_view list_key;
  if (method_empty_list(m.method, list_key)) return Step{jsonrpc::result_text(id, Json{{list_key, Json::array()}}), std::nullopt};
  if (m.method == "completion/complete")
    return Step{jsonrpc::result_text(id, Json{{"completion", Json{{"values", Json::array()}, {"hasMore", false}}}}),
                std::nullopt};
  return Step{error_answer(id, jsonrpc::kMethodNotFound, m.method), std::nullopt};
}

std::string mcp_tool_answer_text(const Json& id, const ToolAnswer& answer) {
  if (const auto* error = std::get_if<RpcError>(&answer)) return jsonrpc::error_text(id, *error);
  return jsonrpc::result_text(id, call_tool_result_json(std::get<CallToolResult>(answer)));
}

}  // namespace tovrin::app
