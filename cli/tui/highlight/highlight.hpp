// Code highlighted with full tree-sitter grammars: a configuration per language
// (its grammar with its highlights, injections and locals queries), and a
// highlighter that runs them over a text and reports highlight events, asking
// for the configuration of any language the grammar embeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace tovrin::tui::highlight {

/// The fifteen highlight names every configuration reports, by position.
inline constexpr std::array<std::string_view, 15> HIGHLIGHT_NAMES = {
    "attribute", "comment",  "constant", "constructor", "escape",      "function", "keyword",         "number",
    "operator",  "property", "punctuation", "string",   "tag",         "type",     "variable.builtin"};

/// The position in `HIGHLIGHT_NAMES` a query's capture name counts as: among
/// the names all of whose dot-separated parts are parts of the capture's, the
/// one with the most parts, the earlier on a tie; none when no name qualifies.
std::optional<std::uint32_t> highlight_name_for_capture(std::string_view capture);

/// One language's grammar and its three compiled queries, with what the
/// highlighter needs of them read once (capture roles, predicates, settings).
class HighlightConfig;
struct HighlightConfigDelete {
  void operator()(HighlightConfig* config) const;
};
using HighlightConfigPtr = std::unique_ptr<HighlightConfig, HighlightConfigDelete>;

/// The languages carried, in the order the configurations are kept.
enum class CodeLanguage : std::uint8_t { html, css, javascript, typescript, tsx, python, rust, go, java, ruby };
inline constexpr std::size_t kCodeLanguageCount = 10;
/// "html", "css", "javascript", "typescript", "tsx", "python", "rust", "go", "java", "ruby".
std::string_view code_language_name(CodeLanguage language);

/// The ten configurations; an entry whose queries did not build is null.
struct HighlightConfigs {
  std::array<const HighlightConfig*, kCodeLanguageCount> entries{};
  const HighlightConfig* get(CodeLanguage language) const { return entries[static_cast<std::size_t>(language)]; }
};

/// Built on the first call (once per process, concurrent first callers wait for
/// the one build); every later call returns the same configurations.
const HighlightConfigs& highlight_configs();

/// A configuration from a grammar and its query texts (empty for "none"); none
/// when a query does not build.
HighlightConfigPtr highlight_config_new(const TSLanguage* language, std::string_view name,
                                                      std::string_view highlights, std::string_view injections,
                                                      std::string_view locals);

/// The configuration an embedded language's name asks for: "js" and
/// "javascript", "ts" and "typescript", "css", "html" (compared exactly), each
/// only when built; any other name gives none.
const HighlightConfig* injection_config(std::string_view name);

/// What the highlighter reports, in order: a highlight starts (its position in
/// `HIGHLIGHT_NAMES`), a stretch of source bytes, the innermost open highlight ends.
struct HighlightEvent {
  enum class Kind : std::uint8_t { start, source, end };
  Kind kind = Kind::source;
  std::uint32_t highlight = 0;  // start: the highlight name's position
  std::size_t from = 0;         // source: the bytes [from, to) of the code
  std::size_t to = 0;
  bool operator==(const HighlightEvent&) const = default;
};

/// Gives the configuration for an embedded language's name, or null.
using InjectionLookup = std::function<const HighlightConfig*(std::string_view)>;

/// The code highlighted with the configuration: the events cover every byte of
/// the code once, in order, and every start has its end. Embedded languages are
/// highlighted with what `injections` gives for their names (none leaves them to
/// the host's highlighting). None when the grammar cannot parse the text.
std::optional<std::vector<HighlightEvent>> highlight_events(const HighlightConfig& config, std::string_view code,
                                                            const InjectionLookup& injections);

/// The configuration's name, as given when it was made.
std::string_view highlight_config_name(const HighlightConfig& config);

}  // namespace tovrin::tui::highlight
