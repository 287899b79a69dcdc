// A server's resources and prompts: listed once at its start, the catalog of
// the task's offers, bounded requests and the contents of a read resource.
#include "cli/agent/mcp/offers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/words.hpp"

namespace tovrin::agent::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMostOffers = 500;
constexpr int kMostPages = 20;
constexpr auto kOffersLimit = 10s;

std::optional<std::string> string_member(const Json& o, const char* key) {
  if (const std::string* s = json::string_at(o, key)) return *s;
  return std::nullopt;
}

std::optional<McpResource> resource_read(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  const std::string* uri = json::string_at(r, "uri");
  if (!uri) return std::nullopt;
  McpResource out;
  out.uri = *uri;
  out.name = string_member(r, "name").value_or("");
  out.title = string_member(r, "title");
  out.description = string_member(r, "description");
  return out;
}

std::optional<McpPrompt> prompt_read(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  const std::string* name = json::string_at(p, "name");
  if (!name) return std::nullopt;
  McpPrompt out;
  out.name = *name;
  out.title = string_member(p, "title");
  out.description = string_member(p, "description");
  if (const Json* args = json::member_at(p, "arguments"); args && args->is_array())
    for (const Json& a : *args) {
      const std::string* arg_name = a.is_object() ? json::string_at(a, "name") : nullptr;
      if (!arg_name) continue;
      McpPromptArgument arg{*arg_name, string_member(a, "description"), false};
      if (const Json* req = json::member_at(a, "required"); req && req->is_boolean()) arg.required = req->get<bool>();
      out.arguments.push_back(std::move(arg));
    }
  return out;
}

// Pages of one list, appended to `into` by `read` until the server stops
// giving a cursor, a page fails, 20 pages or 500 items.
template <class T, class Read>
Task<void> list_pages(jsonrpc::Peer& peer, const char* method, const char* key, Read read, std::vector<T>& into) {
  std::optional<std::string> cursor;
  for (int page = 0; page < kMostPages; ++page) {
    Json params = cursor ? Json{{"cursor", *cursor}} : Json::object();
    std::string m = method;
    auto answer = co_await peer.request(std::move(m), std::move(params));
    if (!answer || !answer->is_object()) break;
    if (const Json* items = json::member_at(*answer, key); items && items->is_array())
      for (const Json& item : *items)
        if (std::optional<T> t = read(item)) into.push_back(std::move(*t));
    const std::string* next = json::string_at(*answer, "nextCursor");
    if (!next || into.size() >= kMostOffers) break;
    cursor = *next;
  }
  if (into.size() > kMostOffers) into.resize(kMostOffers);
}

Task<Result<ServerOffers>> offers_of(std::shared_ptr<jsonrpc::Peer> peer, bool has_resources, bool has_prompts) {
  ServerOffers out;
  if (has_resources) co_await list_pages<McpResource>(*peer, "resources/list", "resources", resource_read, out.resources);
  if (has_prompts) co_await list_pages<McpPrompt>(*peer, "prompts/list", "prompts", prompt_read, out.prompts);
  co_return out;
}

std::string plural_part(std::size_t n, std::string_view one, std::string_view many) {
  return n == 0 ? std::string() : count_words(n, one, many);
}

}  // namespace

Task<ServerOffers> mcp_offer_list(std::shared_ptr<jsonrpc::Peer> peer, bool has_resources, bool has_prompts) {
  if (!has_resources && !has_prompts) co_return ServerOffers{};
  Result<ServerOffers> listed = co_await with_timeout(offers_of(std::move(peer), has_resources, has_prompts), kOffersLimit);
  co_return listed ? std::move(*listed) : ServerOffers{};
}

std::string mcp_offer_kind_words(const ServerOffers& offers) {
  const std::string r = plural_part(offers.resources.size(), "resource", "resources");
  const std::string p = plural_part(offers.prompts.size(), "prompt", "prompts");
  if (r.empty() && p.empty()) return "";
  if (r.empty() || p.empty()) return ", " + r + p;
  return fmt::format(", {} and {}", r, p);
}

