// The engine continuation check.
#include "cli/app/hosting/continue_check.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;

struct CheckAnswer {
  int status = 0;
  Json body;
};

Task<std::optional<CheckAnswer>> check_send(const std::string& base, http::Client& client, JobCounter& counter,
                                           Json request) {
  auto fit = counter.count_fit_max_tokens(request);
  if (!std::holds_alternative<JobEstimate>(fit)) co_return std::nullopt;
  Ticket ticket = counter.count_enqueue_unnamed(false, std::get<JobEstimate>(fit));
  std::optional<Grant> grant = co_await ticket.wait();
  if (!grant) co_return std::nullopt;
  http::Request r;
  r.method = "POST";
  r.url = base + "/chat/completions";
  r.headers = {{"content-type", "application/json"}};
  r.body = json::dump_compact(request);
  r.total_limit = std::chrono::seconds(60);
  r.body_limit = 16u << 20;
  auto answer = co_await client.fetch(std::move(r));
  grant->release();
  if (!answer) co_return std::nullopt;
  auto body = json::parse_strict(answer->body);
  if (!body) co_return std::nullopt;
  co_return CheckAnswer{answer->status, std::move(*body)};
}

std::string answer_content(const Json& body) {
  static const Json::json_pointer kContent("/choices/0/message/content");
  if (body.contains(kContent) && body.at(kContent).is_string()) return body.at(kContent).get<std::string>();
  return "";
}

Json check_message(const char* role, const std::string& content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

}  // namespace

Json check_request_body(const std::string& model, const Json& messages, std::uint32_t max_tokens, bool continuation,
                        const std::string& nonce) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["max_tokens"] = max_tokens;
  body["temperature"] = 0;
  body["stream"] = false;
  body["reasoning_effort"] = "low";
  body["prompt_cache_key"] = "tovrin-check-" + nonce;
  if (continuation) body["continue_final_message"] = true;
  return body;
}

std::optional<std::pair<std::string, std::string>> answer_split_half(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = is_white_space(decode_utf8_at(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words < 6) return std::nullopt;
  std::size_t middle = text.size() / 2;
  // Never inside a character: the middle moves back to the character's start.
  while (middle > 0 && (static_cast<unsigned char>(text[middle]) & 0xC0) == 0x80) --middle;
  const std::size_t cut = text.substr(0, middle).rfind(' ');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::pair(std::string(text.substr(0, cut)), std::string(text.substr(cut)));
}

bool continuation_matches(std::string_view tail, std::string_view second) {
  std::size_t end = 0;
  for (int chars = 0; chars < 6 && end < second.size(); ++chars) decode_utf8_at(second, end);
  const std::string_view head = second.substr(0, end);
  return !head.empty() && tail.size() >= head.size() && tail.starts_with(head);
}

Task<void> engine_continue_check(std::string base, std::shared_ptr<http::Client> client,
                                 std::shared_ptr<ReportState> state) {
  http::Request models;
  models.url = base + "/models";
  models.total_limit = std::chrono::seconds(60);
  models.body_limit = 4u << 20;
  auto listed = co_await client->fetch(std::move(models));
  if (!listed) co_return;
  auto list = json::parse_strict(listed->body);
  static const Json::json_pointer kId("/data/0/id");
  if (!list || !list->contains(kId) || !list->at(kId).is_string()) co_return;
  const std::string model = list->at(kId).get<std::string>();
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  const std::string nonce = fmt::format("{:016x}", n);
  const Json question = check_message(
      "user", "Check " + nonce + ". Write the numbers from one to twelve in words, separated by commas, and nothing else.");
  Json first_messages = Json::array({question});
  auto first = co_await check_send(base, *client, *state->counter,
                                   check_request_body(model, first_messages, 96, false, nonce));
  if (!first) co_return;
  auto split = first->status == 200 ? answer_split_half(answer_content(first->body)) : std::nullopt;
  if (!split) {
    state->continues_set(std::nullopt);
    co_return;
  }
  Json second_messages = Json::array({question, check_message("assistant", split->first)});
  auto second = co_await check_send(base, *client, *state->counter,
                                    check_request_body(model, second_messages, 8, true, nonce));
  if (!second) state->continues_set(std::nullopt);
  else if (second->status != 200) state->continues_set(false);
  else state->continues_set(continuation_matches(split->second, answer_content(second->body)));
}

}  // namespace tovrin::app::hosting
