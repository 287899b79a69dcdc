// The personalized PageRank of a map's files and the scores of its definitions.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/text.hpp"
#include "cli/agent/map/chars.hpp"
#include "cli/agent/map/rank.hpp"

namespace tovrin::agent {

namespace {

int rank_family(const std::string& path, std::size_t index) {
  const std::optional<MapLanguage> l = map_language_of(path);
  if (!l) return 100 + static_cast<int>(index);
  switch (*l) {
    case MapLanguage::typescript:
    case MapLanguage::tsx:
    case MapLanguage::javascript: return 2;
    default: return static_cast<int>(*l);
  }
}

bool rank_shaped_name(std::string_view name) {
  bool letter = false, underscore = false, upper = false, lower = false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size(); ++chars) {
    const char32_t c = decode_utf8_at(name, at);
    if (c == '_') underscore = true;
    if ((c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) || (c >= 0xAA && map_char_alphabetic(c)))
      letter = true;
    upper = upper || map_char_upper(c);
    lower = lower || map_char_lower(c);
  }
  return chars >= 8 && ((letter && underscore) || (upper && lower));
}

struct RankEdge {
  std::string_view name;
  std::uint32_t src, dst;
  double weight;
};

struct RankPairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::string_view>& p) const {
    return std::hash<std::string_view>()(p.second) * 31 + p.first;
  }
};

}  // namespace

