// `tovrin mcp add`'s middle step: the parsed arguments checked and made into a
// server's settings object, with a note for each value that looks like a
// secret typed inline; and the tests that tell such values. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tovrin::agent::mcp {

struct McpAddArgs {
  std::string name;
  std::optional<std::string> command;  // a program, with `args`
  std::vector<std::string> args;
  std::optional<std::string> url;      // or an address
  std::vector<std::string> env;
  std::vector<std::string> header;
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
};

struct McpAddNote {
  std::string place;
  std::string hint;
};

struct McpAddBuilt {
  json::Json server;
  std::vector<McpAddNote> notes;
};

/// The server's object and the notes, or the first refusal's words.
std::variant<McpAddBuilt, std::string> mcp_add_args_parse(const McpAddArgs& args);

/// Whether a value looks like a secret by its form alone.
bool looks_like_secret(std::string_view value);
/// Whether a named setting (a variable, a header, a query pair) holds a secret.
bool is_secret_setting(std::string_view name, std::string_view value);
/// Whether the address's query holds a secret pair.
bool query_has_secret(std::string_view address);
/// "GITHUB_KEY" for github: the name a secret of that server is passed by.
std::string secret_env_name(std::string_view server);
/// Whether `name` is a valid HTTP header name (a token).
bool header_name_ok(std::string_view name);

/// An absolute address as far as these tests read one.
struct AddressParts {
  std::string scheme;  // lower-cased
  std::string host;
  std::optional<std::string> password;
  std::optional<std::string> query;
};
std::optional<AddressParts> address_parse(std::string_view text);

}  // namespace tovrin::agent::mcp
