#include "cli/app/central/server_error.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::app::central {

Refused client_server_error(int status, std::string_view body) {
  const std::string text = to_valid_utf8(body);
  Refused refused{status, std::nullopt, {}};
  // Keys other than `error` and its `code` are passed over whatever they hold; either
  // given twice is the repeated-key mark, which reads as no code.
  if (auto parsed = json::parse_strict(text, json::RepeatedKey::mark); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto code = error->find("code");
      if (code != error->end() && code->is_string()) refused.code = code->get<std::string>();
    }
  }
  const auto message = places::api_error_message(text);
  static constexpr std::array<std::string_view, 5> kShownAsTheyAre = {
      "adults_only", "invite_refused", "invite_required", "country_blocked", "country_required"};
  if (status >= 400 && status <= 499 && message) {
    const bool as_it_is = refused.code && std::find(kShownAsTheyAre.begin(), kShownAsTheyAre.end(), *refused.code) !=
                                              kShownAsTheyAre.end();
    refused.words = as_it_is ? *message : fmt::format("tovrin's server refused: {}", *message);
  } else {
    refused.words = fmt::format("tovrin's server answered {}: {}", places::status_words(status),
                                message ? *message : first_chars(text, 300));
  }
  return refused;
}

Error refused_error(const Refused& refused) { return Error(outside_line(refused.words)); }

Error server_refused_error(std::string_view text) { return Error(fmt::format("tovrin' server refused: {}", text)); }

std::string client_unauthorized_words(std::string_view account_hex, std::string_view public_key_hex) {
  return fmt::format(
      "this computer's key isn't authorized for account {} (or not any more): on the computer that holds the "
      "account, run tovrin account authorize {}",
      account_hex.substr(0, 8), public_key_hex);
}

}  // namespace tovrin::app::central