MapRanking repo_map_rank(const RepoMap& map, const JobWords& words) {
  MapRanking out;
  const std::size_t n = map.files.size();
  if (n == 0) return out;
  std::vector<std::string> paths;
  std::vector<const Tags*> tags;
  std::vector<int> family;
  paths.reserve(n);
  for (const auto& [path, t] : map.files) {
    family.push_back(rank_family(path, paths.size()));
    paths.push_back(path);
    tags.push_back(&t);
  }
  std::vector<bool> chat(n, false);
  for (std::size_t i = 0; i < n; ++i)
    chat[i] = words.attached_files.contains(paths[i]) || words.context_files.contains(paths[i]);

  // Definers.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> definers;
  for (std::uint32_t f = 0; f < n; ++f)
    for (const OutlineDef& d : tags[f]->outline.defs) {
      auto& list = definers[d.name];
      if (list.empty() || list.back() != f) list.push_back(f);
    }

  // Edges.
  std::vector<RankEdge> edges;
  for (std::uint32_t src = 0; src < n; ++src)
    for (const auto& [name, count] : tags[src]->outline.uses) {
      auto it = definers.find(name);
      if (it == definers.end()) continue;
      std::size_t d = 0;
      for (std::uint32_t def : it->second) d += family[def] == family[src] ? 1 : 0;
      if (d < 1 || d > 25) continue;
      double m = 1;
      if (words.words.contains(name)) m = 10;
      if (rank_shaped_name(name)) m *= 10;
      if (name.starts_with('_')) m *= 0.1;
      if (d >= 6) m *= 0.1;
      double w = m * std::sqrt(static_cast<double>(count)) / static_cast<double>(d);
      if (chat[src]) w *= 50;
      for (std::uint32_t dst : it->second)
        if (dst != src && family[dst] == family[src]) edges.push_back(RankEdge{it->first, src, dst, w});
    }

  // Query words and file weights.
  std::vector<std::string> keys;
  for (const std::string& k : words.word_keys) {
    if (keys.size() == 64) break;
    keys.push_back(k);
  }
  std::vector<double> file_weights(n, 0);
  std::vector<std::pair<std::string, double>> query_words;
  double greatest = 0;
  if (!keys.empty()) {
    std::unordered_map<std::string_view, std::uint64_t> name_masks;
    auto mask_of = [&](std::string_view name) {
      auto [it, fresh] = name_masks.try_emplace(name, 0);
      if (fresh) it->second = name_part_match_mask(name, keys);
      return it->second;
    };
    std::vector<std::uint64_t> masks(n, 0);
    for (std::size_t f = 0; f < n; ++f) {
      for (const OutlineDef& d : tags[f]->outline.defs) masks[f] |= mask_of(d.name);
      for (const auto& use : tags[f]->outline.uses) masks[f] |= mask_of(use.first);
    }
    std::vector<double> key_weights(keys.size(), 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::size_t fi = 0;
      for (std::size_t f = 0; f < n; ++f) fi += (masks[f] >> i) & 1;
      key_weights[i] = fi == 0 ? 0 : std::log(static_cast<double>(n) / static_cast<double>(fi) + 1);
    }
    for (std::size_t f = 0; f < n; ++f)
      for (std::size_t i = 0; i < keys.size(); ++i)
        if ((masks[f] >> i) & 1) file_weights[f] += key_weights[i];
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (key_weights[i] > 0) query_words.emplace_back(keys[i], key_weights[i]);
    for (double w : file_weights) greatest = std::max(greatest, w);
  }

  // Starting weights and focus.
  std::vector<double> start(n, 0);
  double total = 0;
  for (std::size_t f = 0; f < n; ++f) {
    const std::string& path = paths[f];
    double s = 0;
    if (words.attached_files.contains(path)) s += 10;
    if (words.context_files.contains(path)) s += 10;
    if (words.named_files.contains(path)) s += 10;
    bool worded = false;
    for (std::size_t at = 0; at <= path.size() && !worded;) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      const std::string piece = path.substr(at, end - at);
      worded = words.words.contains(piece);
      if (!worded && end == path.size()) worded = words.words.contains(piece.substr(0, std::min(piece.find('.'), piece.size())));
      at = end + 1;
    }
    if (worded) s += 10;
    if (greatest > 0) s += (file_weights[f] / greatest) * (file_weights[f] / greatest);
    start[f] = s;
    total += s;
  }
  out.focused = total > 0;
  std::vector<double> p(n, 1.0 / static_cast<double>(n));
  if (out.focused)
    for (std::size_t f = 0; f < n; ++f) p[f] = start[f] / total;

  // PageRank over the merged edges.
  std::unordered_map<std::uint64_t, double> merged_index;
  for (const RankEdge& e : edges) merged_index[(std::uint64_t{e.src} << 32) | e.dst] += e.weight;
  struct Merged {
    std::uint32_t src, dst;
    double weight;
  };
  std::vector<Merged> merged;
  merged.reserve(merged_index.size());
  for (const auto& [key, w] : merged_index)
    merged.push_back(Merged{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key & 0xFFFFFFFFu), w});
  std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
    return a.src != b.src ? a.src < b.src : a.dst < b.dst;
  });
  std::vector<double> out_weight(n, 0);
  for (const Merged& e : merged) out_weight[e.src] += e.weight;
  std::vector<double> r(n, 1.0 / static_cast<double>(n)), next(n, 0);
  for (int iteration = 0; iteration < 100; ++iteration) {
    double dangling = 0;
    for (std::size_t f = 0; f < n; ++f)
      if (out_weight[f] == 0) dangling += r[f];
    for (std::size_t f = 0; f < n; ++f) next[f] = p[f] * (0.85 * dangling + 0.15);
    for (const Merged& e : merged) next[e.dst] += 0.85 * r[e.src] * e.weight / out_weight[e.src];
    double change = 0;
    for (std::size_t f = 0; f < n; ++f) change += std::abs(next[f] - r[f]);
    std::swap(r, next);
    if (change < static_cast<double>(n) * 0.000001) break;
  }

  // Definition ranks.
  std::unordered_map<std::pair<std::uint32_t, std::string_view>, double, RankPairHash> def_ranks;
  for (const RankEdge& e : edges) def_ranks[{e.dst, e.name}] += r[e.src] * e.weight / out_weight[e.src];
  for (std::uint32_t f = 0; f < n; ++f) {
    std::vector<std::string_view> names;
    for (const OutlineDef& d : tags[f]->outline.defs)
      if (std::find(names.begin(), names.end(), d.name) == names.end()) names.push_back(d.name);
    if (names.empty()) continue;
    const auto& uses = tags[f]->outline.uses;
    std::vector<double> own(names.size(), 1);
    double sum = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = std::lower_bound(uses.begin(), uses.end(), names[i],
                                 [](const auto& use, std::string_view name) { return use.first < name; });
      if (it != uses.end() && it->first == names[i]) own[i] = std::sqrt(static_cast<double>(it->second) + 1);
      sum += own[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      def_ranks[{f, names[i]}] += r[f] * (own[i] / sum) * (names[i].starts_with('_') ? 0.1 : 1);
  }
  out.ranked_definitions.reserve(def_ranks.size());
  for (const auto& [key, base] : def_ranks)
    out.ranked_definitions.push_back(
        definition_score(ScoreCandidate{key.first, std::string(key.second), base}, query_words, file_weights, greatest, paths));
  std::sort(out.ranked_definitions.begin(), out.ranked_definitions.end(),
            [](const ScoredDefinition& a, const ScoredDefinition& b) {
              if (a.score != b.score) return a.score > b.score;
              if (a.path != b.path) return a.path < b.path;
              return a.name < b.name;
            });
  for (std::size_t f = 0; f < n; ++f) out.ranked_files.emplace_back(paths[f], r[f]);
  std::stable_sort(out.ranked_files.begin(), out.ranked_files.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace tovrin::agent
