// The engine's speed, measured with one request.
#include "cli/app/hosting/engine_measure.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>

#include "base/http_client.hpp"
#include "base/http_types.hpp"

namespace tovrin::app::hosting {

std::string engine_measure_prompt(std::uint64_t nonce) {
  std::string prompt = fmt::format("Measure {:016x}. Read these lines, then do what the last one asks.\n", nonce);
  for (int i = 0; i < 100; ++i)
    prompt += fmt::format("Line {}: the river runs past the mill, and the miller counts {} sacks of grain.\n", i,
                          i * 7 % 97);
  return prompt + "Now write the numbers from one to two hundred in words, separated by commas.";
}

json::Json engine_measure_body(const std::string& model, std::uint64_t nonce) {
  return json::Json{{"model", model},
                    {"messages", json::Json::array({{{"role", "user"}, {"content", engine_measure_prompt(nonce)}}})},
                    {"max_tokens", 128},
                    {"temperature", 0},
                    {"stream", false},
                    {"prompt_cache_key", fmt::format("tovrin-measure-{:016x}", nonce)}};
}

Task<std::variant<EngineTimings, std::string>> engine_measure(std::string base, std::string model,
                                                              std::chrono::milliseconds time_left) {
  thread_local std::mt19937_64 draws{std::random_device{}()};
  const std::uint64_t nonce = draws();
  while (base.ends_with('/')) base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + "/chat/completions";
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::dump_compact(engine_measure_body(model, nonce));
  request.total_limit = time_left;
  request.connect_limit = std::min(request.connect_limit, time_left);
  http::Client client(co_await boost::asio::this_coro::executor);
  auto answer = co_await client.fetch(std::move(request));
  if (!answer) {
    const HttpFailure* failure = answer.error().http_failure();
    if (failure && (failure->timed_out || failure->kind == NetFailure::TimedOut))
      co_return std::string(kMeasureNoTime);
    co_return fmt::format("its engine didn't answer: {}", answer.error().text());
  }
  if (answer->status < 200 || answer->status > 299)
    co_return fmt::format("its engine answered {} {}", answer->status, http::reason_phrase(answer->status));
  auto parsed = json::parse_strict(answer->body);
  if (!parsed) co_return fmt::format("its engine's answer couldn't be read: {}", parsed.error().text());
  auto timings = engine_timings_read(*parsed);
  if (!timings) co_return std::string("its engine didn't say how fast it was");
  co_return *timings;
}

}  // namespace tovrin::app::hosting
