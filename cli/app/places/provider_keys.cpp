// The key check request and keeping a checked key.
#include "cli/app/places/provider_keys.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/places/adjust.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::places {
namespace {

constexpr std::chrono::milliseconds kCheckLimit{20'000};

bool control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The provider's own message: /error/message, else "message", with the key
// replaced wherever it stands (before the cut, so no part of it survives),
// cleaned of control characters, cut to 200 characters and trimmed; ": "
// before it when something is left.
std::string provider_message_addition(const json::Json& doc, std::string_view key) {
  const json::Json* m = nullptr;
  const json::Json::json_pointer ptr("/error/message");
  if (doc.is_object() && doc.contains(ptr) && doc.at(ptr).is_string()) m = &doc.at(ptr);
  else if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) m = &doc["message"];
  if (!m) return "";
  const std::string whole = outside_line(words_without_key(m->get_ref<const std::string&>(), key));
  const std::string first = first_chars(whole, 200);
  std::string_view cut = trim_white_space(first);
  return cut.empty() ? std::string() : fmt::format(": {}", cut);
}

}  // namespace

std::optional<std::string> provider_key_shape_check(std::string_view key) {
  if (key.empty()) return "no key was given";
  bool ok = key.size() >= 8 && key.size() <= 400;
  for (size_t pos = 0; ok && pos < key.size();) {
    char32_t c = decode_utf8_at(key, pos);
    if (is_white_space(c) || control_char(c)) ok = false;
  }
  if (ok) return std::nullopt;
  return "that doesn't look like an API key: one line, no spaces";
}

std::string provider_check_address(ProviderId provider, std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (provider->dialect == 1) return b.ends_with("/v1") ? b + "/models" : b + "/v1/models";
  return b + "/models";
}

Task<KeyCheck> provider_key_check(ProviderId provider, std::string base, std::string key) {
  http::Request request;
  request.url = provider_check_address(provider, base);
  request.follow_redirects = false;
  request.connect_limit = std::chrono::milliseconds(10'000);
  request.total_limit = kCheckLimit;
  request.body_limit = kAnswerLimit;
  request.headers.push_back({"User-Agent", app::program_user_agent()});
  add_key_headers(request.headers, provider->dialect, key);
  auto client = http_client_no_redirects(co_await boost::asio::this_coro::executor);
  auto opened = co_await client->open(std::move(request));
  KeyCheck check;
  if (!opened) {
    // The client's own words; they name the address (never a key) and no status.
    check.words = fmt::format("{}'s API didn't answer: {}", provider_display_name(provider->id), opened.error().text());
    co_return check;
  }
  http::BodyStream answer = std::move(*opened);
  check.status = answer.status();
  // The status stands once it came: a body that breaks off, runs past its limit
  // or its time, or isn't JSON reads as null.
  json::Json doc;
  if (auto body = co_await direct_read_body(answer, kAnswerLimit))
    if (auto parsed = json::parse_strict(*body)) doc = std::move(*parsed);
  if (check.status >= 200 && check.status <= 299) {
    check.models = doc.is_object() && doc.contains("data") && doc["data"].is_array() ? doc["data"].size() : 0;
    co_return check;
  }
  const std::string addition = provider_message_addition(doc, key);
  if (check.refused())
    check.words = fmt::format("{} refused the key ({}){}", provider_display_name(provider->id),
                              status_words(check.status), addition);
  else
    check.words = fmt::format("{}'s API answered {}{}", provider_display_name(provider->id),
                              status_words(check.status), addition);
  check.words = words_without_key(std::move(check.words), key);
  co_return check;
}

Task<Result<std::uint64_t>> provider_check_key(ProviderId provider, std::string key) {
  KeyCheck check = co_await provider_key_check(provider, provider_base_address(provider), std::move(key));
  if (check.models) co_return *check.models;
  co_return fail(check.words);
}

Task<Result<std::string>> provider_key_add(ProviderId provider, std::string base, std::string key,
                                           const ProviderKeyStore& store) {
  if (auto why = provider_key_shape_check(key)) co_return fail(*why);
  const std::string trimmed(trim_white_space(key));
  KeyCheck check = co_await provider_key_check(provider, std::move(base), trimmed);
  std::string words;
  if (check.models) {
    words = fmt::format("{} took it and lists {} model{}", provider_display_name(provider->id), *check.models,
                        *check.models == 1 ? "" : "s");
  } else if (check.keeps_nothing()) {
    co_return fail(fmt::format("{}; nothing was kept", check.words));
  } else {
    words = fmt::format("it wasn't checked ({})", check.words);
  }
  auto kept = co_await run_blocking([&] { return store.write(provider->id, trimmed); });
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return fmt::format("kept your {} key in {}: {}", provider_display_name(provider->id), store.where(), words);
}

Task<Result<std::string>> provider_connect(std::string name, std::string key, const ProviderKeyStore& store,
                                           const Catalog& catalog) {
  ProviderId provider = provider_from_name(name);
  if (!provider) co_return fail(provider_unknown_words(name));
  auto kept = co_await provider_key_add(provider, provider_base_address(provider), std::move(key), store);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return fmt::format("{}; /model lists its models, and /model {}/{} moves the task there", *kept, provider->id,
                        provider_first_model(catalog, provider->id).value_or(""));
}

}  // namespace tovrin::places
