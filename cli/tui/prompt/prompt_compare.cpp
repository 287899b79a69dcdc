// The next step's parts compared with what the last step read.
#include "cli/tui/prompt/prompt_view.hpp"

namespace tovrin::tui {

std::vector<std::size_t> unclaimed_indices(const std::vector<bool>& claimed) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < claimed.size(); ++j)
    if (!claimed[j]) out.push_back(j);
  return out;
}

PromptChanges prompt_parts_compare(const std::vector<PromptViewPart>& next, const std::vector<GonePart>& last) {
  PromptChanges out;
  out.states.assign(next.size(), 0);
  std::vector<bool> claimed(last.size(), false);
  const auto claim = [&](auto&& fits) -> std::optional<std::size_t> {
    for (std::size_t j = 0; j < last.size(); ++j)
      if (!claimed[j] && fits(last[j])) {
        claimed[j] = true;
        return j;
      }
    return std::nullopt;
  };
  std::vector<bool> matched(next.size(), false);
  for (std::size_t i = 0; i < next.size(); ++i) {
    const PromptViewPart& n = next[i];
    // The same part with the same text: a pinned file whose content changed keeps its
    // name but not its text key, and is no exact match.
    if (claim([&](const GonePart& l) {
          return l.kind == n.kind && l.text == n.text && l.step == n.step && l.content_key == n.content_key;
        })) {
      out.states[i] = 2;
      matched[i] = true;
    }
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (matched[i]) continue;
    const PromptViewPart& n = next[i];
    if (n.kind == "pinned") {
      (void)claim([&](const GonePart& l) { return l.kind == "pinned" && l.text == n.text; });
    } else if (n.kind == "cleared") {
      out.states[i] = 1;
      const auto j = claim([&](const GonePart& l) {
        return l.step == n.step && (l.text == n.text || (!n.step && (l.kind == "map" || l.kind == "outline")));
      });
      if (j && last[*j].tokens >= n.tokens) out.dropped += last[*j].tokens - n.tokens;
    }
  }
  out.gone = unclaimed_indices(claimed);
  for (std::size_t j : out.gone) out.dropped += last[j].tokens;
  return out;
}

}  // namespace tovrin::tui
