// Text encodings by the labels web pages declare, decoded to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent::fetch {

/// The encoding a label names ("latin1" names "windows-1252"), compared without
/// ASCII case and surrounding white space; none for a label the web's encoding
/// standard doesn't know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

/// The bytes decoded from `encoding` (a name `encoding_for_label` gives) into
/// UTF-8: a UTF-8 or UTF-16 byte-order mark overrides it and is dropped, and
/// bytes that don't decode become U+FFFD. Never fails; pure, any thread.
std::string decode_with_encoding(std::string_view encoding, std::string_view bytes);

}  // namespace tovrin::agent::fetch
