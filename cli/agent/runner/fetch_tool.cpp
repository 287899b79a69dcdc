// The web-page tool's run: checks, the kept pages, the requests with their
// redirects, the body, and what the model, the person, the host and the
// record are given.
#include "cli/agent/runner/fetch_tool.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/fetch/html_text.hpp"
#include "cli/agent/fetch/kept.hpp"
#include "cli/agent/fetch/web_url.hpp"
#include "cli/agent/permissions/matching.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/fetch_checks.hpp"
#include "cli/agent/runner/permission_commands.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using fetch::FetchRecord;
using fetch::WebUrl;

constexpr std::string_view kFetchAccept = "text/markdown, text/html;q=0.9, text/plain;q=0.8, */*;q=0.5";
constexpr std::string_view kFetchUserAgent = "tovrin-fetch/1 (+https://tovrin.net)";
constexpr int kFetchRedirects = 5;
// A connection, the name's lookup before it included, gets this long.
constexpr std::chrono::seconds kFetchConnectLimit{10};
using ResolveOutcome = std::variant<std::vector<fetch::ConnectAddress>, std::string>;

std::string fetch_string_argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return {};
  return std::string(trim_white_space(it->get<std::string>()));
}

std::uint64_t fetch_from_argument(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("from");
  if (it == args.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// A header's value as text; empty when it holds anything but visible ASCII, spaces and tabs.
std::string fetch_header_text(const http::Headers& headers, std::string_view name) {
  std::optional<std::string_view> v = http::find_header(headers, name);
  if (!v || !http::visible_header_value(*v)) return {};
  return std::string(*v);
}

// A Location's value: bytes of a character beyond ASCII are kept (the address
// reader percent-encodes them); any other control byte makes it empty.
std::string fetch_location_text(const http::Headers& headers) {
  std::optional<std::string_view> v = http::find_header(headers, "location");
  if (!v) return {};
  for (unsigned char c : *v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return {};
  return std::string(*v);
}

// Query values whose names say they hold a secret, masked for the record.
std::string fetch_masked_address(std::string_view address) {
  const std::size_t q = address.find('?');
  if (q == std::string_view::npos) return std::string(address);
  const std::size_t hash = address.find('#', q);
  const std::string_view query = address.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string out(address.substr(0, q + 1));
  std::size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (!first) out += '&';
    first = false;
    const std::size_t eq = pair.find('=');
    const std::string name = ascii_lower(pair.substr(0, eq));
    bool secret = false;
    for (std::string_view word : {"key", "token", "secret", "password", "passwd", "pwd", "auth", "sig", "session",
                                  "credential", "jwt", "bearer", "code"})
      secret = secret || name.find(word) != std::string::npos;
    if (eq != std::string_view::npos && secret) out += std::string(pair.substr(0, eq)) + "=***";
    else out += pair;
  }
  if (hash != std::string_view::npos) out += address.substr(hash);
  return out;
}

std::string fetch_status_text(int status) {
  return std::string(trim_white_space(fmt::format("{} {}", status, http::reason_phrase(status))));
}

// The site of a report's address: also for one the checks refuse (this
// computer, a name in it), which the host still names.
std::string fetch_report_site(std::string_view url) {
  auto checked = fetch_url_check(url);
  if (const auto* a = std::get_if<WebAddress>(&checked)) return site_permission_key(*a);
  std::optional<WebUrl> parsed = fetch::url_parse(trim_white_space(url));
  if (!parsed) return {};
  return permissions::site_permission_key(std::string_view(parsed->host));
}

std::size_t fetch_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// How a call that read no page ends.
struct FetchEnd {
  std::optional<std::string> failure;            // the message
  std::optional<std::pair<std::string, std::string>> moved;  // from, to
};

struct FetchAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
  bool cut = false;
  std::string final_address;
};

std::variant<FetchAnswer, FetchEnd> fetch_end_failure(std::string message) {
  FetchEnd e;
  e.failure = std::move(message);
  return e;
}

// The requests of one call, redirects followed where they may be.
Task<std::variant<FetchAnswer, FetchEnd>> fetch_follow(TurnState& state, WebUrl current, std::string site,
                                                       StopSignal stop) {
  const std::string asked_display = fetch::address_without_fragment(current);
  // The predicate the fetch asks at each move of the page to another address.
  const FetchSiteStillAllowed fetch_site_still_allowed(site, task_site_permissions(state),
                                                       state.secret_read.has_value());
  http::Client client(co_await boost::asio::this_coro::executor);
  for (int hop = 0;; ++hop) {
    // The name's lookup counts in the connection's time and yields to the person's stop.
    auto lookup = [](std::string host, unsigned port,
                     std::shared_ptr<const fetch::FetchNames> names) -> Task<Result<ResolveOutcome>> {
      co_return co_await fetch::fetch_host_resolve(std::move(host), port, std::move(names));
    };
    Result<ResolveOutcome> looked = co_await until_stopped(
        with_timeout(lookup(current.host, current.port_or_default(), state.fetch.names), kFetchConnectLimit), stop);
    if (!looked) co_return fetch_end_failure(stop.stopped() ? "stopped by the person" : fetch_error_text(looked.error()));
    ResolveOutcome resolved = std::move(*looked);
    if (auto* refusal = std::get_if<std::string>(&resolved)) co_return fetch_end_failure(*refusal);
    http::Request request;
    request.url = fetch::address_without_fragment(current);
    request.headers = {{"Accept", std::string(kFetchAccept)}, {"User-Agent", std::string(kFetchUserAgent)}};
    request.connect_limit = kFetchConnectLimit;
    request.total_limit = std::chrono::seconds(30);
    http::Request::ConnectPin pin;
    pin.host = current.host;
    pin.port = current.port_or_default();
    // A fixed entry's own port is connected to; the request still names the address's host.
    for (const fetch::ConnectAddress& a : std::get<std::vector<fetch::ConnectAddress>>(resolved)) {
      pin.addresses.push_back(a.address);
      pin.connect_port = a.port;
    }
    request.pin = std::move(pin);
    Result<http::BodyStream> opened = co_await until_stopped(client.open(std::move(request)), stop);
    if (!opened) co_return fetch_end_failure(stop.stopped() ? "stopped by the person" : fetch_error_text(opened.error()));
    http::BodyStream stream = std::move(*opened);
    const int status = stream.status();
    const std::optional<std::string_view> has_location = http::find_header(stream.headers(), "location");
    if (status >= 300 && status <= 399 && has_location) {
      const std::string location = fetch_location_text(stream.headers());
      std::optional<WebUrl> next = fetch::url_resolve(current.text(), location);
      if (!next)
        co_return fetch_end_failure(fmt::format("{} moved to {}, which isn't an address", current.text(), location));
      auto checked = fetch_url_check(next->text());
      if (auto* refusal = std::get_if<std::string>(&checked))
        co_return fetch_end_failure(fmt::format("{} moved, and {}", current.text(), *refusal));
      if (!fetch_site_still_allowed(next->text())) {
        FetchEnd e;
        e.moved.emplace(current.text(), next->text());
        co_return e;
      }
      if (hop == kFetchRedirects)
        co_return fetch_end_failure(
            fmt::format("{} moved more than {} times; it wasn't followed further", asked_display, kFetchRedirects));
      current = std::move(*next);
      continue;
    }
    FetchAnswer answer;
    answer.status = status;
    answer.content_type = ascii_lower(fetch_header_text(stream.headers(), "content-type"));
    answer.final_address = current.text();
    while (true) {
      Result<std::optional<std::string>> chunk = co_await until_stopped(stream.next(), stop);
      if (!chunk) co_return fetch_end_failure(stop.stopped() ? "stopped by the person" : fetch_error_text(chunk.error()));
      if (!*chunk) break;
      answer.body += **chunk;
      if (answer.body.size() > fetch::kPageBodyLimit) {
        answer.body.resize(fetch::kPageBodyLimit);
        answer.cut = true;
        break;
      }
    }
    co_return answer;
  }
}

}  // namespace

