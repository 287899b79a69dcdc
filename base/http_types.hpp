// Plain HTTP values shared by the client and the server: header lists and lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::http {

/// One header as sent or received; names keep the case they were given.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

using Headers = std::vector<Header>;

/// ASCII case-insensitive comparison, the way header names compare.
bool same_name(std::string_view a, std::string_view b);

/// The value of the first header called `name` (any letter case), or nothing.
/// The view points into `headers` and lives as long as it does.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

/// True when every byte is a tab or visible ASCII (0x20 to 0x7E): a header
/// value that can be read as text.
bool visible_header_value(std::string_view value);

/// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(int status);

}  // namespace tovrin::http
