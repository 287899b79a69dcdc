// `tovrin web`: a one-time sign-in link for the maker's web site, signed by this
// computer's key, opened in the browser, printed, drawn as a QR code or given as JSON.
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/wsl.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/terminal/qr.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/outside/outside.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLinkNote =
    "the link works once, for 2 minutes; the session reads your account for 12 hours and can't spend";

std::string web_site(const std::optional<std::string>& asked) {
  if (asked) return *asked;
  if (const char* env = std::getenv("TOVRIN_SITE")) {
    const std::string text = env;
    if (to_valid_utf8(text) == text) return text;
  }
  return website_address();
}

Task<Result<central::LinkView>> ask_link(const central::ServerClient& client) {
  rings::WebLink body;
  body.account = client.account();
  randombytes_buf(body.nonce.data(), body.nonce.size());
  body.at_ms = hosting::unix_now_ms();
  const std::string signed_text = rings::web_link_text(rings::sign_web_link(body, client.key()));
  http::Request request = client.request("POST", "/v1/web/links");
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::dump_compact(json::Json{{"signed", signed_text}});
  // Only the head is the server's to reach: a body cut off after it is the
  // transport's own failure, said without that context.
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(std::move(opened).error().context("reaching tovrin' server"));
  auto answer = co_await opened->read_whole();
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return central::client_send(*answer, central::link_view_read);
}

// Whether a browser may be started here: not with TOVRIN_NO_BROWSER set (to any
// value), nor without a desktop to show it on (outside WSL, which opens
// Windows' own).
bool browser_wanted() {
  if (std::getenv("TOVRIN_NO_BROWSER")) return false;
  if (wsl_facts()) return true;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

// A link the opener may be given: a web address (http:// or https://, whatever
// the host: the site may be a plain-http one of the person's own), without blanks
// or control characters that an opener could read as more than one address.
bool link_openable(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return url.starts_with("http://") || url.starts_with("https://");
}

// The link handed to the system's opener, which gets a time limit of its own
// and is waited for, so that it never outlives the command. Blocking.
bool open_in_browser(const std::string& url) {
  if (!browser_wanted() || !link_openable(url)) return false;
  return tui::browser_open(url);
}

}  // namespace

std::string web_link_url(std::string_view site, std::string_view code) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return fmt::format("{}/s/{}", site, code);
}

Task<Status> web_command(std::filesystem::path home, Web web, bool json) {
  auto opened = co_await server_client_open_public(home);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const std::shared_ptr<central::ServerClient> client = std::move(opened->second);
  if (auto view = co_await central::client_account_request(*client); !view)
    co_return std::unexpected(std::move(view).error());
  const std::string site = web_site(web.site);
  auto link = co_await ask_link(*client);
  if (!link) co_return std::unexpected(std::move(link).error());
  const std::string url = web_link_url(site, outside_line(link->code));
  const std::string shown_site = outside_line(site);
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"good_until_ms", link->good_until_ms}, {"url", url}}) + "\n");
    co_return Status{};
  }
  if (web.qr) {
    const bool colours = colours_allowed(false, ::isatty(STDOUT_FILENO) == 1);
    // In capitals the link fits QR's alphanumeric mode, a smaller code for the
    // same link; the site's host and the link's code read either way.
    auto drawn = qr_lines(ascii_upper(url), !colours);
    // A library that made no code at all is told as that, not as a link too long.
    if (!drawn) co_return std::unexpected(std::move(drawn).error().context("couldn't draw the link as a QR code"));
    if (!*drawn) co_return fail(Error("the text doesn't fit the largest QR code").context("the link is too long for a QR code"));
    std::string text = fmt::format("(^_^)  point your phone's camera here to sign in on {}:\n\n", shown_site);
    for (const auto& line : **drawn) text += "  " + line + "\n";
    text += fmt::format("\n       {}\n", kLinkNote);
    write_stdout(text);
    co_return Status{};
  }
  if (!web.print && ::isatty(STDOUT_FILENO) == 1) {
    const bool opened = co_await run_blocking([&] { return open_in_browser(url); });
    if (opened) {
      write_stdout(fmt::format("(^_^)  signing in on {} in your browser: {}\n", shown_site, kLinkNote));
      co_return Status{};
    }
  }
  write_stdout(fmt::format("(^_^)  open this to sign in on {}:\n       {}\n       {}\n", shown_site, url, kLinkNote));
  co_return Status{};
}

}  // namespace tovrin::app::account
