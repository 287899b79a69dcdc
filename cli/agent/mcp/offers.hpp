// What a task's MCP servers offer besides tools: their resources and prompts,
// listed once when a server starts, the catalog the screen completes from, a
// request bounded by a time-out and the person's stop, and a resource's read.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrpc/peer.hpp"
#include "base/runtime.hpp"
#include "cli/agent/mcp/client.hpp"

namespace tovrin::agent::mcp {

/// Lists the server's resources, then its prompts (each at most 20 pages and
/// 500 items), only those its initialize answer declared; a failed page ends
/// its list with what came before. The whole within 10 s, else both lists are
/// empty. Never fails; tells nobody. On the task's flow.
Task<ServerOffers> mcp_offer_list(std::shared_ptr<jsonrpc::Peer> peer, bool has_resources, bool has_prompts);

/// ", 3 resources and 1 prompt", ", 2 prompts", or empty for neither.
std::string mcp_offer_kind_words(const ServerOffers& offers);

struct OfferedServer {
  std::string name;
  bool live = false;
};
struct OfferedResource {
  std::string server;
  std::string uri;
  std::string text;  // the line shown for it, at most 80 characters and "…"
};
struct OfferedPromptArgument {
  std::string name;
  std::string description;  // empty when the server gave none
  bool required = false;
};
struct OfferedPrompt {
  std::string server;
  std::string name;
  std::string text;
  std::vector<OfferedPromptArgument> arguments;
};
/// Everything the task's usable servers offer, made afresh on each call.
struct McpOffers {
  std::vector<OfferedServer> servers;
  std::vector<OfferedResource> resources;  // live servers only, in configured order
  std::vector<OfferedPrompt> prompts;
};
/// The catalog of `set` as it is now: the servers that may be used (no
/// settings error; the person's own, or the project's after the yes). Reads only.
McpOffers mcp_offers_catalog(const McpClientSet& set);

/// How a bounded request ended.
enum class McpWaitEnd : std::uint8_t { answered, stopped, timed_out };
struct McpTimedAnswer {
  McpWaitEnd end = McpWaitEnd::answered;
  std::expected<Json, jsonrpc::CallError> answer;  // meaningful when answered
};
/// One request raced against `limit` and `stop`; on either the server gets
/// "notifications/cancelled" with the request's id (bounded by 2 s).
Task<McpTimedAnswer> mcp_request_within(std::shared_ptr<jsonrpc::Peer> peer, std::string method, Json params,
                                        std::chrono::seconds limit, StopSignal stop);

/// One part of a read resource: its text, or none for binary contents.
struct ResourcePart {
  std::optional<std::string> text;
  std::optional<std::string> mime_type;
};
/// The parts of a resources/read answer's "contents", in order (none for an
/// answer without them).
std::vector<ResourcePart> mcp_resource_parts(const Json& answer);

}  // namespace tovrin::agent::mcp
