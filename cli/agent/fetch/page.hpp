// A fetched body read as a page: what it is, its text in UTF-8, cleaned of
// invisible characters and chat markers, and framed for the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin::agent::fetch {

/// One page as the task keeps it.
struct FetchRecord {
  std::string asked;   // the address asked for, without its fragment
  std::string url;     // the final address, without its fragment
  std::string status;  // "200 OK"
  std::string kind;    // "html", or the text's media type, or "text"
  std::string text;    // converted and cleaned
  std::uint64_t taken_out = 0;
  std::uint32_t step = 0;
  bool cut = false;  // only the first 2 MB of the body was read
  bool operator==(const FetchRecord&) const = default;
};

enum class PageKind { Html, Text, Unreadable };

/// The most body bytes a fetch reads.
inline constexpr std::size_t kPageBodyLimit = 2'097'152;

/// The content type before its first ";", trimmed; none when that is empty.
std::optional<std::string> content_type_essence(std::string_view content_type);

/// What a body is, by its content type (lower-cased, empty when none) and,
/// without one, by its first bytes.
PageKind page_kind(std::string_view content_type, std::string_view body);

/// The body as UTF-8, decoded by the charset its content type declares (a
/// byte-order mark first); an HTML body without one in its content type by
/// the charset of its own <meta> in the first 1,024 bytes; else as UTF-8.
/// Malformed bytes become U+FFFD. Never fails.
std::string page_body_decode(std::string_view content_type, std::string_view body, bool html);

/// The text without invisible characters, control characters and chat
/// markers (<|...|>), and how many were taken out (carriage returns are
/// dropped uncounted).
std::pair<std::string, std::uint64_t> page_text_clean(std::string_view text);

/// The text the model reads of a page, from the character `from`: a header,
/// the warning that it's outside data, a window of at most 12,000 characters
/// between marker lines, and how to read on.
std::string page_frame_text(const FetchRecord& page, std::uint64_t from, bool kept);

}  // namespace tovrin::agent::fetch
