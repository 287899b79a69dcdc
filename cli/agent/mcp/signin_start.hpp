// Starting a sign-in to an MCP server reached over HTTP: which servers may
// sign in, the rules every address of a sign-in must pass, the listener the
// browser comes back to, and the sign-in page's address checked before the
// person is sent there. Also the sign-out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/http_link.hpp"
#include "cli/agent/mcp/oauth.hpp"
#include "cli/agent/mcp/signin_callback.hpp"
#include "cli/agent/mcp/signin_http.hpp"
#include "cli/agent/mcp/signins.hpp"

namespace tovrin::agent::mcp {

/// https with a host, or http to this computer. Pure.
bool signin_address_allowed(std::string_view address);
/// localhost (any case), 127.x.x.x or ::1, as a parsed address's host.
bool host_is_this_computer(std::string_view host);
/// http to this computer, with a port of its own (not 80), no user name,
/// password or fragment. Pure.
bool redirect_on_this_computer(std::string_view address);
/// An address as sign-in words show it: without query, fragment, user name
/// and password; "an address that doesn't read as one" when it isn't one.
std::string signin_address_text(std::string_view address);
/// The first line of a text, trimmed, cleaned for a terminal, at most 200
/// characters (then "…").
std::string signin_text_line(std::string_view text);
/// "the MCP server {name} wants you signed in first: /mcp signin {name} opens
/// your browser to sign in".
std::string mcp_needs_signin_text(std::string_view name);
/// The words for a failed sign-in step: the first request the sign-in's HTTP
/// client refused, when there was one; else the error's first line.
std::string mcp_signin_error_text(const Error& error, const SigninRefusal& refusal);
/// Whether one of the headers is named Authorization, in any case.
bool headers_have_authorization(const Pairs& headers);

/// The sign-in words after a server's address in the server list: ", signed
/// in", ", its sign-in no longer works", ", not signed in", or nothing.
/// Blocking: it reads the kept sign-in.
std::string mcp_signin_status_suffix(const McpClientSet& set, const McpServerEntry& entry);

/// A server that may sign in, and where its sign-in is kept.
struct SigninTarget {
  McpServerEntry entry;
  std::shared_ptr<const SigninKeeping> store;
};
/// The server named `name` (byte for byte) when it may sign in, else the
/// sentence that says why not.
std::variant<SigninTarget, std::string> mcp_signin_target(const McpClientSet& set, std::string_view name);
/// Notes that a sign-in or sign-out was asked for `name` in this task.
void mcp_signin_mark(McpClientSet& set, std::string_view name);

/// A prepared sign-in, waiting for the browser.
struct McpSigninStart {
  std::string server;
  std::string page;      // the sign-in page's address, as the browser opens it
  std::string redirect;  // where the browser comes back to
  std::string path;      // the redirect's path
  std::unique_ptr<CallbackListener> listener;
  std::string expected_state;
  std::string kept_where;  // how the store describes itself
  // What the code exchange needs.
  std::string url;
  OAuthServerMetadata metadata;
  std::string client_id;
  std::string verifier;
  std::shared_ptr<const SigninKeeping> store;
  std::shared_ptr<SigninHttpClient> client;  // carries the code exchange too
};

/// Everything up to opening the browser: the target, the addresses' checks,
/// the listener, discovery, registration (without a client id of the
/// person's), PKCE S256 and the state. Gives the start or the one sentence
/// that ended it. On the task's flow.
Task<std::variant<McpSigninStart, std::string>> mcp_signin_run(McpClientSet& set, std::string name);

/// The browser's wait for a prepared sign-in, ending at the callback with its
/// code exchanged and kept, the stop, or `limit`. On the task's flow.
Task<SigninEnd> mcp_signin_flow(McpSigninStart start, std::chrono::seconds limit, StopSignal stop);

/// Forgets the kept sign-in of `target`: whether one was kept. Blocking.
Result<bool> mcp_signin_forget(const SigninTarget& target);

/// The kept sign-in the connection to `entry` sends: nothing unless it is an
/// HTTP server, the set has a store, the server sends no Authorization header
/// of its own and a sign-in is kept for its name and address; or, when the
/// reading itself failed, "its sign-in couldn't be used: {why}". Reads on the
/// blocking pool.
Task<std::variant<std::optional<LinkSignin>, std::string>> mcp_kept_signin_client(const McpClientSet& set,
                                                                                  const McpServerEntry& entry);

}  // namespace tovrin::agent::mcp
