// The away summary and the advice under a stop.
#include "cli/tui/transcript/away_words.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui {

SpanLine away_summary_spans(const AwaySummary& away) {
  std::vector<std::string> parts;
  if (away.steps) parts.push_back(count_words(away.steps, "step", "steps"));
  if (away.files) parts.push_back(files_changed_words(away.files));
  if (away.tests) parts.push_back(*away.tests ? "the tests pass" : "the tests fail");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
  SpanLine spans{{"while you were away: ", ColourKind::Text}};
  if (away.spent != 0) {
    if (!parts.empty()) spans.push_back({joined + ", ", ColourKind::Text});
    spans.push_back({credits_three_places(away.spent) + " credits", ColourKind::Amber});
  } else if (!parts.empty()) {
    spans.push_back({joined, ColourKind::Text});
  } else {
    spans.push_back({"no steps", ColourKind::Text});
  }
  if (away.waiting) spans.push_back({"; it's waiting for you", ColourKind::Text});
  return spans;
}

bool text_says_answered(std::string_view text, std::string_view name) {
  return text.find(fmt::format(" answered {}", name)) != std::string_view::npos;
}

std::optional<std::string> stop_advice(std::string_view stop_text) {
  for (std::string_view named : {"/connect", "--key-env", "/compact", "/model"})
    if (stop_text.find(named) != std::string_view::npos) return std::nullopt;
  const std::string text = ascii_lower(stop_text);
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (text_says_answered(text, "401") || text_says_answered(text, "403"))
    return "the key wasn't accepted: /connect PROVIDER keeps a new one for a provider; for your server, --key-env "
           "NAME names the variable that holds its key";
  if (has("context length") || has("context_length") || has("context window") || has("prompt is too long"))
    return "the conversation is longer than this model holds: /compact summarises the older steps, or /model moves "
           "the task to one that holds more";
  if (text_says_answered(text, "404") && has("model")) return "/model lists the models it has";
  if (text_says_answered(text, "529") || text_says_answered(text, "503") || has("overloaded"))
    return "it's busy: send your message again in a moment, or /model moves the task";
  return std::nullopt;
}

}  // namespace tovrin::tui
