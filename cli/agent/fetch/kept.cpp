// Kept pages, titles, links and the link map of a task's fetches.
#include "cli/agent/fetch/kept.hpp"

#include <set>

#include "base/text.hpp"
#include "cli/agent/fetch/web_url.hpp"

namespace tovrin::agent::fetch {

const FetchRecord* kept_page_find(const std::vector<FetchRecord>& kept, std::string_view address) {
  const std::string k = address_without_fragment(address);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (it->asked == k || it->url == k) return &*it;
  return nullptr;
}

void kept_page_add(std::vector<FetchRecord>& kept, FetchRecord page) {
  std::erase_if(kept, [&](const FetchRecord& r) { return r.asked == page.asked; });
  kept.push_back(std::move(page));
  if (kept.size() > kKeptPages) kept.erase(kept.begin());
}

std::string text_head_bytes(std::string_view text) {
  if (text.size() <= 8192) return std::string(text);
  std::size_t end = 8192;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string page_title_line(std::string_view text, std::string_view fallback) {
  for (std::string_view line : text_lines_without_cr(text)) {
    if (!line.starts_with("# ")) continue;
    const std::string title = first_chars(trim_white_space(line.substr(2)), 200);
    if (!title.empty()) return title;
    break;
  }
  return std::string(fallback);
}

std::vector<std::pair<std::string, std::string>> markdown_links(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string_view> taken;
  std::size_t at = 0;
  // The "](" found for the last "[" passed over: a "[" inside its words finds the same one.
  std::size_t mid = std::string_view::npos;
  while (out.size() < kMarkdownLinksMost) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) break;
    if (mid == std::string_view::npos || mid <= open) mid = text.find("](", open + 1);
    if (mid == std::string_view::npos) break;
    const std::string_view words = text.substr(open + 1, mid - open - 1);
    if (words.find_first_of("[\n") != std::string_view::npos) {
      at = open + 1;
      continue;
    }
    const std::size_t close = text.find(')', mid + 2);
    if (close == std::string_view::npos) break;
    const std::string_view address = trim_white_space(text.substr(mid + 2, close - mid - 2));
    at = close;
    mid = std::string_view::npos;
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    if (!web || !taken.insert(address).second) continue;
    out.emplace_back(first_chars(trim_white_space(words), kMarkdownLinkWordsMost), std::string(address));
  }
  return out;
}

std::optional<std::string> link_map_note(std::map<std::string, std::string>& map, std::string_view asked,
                                         std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>* fresh_links) {
  std::optional<std::string> from;
  if (!map.empty()) {
    auto it = map.find(std::string(asked));
    if (it == map.end()) it = map.find(std::string(url));
    if (it != map.end() && it->second != url) from = it->second;
  }
  if (fresh_links)
    for (const auto& [label, address] : *fresh_links) map.try_emplace(address, std::string(url));
  return from;
}

}  // namespace tovrin::agent::fetch
