// The pages a task fetched, kept for reading on and again, the map of which
// page first linked to an address, and the pieces a fetch report is made of.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/fetch/page.hpp"
#include "cli/agent/fetch/resolve.hpp"

namespace tovrin::agent::fetch {

/// The most pages a task keeps.
inline constexpr std::size_t kKeptPages = 8;

/// What a task keeps for its fetches; only the task's own turn touches it.
struct FetchState {
  std::vector<FetchRecord> kept;                  // oldest first, at most kKeptPages
  std::map<std::string, std::string> link_map;   // address -> the page that first linked to it
  std::optional<std::string> yes_note;            // the person's yes to the next fetch
  // Filled only by tests, through the environment; empty otherwise.
  std::shared_ptr<const FetchNames> names = std::make_shared<const FetchNames>(fetch_names_from_environment());
};

/// The newest kept page asked for, or found at, `address` (without its fragment);
/// null when none is. It points into `kept`.
const FetchRecord* kept_page_find(const std::vector<FetchRecord>& kept, std::string_view address);

/// Keeps the page: an older one asked for at the same address goes, and the
/// oldest goes when more than kKeptPages are kept.
void kept_page_add(std::vector<FetchRecord>& kept, FetchRecord page);

/// The text's first bytes, at most 8,192, cut back to a character's start.
std::string text_head_bytes(std::string_view text);

/// The first "# " line's text, trimmed and cut to 200 characters; the fallback
/// when there's none or it's empty.
std::string page_title_line(std::string_view text, std::string_view fallback);

/// The most links `markdown_links` gives, and the most characters of a link's words.
inline constexpr std::size_t kMarkdownLinksMost = 200;
inline constexpr std::size_t kMarkdownLinkWordsMost = 120;

/// The distinct web links a Markdown text writes inline ("[words](address)"), in
/// order, as (words, address): words trimmed and cut to 120 characters, the
/// address trimmed, http:// or https:// only, the first occurrence of each
/// address, at most 200. Words holding "[" or a line end are no link, and the
/// scan goes on just after their "["; a "[" without a "](" after it, or a "]("
/// without a ")", ends the scan.
std::vector<std::pair<std::string, std::string>> markdown_links(std::string_view text);

/// The page that first linked to `asked` (else to `url`) when it isn't `url`
/// itself; then, for a fresh page, its links enter the map where new.
std::optional<std::string> link_map_note(std::map<std::string, std::string>& map, std::string_view asked,
                                         std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>* fresh_links);

}  // namespace tovrin::agent::fetch
