// The text tests that tell a secret by its name or its shape: a setting's
// name, a service's token, an address with a password, a variable reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent {

/// Whether a setting's name marks a secret (API_KEY, --token, DB_PASSWORD …).
bool name_looks_secret(std::string_view name);
/// Whether a value, after an optional "Bearer ", has the shape of a known service's token.
bool value_looks_like_token(std::string_view value);
/// Whether a value is an address with a user and a password before its host.
bool address_has_credentials(std::string_view value);
/// The variable a value refers to (${NAME}, ${NAME:-x}, {env:NAME}, $NAME), or nothing.
std::optional<std::string> env_reference_name(std::string_view value);
/// Whether a text is a variable's name: a letter or "_", then letters, digits and "_".
bool variable_name_valid(std::string_view name);

}  // namespace tovrin::agent
