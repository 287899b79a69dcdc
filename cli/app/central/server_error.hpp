// The central server's refusals in the person's words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::app::central {

/// An answer of the central server outside 200 to 299.
struct Refused {
  int status = 0;
  std::optional<std::string> code;  // /error/code when a string
  std::string words;                // the sentence for the person
};

/// The words for a status and the whole body: the server's own message for the
/// five codes about who may use the public network, a refusal framed as the
/// server's for other 4xx answers with a message, else the status with the
/// message or the body's first 300 characters. Never fails.
Refused client_server_error(int status, std::string_view body);

/// The refusal as an error whose text is its words.
Error refused_error(const Refused& refused);

/// "tovrin' server refused: {}" with `text`: a request the server turned down,
/// in the places' words.
Error server_refused_error(std::string_view text);

/// The sentence for a key the account doesn't (or no longer) let act for it:
/// the account's first 8 digits and the whole public key, which the person
/// copies into `tovrin account authorize` on the account's own computer. Pure.
std::string client_unauthorized_words(std::string_view account_hex, std::string_view public_key_hex);

}  // namespace tovrin::app::central
