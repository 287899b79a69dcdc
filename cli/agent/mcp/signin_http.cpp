// The sign-in's own HTTP client: each request's address checked against the
// sign-in's rules, and a registration's answered redirects checked against
// this computer and the address the sign-in listens on.
#include "cli/agent/mcp/signin_http.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/mcp/signin_start.hpp"

namespace tovrin::agent::mcp {
namespace {

// A registration (RFC 7591) is a POST whose body is a JSON object with
// "redirect_uris", whatever its value.
bool is_registration(const http::Request& r) {
  if (r.method != "POST") return false;
  const Result<json::Json> body = json::parse_strict(r.body);
  return body && body->is_object() && body->contains("redirect_uris");
}

// The string entries of the answer's "redirect_uris", in order.
std::vector<std::string> registered_redirects(const std::string& body) {
  std::vector<std::string> out;
  const Result<json::Json> parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return out;
  const json::Json* uris = json::member_at(*parsed, "redirect_uris");
  if (!uris || !uris->is_array()) return out;
  for (const json::Json& v : *uris)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::unexpected<Error> note_refusal(SigninRefusal& slot, std::string words) {
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.words) slot.words = words;
  }
  return fail(std::move(words));
}

SigninHttpClient::SigninHttpClient(boost::asio::any_io_executor executor, std::optional<std::string> expected_redirect)
    : expected_redirect_(std::move(expected_redirect)), client_(std::move(executor)) {}

std::optional<std::string> SigninHttpClient::refusal() const {
  std::lock_guard lock(refusal_->mutex);
  return refusal_->words;
}

Task<Result<http::Response>> SigninHttpClient::send(http::Request request) {
  if (!signin_address_allowed(request.url))
    co_return note_refusal(*refusal_, fmt::format("it would send part of the sign-in to {}, which isn't https, so "
                                                  "tovrin code didn't",
                                                  signin_address_text(request.url)));
  const bool registration = is_registration(request);
  request.follow_redirects = false;
  Result<http::Response> got = co_await client_.fetch(std::move(request));
  if (!got || !registration || got->status < 200 || got->status > 299) co_return got;
  const std::vector<std::string> listed = registered_redirects(got->body);
  for (const std::string& address : listed)
    if (!redirect_on_this_computer(address))
      co_return note_refusal(*refusal_, fmt::format("it registered tovrin code to come back to {}, which isn't this "
                                                    "computer, so tovrin code stopped",
                                                    signin_address_text(address)));
  if (expected_redirect_ && !listed.empty() && std::ranges::find(listed, *expected_redirect_) == listed.end())
    co_return note_refusal(*refusal_, fmt::format("it registered tovrin code to come back to {} instead of {}, so "
                                                  "tovrin code stopped",
                                                  signin_address_text(listed.front()),
                                                  signin_address_text(*expected_redirect_)));
  co_return got;
}

std::shared_ptr<SigninHttpClient> mcp_signin_http_client(boost::asio::any_io_executor executor,
                                                         std::optional<std::string> expected_redirect) {
  return std::make_shared<SigninHttpClient>(std::move(executor), std::move(expected_redirect));
}

}  // namespace tovrin::agent::mcp
