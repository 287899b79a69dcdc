// The search tool's definitions, from the project's map.
#include <algorithm>

#include "cli/agent/map/rank.hpp"
#include "cli/agent/search/search.hpp"

namespace tovrin::search {

namespace {

constexpr std::size_t kDefinitionsRankedAbove = 50;

struct DefinitionHit {
  std::string path;
  std::string name;
  std::string line_text;
  double score = 0;
  std::uint32_t line = 0;
  bool inexact = true;
};

std::optional<std::string> definitions_narrow(const fs::path& project, const fs::path& root) {
  if (root == project) return std::string();
  fs::path rel = root.lexically_relative(project);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

}  // namespace

Definitions search_definitions(const fs::path& project, const DefinitionsFilter& filter) {
  Definitions out;
  std::vector<DefinitionHit> hits;
  const std::optional<std::string> narrow = definitions_narrow(project, filter.root);
  agent::repo_map_use(project, filter.cache_folder, [&](agent::RepoMap& map) {
    out.no_definitions = true;
    for (const auto& [path, tags] : map.files) {
      if (!tags.outline.defs.empty()) out.no_definitions = false;
      if (!narrow) continue;
      if (!narrow->empty() && path != *narrow && !(path.starts_with(*narrow) && path.size() > narrow->size() &&
                                                   path[narrow->size()] == '/'))
        continue;
      if (filter.in && !filter.in->matches(path)) continue;
      if (filter.kept_from_agent && filter.kept_from_agent(map.folder / path)) continue;
      for (const agent::OutlineDef& d : tags.outline.defs) {
        if (!filter.matcher || !filter.matcher->matches(d.name)) continue;
        DefinitionHit hit{path, d.name, fmt::format("{}:{}: {}", path, d.line, d.text), 0, d.line, d.name != filter.text};
        if (d.parent) {
          auto scope = std::find_if(tags.outline.scopes.begin(), tags.outline.scopes.end(),
                                    [&](const agent::OutlineScope& s) { return s.line == *d.parent; });
          if (scope != tags.outline.scopes.end()) {
            std::string_view header = scope->text;
            while (header.ends_with(':')) header.remove_suffix(1);
            hit.line_text += fmt::format("  (in {})", header);
          }
        }
        hits.push_back(std::move(hit));
      }
    }
    if (hits.size() > kDefinitionsRankedAbove) {
      agent::JobWords words;
      words.context_files = std::set<std::string>(filter.context.begin(), filter.context.end());
      const agent::MapRanking ranking = agent::repo_map_rank(map, words);
      std::map<std::pair<std::string_view, std::string_view>, double> scores;
      for (const agent::ScoredDefinition& d : ranking.ranked_definitions)
        scores.emplace(std::pair<std::string_view, std::string_view>(d.path, d.name), d.score);
      for (DefinitionHit& hit : hits)
        if (auto it = scores.find({hit.path, hit.name}); it != scores.end()) hit.score = it->second;
    }
  });
  std::sort(hits.begin(), hits.end(), [](const DefinitionHit& a, const DefinitionHit& b) {
    if (a.inexact != b.inexact) return !a.inexact;
    if (a.score != b.score) return a.score > b.score;
    if (a.line_text != b.line_text) return a.line_text < b.line_text;
    return a.line < b.line;
  });
  for (DefinitionHit& hit : hits) out.entries.emplace_back(std::move(hit.path), std::move(hit.line_text));
  return out;
}

}  // namespace tovrin::search