std::string fetch_error_text(const Error& error) {
  for (const Cause& c : error.causes())
    if ((c.http && (c.http->timed_out || c.http->kind == NetFailure::TimedOut)) || c.os_errno == ETIMEDOUT)
      return "the site didn't answer in time";
  return error.text();
}

std::pair<std::string, std::string> fetch_allowance_note(TurnState& state, const Json& arguments) {
  if (state.fetch.yes_note) {
    std::string note = std::move(*state.fetch.yes_note);
    state.fetch.yes_note.reset();
    return {std::move(note), "asked"};
  }
  const permissions::PermissionSet rules = task_site_permissions(state);
  FetchTaskView view{&rules, &state.fetch.kept, state.secret_read};
  const FetchVerdict v = fetch_call_permission(view, arguments, "");
  if (v.kind == FetchVerdict::Kind::Go) {
    if (std::optional<std::string> site = fetch_call_site(arguments)) return {"allowed by your permission " + *site, "allowed"};
    return {"allowed by your permission", "allowed"};
  }
  return {"a hook of yours said yes", "allowed"};
}

void fetch_report(TurnState& state, std::uint32_t step, std::string_view asked, const FetchRecord* page,
                  std::string_view note, std::string_view how, bool kept, std::uint64_t elapsed_ms,
                  std::string_view given) {
  WebRead r;
  r.step = step;
  r.asked = std::string(asked);
  r.url = page ? page->url : std::string(asked);
  r.site = fetch_report_site(r.url);
  r.title = page ? fetch::page_title_line(page->text, page->url) : r.url;
  r.status = page ? page->status : std::string(note);
  const std::string preview = fetch::text_head_bytes(given);
  std::vector<std::pair<std::string, std::string>> links;
  if (page) links = fetch::markdown_links(page->text);
  for (const auto& [text, url] : links) r.links.push_back({text, url});
  r.how = std::string(how);
  r.decision = std::string(note);
  r.from = fetch::link_map_note(state.fetch.link_map, r.asked, r.url, page && !kept ? &links : nullptr);
  r.bytes = page ? page->text.size() : 0;
  r.ms = elapsed_ms;
  r.kept_tokens = token_estimate_for_bytes(preview.size(), state.tokens_factor);
  r.kept = preview;
  r.again = kept;
  r.skipped = page == nullptr;
  if (state.helper_call) r.agent = fmt::format("helper {} \u00b7 {}", state.helper_call->number, state.helper_call->kind);
  turn_emit(state, events::WebReadEvent{Box<WebRead>(std::move(r))});
}

