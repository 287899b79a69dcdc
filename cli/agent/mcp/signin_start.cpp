// Preparing a sign-in: the server and its addresses checked, the listener
// opened, the authorization server asked how to sign in, this program
// registered when the person gave no client id, and the sign-in page's
// address checked for its way back, its PKCE challenge and its state.
#include "cli/agent/mcp/signin_start.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/fetch/web_url.hpp"
#include "cli/agent/mcp/words.hpp"

namespace tovrin::agent::mcp {
namespace {

std::int64_t clock_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool host_is_this_computer(std::string_view host) {
  const std::string h = ascii_lower(host);
  if (h == "localhost") return true;
  boost::system::error_code ec;
  const boost::asio::ip::address a = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool signin_address_allowed(std::string_view address) {
  const std::optional<fetch::WebUrl> url = fetch::url_parse(address);
  if (!url || url->host.empty()) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && host_is_this_computer(url->host);
}

bool redirect_on_this_computer(std::string_view address) {
  const std::optional<fetch::WebUrl> url = fetch::url_parse(address);
  if (!url || url->scheme != "http" || !host_is_this_computer(url->host)) return false;
  // The user part as the parser read it: "http:\\u@127.0.0.1:9000/" has one too.
  if (!url->port || *url->port == 80 || url->has_fragment || url->has_user) return false;
  return true;
}

std::string signin_address_text(std::string_view address) {
  std::optional<fetch::WebUrl> url = fetch::url_parse(address);
  if (!url) return "an address that doesn't read as one";
  url->query.clear();
  url->has_query = false;
  url->fragment.clear();
  url->has_fragment = false;
  return outside_line(url->text());
}

std::string signin_text_line(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return cut_with_ellipsis(trim_white_space(outside_line(first)), 200);
}

bool headers_have_authorization(const Pairs& headers) {
  for (const auto& [name, value] : headers)
    if (ascii_lower(name) == "authorization") return true;
  return false;
}

std::variant<SigninTarget, std::string> mcp_signin_target(const McpClientSet& set, std::string_view name) {
  const McpServerEntry* entry = mcp_server_entry_find(set, name);
  if (!entry) {
    std::string over_http;
    for (const McpServerEntry& e : set.entries)
      if (std::holds_alternative<HttpTransport>(e.transport)) over_http += (over_http.empty() ? "" : ", ") + e.name;
    if (!over_http.empty()) return fmt::format("there's no MCP server {}; those reached over HTTP are {}", name, over_http);
    return fmt::format("there's no MCP server {}, and none reached over HTTP", name);
  }
  const auto* web = std::get_if<HttpTransport>(&entry->transport);
  if (!web) return fmt::format("{} runs on this computer, as a program; only a server reached over HTTP signs in", name);
  if (headers_have_authorization(web->headers))
    return fmt::format("{} sends a key of its own in its Authorization header; to sign in instead, take that header "
                       "out of its setup",
                       name);
  if (!entry->personal && !set.project_yes)
    return fmt::format("{} is this project's, and waits for your yes on the trust screen (/trust) before it can be "
                       "used or signed in to",
                       name);
  if (entry->expand_error) return fmt::format("{} can't start: {}", name, *entry->expand_error);
  if (!set.signins) return "there's nowhere to keep a sign-in for this task";
  return SigninTarget{*entry, set.signins};
}

std::string mcp_needs_signin_text(std::string_view name) {
  return fmt::format("the MCP server {0} wants you signed in first: /mcp signin {0} opens your browser to sign in", name);
}

std::string mcp_signin_error_text(const Error& error, const SigninRefusal& refusal) {
  {
    std::lock_guard lock(refusal.mutex);
    if (refusal.words) return *refusal.words;
  }
  return signin_text_line(error.text());
}

std::string mcp_signin_status_suffix(const McpClientSet& set, const McpServerEntry& entry) {
  const auto* web = std::get_if<HttpTransport>(&entry.transport);
  if (!web || headers_have_authorization(web->headers)) return "";
  bool wants = false;
  if (auto it = set.states.find(entry.name); it != set.states.end())
    if (const auto* failed = std::get_if<McpFailed>(&it->second)) wants = failed->reason == "it wants you signed in";
  if (!set.signins) return "";
  if (mcp_signin_kept(*set.signins, entry.name, web->url)) return wants ? ", its sign-in no longer works" : ", signed in";
  bool asked = false;
  {
    std::lock_guard lock(set.signin_names->mutex);
    asked = set.signin_names->names.contains(entry.name);
  }
  return wants || entry.oauth || asked ? ", not signed in" : "";
}

void mcp_signin_mark(McpClientSet& set, std::string_view name) {
  std::lock_guard lock(set.signin_names->mutex);
  set.signin_names->names.emplace(name);
}

Task<std::variant<McpSigninStart, std::string>> mcp_signin_run(McpClientSet& set, std::string name) {
  // Asked for, even when refused: the server list then says it isn't signed in.
  mcp_signin_mark(set, name);
  auto target = mcp_signin_target(set, name);
  if (auto* why = std::get_if<std::string>(&target)) co_return std::move(*why);
  SigninTarget& t = std::get<SigninTarget>(target);
  const McpOAuthSettings settings = t.entry.oauth.value_or(McpOAuthSettings{});
  const std::string url = std::get<HttpTransport>(t.entry.transport).url;
  if (!fetch::url_parse(url)) co_return fmt::format("{} isn't an address", signin_address_text(url));
  if (!signin_address_allowed(url))
    co_return fmt::format("{} is at {}, which isn't https: a sign-in would cross the network as plain text, so tovrin "
                          "code doesn't sign in there",
                          name, signin_address_text(url));

  // Where the browser comes back to, and where this program listens for it.
  std::optional<fetch::WebUrl> redirect;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = settings.callback_port.value_or(0);
  if (settings.redirect_uri) {
    if (!redirect_on_this_computer(*settings.redirect_uri))
      co_return fmt::format("{}'s setup asks for sign-in to come back to {}, which isn't this computer: tovrin code "
                            "signs in only through an address on this computer, such as http://127.0.0.1:{}/callback",
                            name, signin_address_text(*settings.redirect_uri), settings.callback_port.value_or(8080));
    redirect = fetch::url_parse(*settings.redirect_uri);
    const auto port = std::uint16_t(*redirect->port);
    if (settings.callback_port && *settings.callback_port != port)
      co_return fmt::format("{}'s setup names two ports to come back to, {} and {}", name, *settings.callback_port, port);
    if (redirect->host != "localhost")
      listen_host = redirect->host.find(':') != std::string::npos ? "[" + redirect->host + "]" : redirect->host;
    listen_port = port;
  }
  const Executor ex = co_await boost::asio::this_coro::executor;
  Result<std::unique_ptr<CallbackListener>> listener = callback_listen(ex, listen_host, listen_port);
  if (!listener)
    co_return fmt::format("tovrin code couldn't listen on {}:{} for the sign-in to come back: {}", listen_host,
                          listen_port, listener.error().message());
  if (!redirect) {
    redirect = fetch::url_parse(fmt::format("http://127.0.0.1:{}/callback", (*listener)->port()));
  }
  const std::string redirect_text = redirect->text();

  auto client = mcp_signin_http_client(ex, redirect_text);
  // A request the client refused is told in its own words, not as the failure it caused.
  const auto words_of = [&client](const Error& e) { return mcp_signin_error_text(e, *client->signin_refusal()); };
  Result<std::optional<OAuthServerMetadata>> found = co_await oauth_discover(*client, url);
  if (!found) co_return fmt::format("{} couldn't be asked how to sign in: {}", name, words_of(found.error()));
  if (!*found)
    co_return fmt::format("{} doesn't say how to sign in (it publishes no OAuth details), so tovrin code won't guess "
                          "where to send you; a key in its headers may do instead",
                          name);
  OAuthServerMetadata metadata = std::move(**found);
  const std::pair<const char*, std::optional<std::string>> endpoints[] = {
      {"sign-in page", metadata.authorization_endpoint},
      {"sign-in exchange", metadata.token_endpoint},
      {"registration", metadata.registration_endpoint},
  };
  for (const auto& [label, address] : endpoints)
    if (address && !signin_address_allowed(*address))
      co_return fmt::format("{}'s {} is at {}, which isn't https, so tovrin code won't send you there", name, label,
                            signin_address_text(*address));
  if (!metadata.challenge_methods ||
      std::ranges::find(*metadata.challenge_methods, "S256") == metadata.challenge_methods->end())
    co_return fmt::format("{} couldn't start a sign-in: it doesn't offer PKCE (S256), which tovrin code needs to sign "
                          "in safely",
                          name);
  std::string client_id;
  if (settings.client_id) {
    client_id = *settings.client_id;
  } else {
    if (!metadata.registration_endpoint)
      co_return fmt::format("{} couldn't start a sign-in: it didn't register tovrin code (it offers no registration); "
                            "a client id registered with it beforehand goes in its oauth clientId",
                            name);
    Result<std::string> registered = co_await oauth_register(*client, metadata, redirect_text, "tovrin code", settings.scopes);
    if (!registered && client->refusal())
      co_return fmt::format("{} couldn't start a sign-in: {}", name, *client->refusal());
    if (!registered)
      co_return fmt::format("{} couldn't start a sign-in: it didn't register tovrin code ({}); a client id registered "
                            "with it beforehand goes in its oauth clientId",
                            name, signin_text_line(registered.error().text()));
    client_id = std::move(*registered);
  }
  const PkcePair pkce = pkce_s256_new();
  const std::string state = oauth_random_text();
  const std::string page =
      oauth_authorize_address(metadata, client_id, redirect_text, pkce.challenge, state, settings.scopes);

  // The page as built must send the person back here, with the challenge.
  if (!fetch::url_parse(page)) co_return std::string("the sign-in page isn't an address");
  if (!signin_address_allowed(page))
    co_return fmt::format("{}'s sign-in page is at {}, which isn't https, so tovrin code won't send you there", name,
                          signin_address_text(page));
  if (sign_in_page_param(page, "redirect_uri") != redirect_text)
    co_return fmt::format("{}'s sign-in page wouldn't come back to this computer, so tovrin code stopped", name);
  if (sign_in_page_param(page, "code_challenge_method") != "S256" || !sign_in_page_param(page, "code_challenge"))
    co_return fmt::format("{}'s sign-in page lacks PKCE's challenge, so tovrin code stopped", name);

  McpSigninStart start;
  start.server = name;
  start.page = page;
  start.redirect = redirect_text;
  start.path = redirect->path.empty() ? "/" : redirect->path;
  start.listener = std::move(*listener);
  start.expected_state = sign_in_page_param(page, "state").value_or("");
  start.kept_where = t.store->describe;
  start.url = url;
  start.metadata = std::move(metadata);
  start.client_id = std::move(client_id);
  start.verifier = pkce.verifier;
  start.store = t.store;
  start.client = std::move(client);
  co_return start;
}

Task<SigninEnd> mcp_signin_flow(McpSigninStart start, std::chrono::seconds limit, StopSignal stop) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const McpSigninStart& s = start;
  CodeExchange exchange = [&s](std::string code, std::string state) -> Task<ExchangeOutcome> {
    if (state != s.expected_state) co_return ExchangeOutcome{std::nullopt, true};
    const std::int64_t now = clock_ms_now();
    Result<McpTokenResponse> tokens =
        co_await oauth_code_exchange(*s.client, s.metadata, s.client_id, std::move(code), s.verifier, s.redirect, now);
    // The exchange's failure is told in its own words (an empty refusal slot):
    // a refusal kept from the steps before it has nothing to do with it.
    if (!tokens) co_return ExchangeOutcome{mcp_signin_error_text(tokens.error(), SigninRefusal{}), false};
    McpCredentials credentials;
    credentials.client_id = s.client_id;
    credentials.granted_scopes = tokens->scope.value_or(std::vector<std::string>{});
    credentials.token_response = std::move(*tokens);
    credentials.token_received_at = std::max<std::int64_t>(0, now / 1000);
    credentials.issuer = s.metadata.issuer;
    const SigninCredentialStore store(mcp_signin_store_name(s.server, s.url), s.url, s.metadata, s.store);
    const Status saved = co_await store.save(std::move(credentials));
    if (!saved) co_return ExchangeOutcome{signin_text_line(saved.error().text()), false};
    co_return ExchangeOutcome{};
  };
  co_return co_await callback_serve(*start.listener, start.server, start.path, start.expected_state, start.kept_where,
                                     limit, std::move(stop), std::move(exchange));
}

Result<bool> mcp_signin_forget(const SigninTarget& target) {
  return mcp_signin_forget(*target.store, target.entry.name, std::get<HttpTransport>(target.entry.transport).url);
}

Task<std::variant<std::optional<LinkSignin>, std::string>> mcp_kept_signin_client(const McpClientSet& set,
                                                                                  const McpServerEntry& entry) {
  const auto* web = std::get_if<HttpTransport>(&entry.transport);
  if (!web || !set.signins || headers_have_authorization(web->headers)) co_return std::optional<LinkSignin>{};
  std::shared_ptr<const SigninKeeping> store = set.signins;
  std::string name = entry.name;
  std::string url = web->url;
  std::optional<McpSignin> kept;
  std::optional<std::string> failure;
  try {
    kept = co_await run_blocking([&store, &name, &url] { return mcp_signin_load(*store, name, url); });
  } catch (const std::exception& e) {
    failure = signin_text_line(e.what());
  } catch (...) {
    failure = "its reading ended without a reason";
  }
  if (failure) co_return fmt::format("its sign-in couldn't be used: {}", *failure);
  if (!kept) co_return std::optional<LinkSignin>{};
  // Tokens another authorization server issued are let go: its refresh token
  // isn't sent to this one, and the server's refusal asks for a sign-in again.
  const std::optional<std::string>& issued_by = kept->credentials->issuer;
  if (issued_by && kept->metadata.issuer && *issued_by != *kept->metadata.issuer)
    co_return std::optional<LinkSignin>{};
  // The connection's own credential store, with the kept sign-in's metadata to renew with.
  SigninCredentialStore credentials_store(mcp_signin_store_name(name, url), url, std::move(kept->metadata), std::move(store));
  co_return std::optional<LinkSignin>{LinkSignin{std::move(credentials_store), std::move(*kept->credentials)}};
}

}  // namespace tovrin::agent::mcp