McpOffers mcp_offers_catalog(const McpClientSet& set) {
  McpOffers out;
  for (const McpServerEntry& e : set.entries) {
    if (!mcp_entry_usable(set, e)) continue;
    const McpConnection* live = mcp_connected_find(set, e.name);
    out.servers.push_back(OfferedServer{e.name, live != nullptr});
    if (!live) continue;
    const ServerOffers& offers = live->offers;
    for (const McpResource& r : offers.resources) {
      const std::string label = r.title ? *r.title : r.name;
      const std::string description = r.description ? collapse_whitespace(*r.description) : std::string();
      const std::string text = description.empty() ? label : fmt::format("{}: {}", label, description);
      out.resources.push_back(OfferedResource{e.name, r.uri, cut_with_ellipsis(text, 80)});
    }
    for (const McpPrompt& p : offers.prompts) {
      const std::string text = p.description ? *p.description : p.title.value_or("");
      OfferedPrompt offered{e.name, p.name, cut_with_ellipsis(collapse_whitespace(text), 80), {}};
      for (const McpPromptArgument& a : p.arguments)
        offered.arguments.push_back(OfferedPromptArgument{
            a.name, a.description ? cut_with_ellipsis(collapse_whitespace(*a.description), 80) : std::string(), a.required});
      out.prompts.push_back(std::move(offered));
    }
  }
  return out;
}

Task<McpTimedAnswer> mcp_request_within(std::shared_ptr<jsonrpc::Peer> peer, std::string method, Json params,
                                        std::chrono::seconds limit, StopSignal stop) {
  const std::int64_t id = peer->reserve_id();
  auto answer_of = [](std::shared_ptr<jsonrpc::Peer> p, std::int64_t i, std::string m,
                      Json ps) -> Task<Result<std::expected<Json, jsonrpc::CallError>>> {
    co_return co_await p->request(i, std::move(m), std::move(ps));
  };
  // The stop and the time-out are one alarm whose cause is read after.
  McpWaitEnd alarm = McpWaitEnd::answered;
  auto alarms = [](StopSignal s, std::chrono::seconds l, McpWaitEnd& which) -> Task<void> {
    auto stopped = [](StopSignal st) -> Task<Result<bool>> {
      Status w = co_await st.wait();
      co_return w.has_value();
    };
    Result<bool> r = co_await with_timeout(stopped(std::move(s)), l);
    which = r ? McpWaitEnd::stopped : McpWaitEnd::timed_out;
  };
  Error on_alarm("alarm");
  auto got = co_await race_with(answer_of(peer, id, std::move(method), std::move(params)), alarms(stop, limit, alarm),
                                std::move(on_alarm));
  if (got) co_return McpTimedAnswer{McpWaitEnd::answered, std::move(*got)};
  const bool stopped = alarm == McpWaitEnd::stopped || stop.stopped();
  std::string reason = stopped ? "the person stopped it" : "past its time";
  co_await mcp_cancel_notice(peer, id, std::move(reason));
  co_return McpTimedAnswer{stopped ? McpWaitEnd::stopped : McpWaitEnd::timed_out,
                           std::unexpected(jsonrpc::CallError{stopped ? jsonrpc::CallError::Kind::other
                                                                     : jsonrpc::CallError::Kind::timed_out,
                                                             {}, stopped ? "stopped" : "no answer in time"})};
}

std::vector<ResourcePart> mcp_resource_parts(const Json& answer) {
  std::vector<ResourcePart> parts;
  const Json* contents = answer.is_object() ? json::member_at(answer, "contents") : nullptr;
  if (!contents || !contents->is_array()) return parts;
  for (const Json& c : *contents) {
    if (!c.is_object()) continue;
    ResourcePart part;
    part.text = string_member(c, "text");
    part.mime_type = string_member(c, "mimeType");
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace tovrin::agent::mcp