void fetch_record_for_call(TurnState& state, std::uint32_t step, const Json& arguments, std::string_view word,
                           std::string_view words) {
  fetch_report(state, step, fetch_string_argument(arguments, "url"), nullptr, words, word, false, 0, "");
}

Task<tools::ToolReply> fetch_tool_run(TurnState& state, Json arguments, StopSignal stop, std::uint32_t step) {
  const std::string url = fetch_string_argument(arguments, "url");
  const auto [why, why_kind] = fetch_allowance_note(state, arguments);
  auto checked = fetch_url_check(url);
  if (auto* refusal = std::get_if<std::string>(&checked)) co_return tools::first_line_reply("not fetched: " + *refusal);
  const WebAddress& address = std::get<WebAddress>(checked);
  std::optional<WebUrl> parsed = fetch::url_parse(address.text);
  if (!parsed) co_return tools::first_line_reply(fmt::format("not fetched: {} isn't a web address", url));
  const std::uint64_t from = fetch_from_argument(arguments);
  const std::string site = site_permission_key(address);
  if (const FetchRecord* page = fetch::kept_page_find(state.fetch.kept, parsed->text())) {
    std::string text = fetch::page_frame_text(*page, from, true);
    fetch_report(state, step, url, &*page, fmt::format("already read at step {}", page->step), "allowed", true, 0, text);
    co_return tools::ToolReply{std::move(text), fmt::format("read the page from {} again, as kept", site), {}, true};
  }
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&started] {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  std::variant<FetchAnswer, FetchEnd> got = co_await fetch_follow(state, *parsed, site, stop);
  if (auto* end = std::get_if<FetchEnd>(&got)) {
    if (end->moved) {
      const auto& [a, b] = *end->moved;
      fetch_report(state, step, url, nullptr, fmt::format("moved to {}, on another site", b), why_kind, false,
                   elapsed(), "");
      co_return tools::first_line_reply(fmt::format(
          "not fetched: {} moved to {}, on another site. Fetch {} itself if it's what you need; the person is asked "
          "first.",
          a, b, b));
    }
    fetch_report(state, step, url, nullptr, "couldn't be read: " + *end->failure, why_kind, false, elapsed(), "");
    co_return tools::first_line_reply("not fetched: " + *end->failure);
  }
  FetchAnswer& answer = std::get<FetchAnswer>(got);
  std::optional<WebUrl> final_url = fetch::url_parse(answer.final_address);
  const std::string final_address = final_url ? fetch::address_without_fragment(*final_url) : answer.final_address;
  std::string text, kind;
  switch (fetch::page_kind(answer.content_type, answer.body)) {
    case fetch::PageKind::Html:
      kind = "html";
      text = fetch::html_page_to_text(fetch::page_body_decode(answer.content_type, answer.body, true),
                                      answer.final_address);
      break;
    case fetch::PageKind::Text:
      kind = fetch::content_type_essence(answer.content_type).value_or("text");
      text = fetch::page_body_decode(answer.content_type, answer.body, false);
      break;
    case fetch::PageKind::Unreadable: {
      const std::string message =
          fmt::format("{} isn't text: it's {}, and tovrin code reads only web pages and text", final_address,
                      fetch::content_type_essence(answer.content_type).value_or("something it can't read"));
      fetch_report(state, step, url, nullptr, "couldn't be read: " + message, why_kind, false, elapsed(), "");
      co_return tools::first_line_reply("not fetched: " + message);
    }
  }
  auto [clean, taken_out] = fetch::page_text_clean(text);
  FetchRecord page;
  page.asked = fetch::address_without_fragment(*parsed);
  page.url = final_address;
  page.status = fetch_status_text(answer.status);
  page.kind = std::move(kind);
  page.text = std::move(clean);
  page.taken_out = taken_out;
  page.step = step;
  page.cut = answer.cut;
  std::string framed = fetch::page_frame_text(page, from, false);
  const std::size_t characters = fetch_char_count(page.text);
  fetch_report(state, step, url, &page, why, why_kind, false, elapsed(), framed);
  turn_record(state, "fetched",
              Json{{"step", step},
                   {"asked", fetch_masked_address(page.asked)},
                   {"url", fetch_masked_address(page.url)},
                   {"status", page.status},
                   {"kind", page.kind},
                   {"characters", characters},
                   {"cut", page.cut},
                   {"taken_out", page.taken_out}});
  std::string note = fmt::format("read a page from {}: {} characters of text", site, digits_with_commas(characters));
  fetch::kept_page_add(state.fetch.kept, std::move(page));
  co_return tools::ToolReply{std::move(framed), std::move(note), {}, true};
}

std::string fetch_record_address(std::string_view address) { return fetch_masked_address(address); }

}  // namespace tovrin::agent::runner
