// Look-alike package names: the index of a list of well-known names and the
// check of one name against it (letter edits, npm scopes, PyPI prefixes).
#include "cli/agent/runner/lookalike.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.hpp"
#include "cli/agent/runner/decisions.hpp"

namespace tovrin::agent::runner {
namespace {

constexpr int kTooFar = 3;  // any distance above 2

struct ScopedName {
  std::string_view scope;  // with its "@"; empty for an unscoped name
  std::string_view rest;
};

ScopedName split_scope(std::string_view name) {
  if (!name.starts_with('@')) return {{}, name};
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {{}, name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

std::optional<std::uint8_t> band_line(std::string_view line) {
  std::string_view number = trim_white_space(line.substr(5));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

/// The optimal string alignment distance (insert, delete, substitute, swap two
/// neighbours), or kTooFar as soon as a whole row of the table exceeds 2.
int distance_within_2(std::string_view a, std::string_view b) {
  const std::size_t m = b.size();
  std::vector<int> before(m + 1), previous(m + 1), current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    int row_least = current[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      current[j] = d;
      row_least = std::min(row_least, d);
    }
    if (row_least > 2) return kTooFar;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[m], kTooFar);
}

bool scopes_share_a_word(std::string_view a, std::string_view b) {
  auto words = [](std::string_view scope) {
    while (scope.starts_with('@')) scope.remove_prefix(1);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= scope.size()) {
      std::size_t end = scope.find_first_of("-_.", start);
      if (end == std::string_view::npos) end = scope.size();
      if (end > start) out.push_back(scope.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  const auto left = words(a), right = words(b);
  return std::ranges::any_of(left, [&](std::string_view w) { return std::ranges::find(right, w) != right.end(); });
}

struct Finding {
  int cost = 0;
  const PopularIndex::Candidate* popular = nullptr;
  LookalikeHow how = LookalikeHow::letters;
  std::string_view prefix;
};

/// Lowest cost, then highest band, then the popular name first in byte order.
bool better(const Finding& a, const Finding& b) {
  if (a.cost != b.cost) return a.cost < b.cost;
  if (a.popular->band != b.popular->band) return a.popular->band > b.popular->band;
  return a.popular->written < b.popular->written;
}

class Search {
 public:
  Search(const PopularIndex& index, std::string_view key) : index_(index), key_(key) {}

  void letters() {
    if (key_.size() < 4) return;
    const std::size_t low = key_.size() > 2 ? key_.size() - 2 : 0;
    for (std::size_t length = low; length <= key_.size() + 2 && length < index_.by_length.size(); ++length)
      for (const PopularIndex::Candidate* c : index_.by_length[length]) letters_against(*c);
  }

  void scopes() {
    const ScopedName name = split_scope(key_);
    if (name.rest.size() < 6 || name.scope == "@types" || index_.exact.contains(std::string(name.rest))) return;
    auto listed = index_.scopes.find(std::string(name.rest));
    if (listed == index_.scopes.end() || listed->second.size() != 1 || listed->second.front() == "@types") return;
    const std::string& scope = listed->second.front();
    if (!name.scope.empty() && (name.scope == scope || !scopes_share_a_word(name.scope, scope))) return;
    const PopularIndex::Candidate* c = candidate(scope + "/" + std::string(name.rest));
    if (c) keep({1, c, name.scope.empty() ? LookalikeHow::scope_dropped : LookalikeHow::scope_changed, {}});
  }

  void prefixes() {
    for (std::string_view prefix : {std::string_view("python-"), std::string_view("py-"), std::string_view("py")}) {
      if (key_.starts_with(prefix)) {
        const std::string_view rest = key_.substr(prefix.size());
        if (rest.size() > 2 && !rest.starts_with('-'))
          if (const PopularIndex::Candidate* c = candidate(std::string(rest)))
            keep({1, c, LookalikeHow::prefix_added, prefix});
      }
      if (key_.size() > 2)
        if (const PopularIndex::Candidate* c = candidate(std::string(prefix) + std::string(key_)))
          keep({1, c, LookalikeHow::prefix_dropped, prefix});
    }
  }

  const std::optional<Finding>& best() const { return best_; }

 private:
  void letters_against(const PopularIndex::Candidate& c) {
    const int d = distance_within_2(key_, c.key);
    if (d > 2) return;
    const ScopedName mine = split_scope(key_), theirs = split_scope(c.key);
    const bool same_scope = index_.ecosystem == PackageEcosystem::npm && !mine.scope.empty() && mine.scope == theirs.scope;
    const std::size_t shortest = same_scope ? std::min(mine.rest.size(), theirs.rest.size()) : std::min(key_.size(), c.key.size());
    const int above_floor = c.band - index_.floor;
    const bool one = d == 1 && shortest >= 4 && above_floor >= (shortest <= 5 ? 3 : 2);
    const bool two = d == 2 && shortest >= 8 && above_floor >= 4;
    if (one || two) keep({d, &c, LookalikeHow::letters, {}});
  }

  const PopularIndex::Candidate* candidate(const std::string& key) const {
    auto it = index_.candidates.find(key);
    return it == index_.candidates.end() ? nullptr : &it->second;
  }

  void keep(const Finding& f) {
    if (!best_ || better(f, *best_)) best_ = f;
  }

  const PopularIndex& index_;
  std::string_view key_;
  std::optional<Finding> best_;
};

}  // namespace

PopularIndex popular_index_build(PackageEcosystem ecosystem, std::string_view list) {
  PopularIndex index;
  index.ecosystem = ecosystem;
  struct Listed {
    std::string written, key;
    std::uint8_t band;
  };
  std::vector<Listed> listed;
  std::optional<std::uint8_t> band;
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("band ")) {
      band = band_line(line);
      continue;
    }
    if (band) listed.push_back({std::string(line), normalize_package_name(ecosystem, line), *band});
  }
  if (listed.empty()) return index;
  index.floor = std::ranges::min(listed, {}, &Listed::band).band;
  for (const Listed& l : listed) {
    auto [it, added] = index.exact.emplace(l.key, l.band);
    if (!added) it->second = std::max(it->second, l.band);
    const ScopedName name = split_scope(l.key);
    if (ecosystem == PackageEcosystem::npm && !name.scope.empty()) {
      std::vector<std::string>& scopes = index.scopes[std::string(name.rest)];
      if (std::ranges::find(scopes, name.scope) == scopes.end()) scopes.emplace_back(name.scope);
    }
    if (l.band < index.floor + 2) continue;
    auto [c, fresh] = index.candidates.try_emplace(l.key, PopularIndex::Candidate{l.key, l.written, l.band});
    if (!fresh && l.band > c->second.band) c->second = PopularIndex::Candidate{l.key, l.written, l.band};
  }
  for (const auto& [key, c] : index.candidates) {
    if (index.by_length.size() <= key.size()) index.by_length.resize(key.size() + 1);
    index.by_length[key.size()].push_back(&c);
  }
  return index;
}

const PopularIndex& popular_index(PackageEcosystem ecosystem) {
  switch (ecosystem) {
    case PackageEcosystem::npm: {
      static const PopularIndex npm = popular_index_build(ecosystem, kPopular_npm);
      return npm;
    }
    case PackageEcosystem::pypi: {
      static const PopularIndex pypi = popular_index_build(ecosystem, kPopular_pypi);
      return pypi;
    }
    case PackageEcosystem::crates: break;
  }
  static const PopularIndex crates = popular_index_build(PackageEcosystem::crates, kPopular_crates);
  return crates;
}

bool plausible_package_name(PackageEcosystem ecosystem, std::string_view name) {
  switch (ecosystem) {
    case PackageEcosystem::npm: {
      if (!name.starts_with('@')) return package_name_valid(name);
      const std::size_t slash = name.find('/');
      return slash != std::string_view::npos && package_name_valid(name.substr(1, slash - 1)) &&
             package_name_valid(name.substr(slash + 1));
    }
    case PackageEcosystem::pypi: return package_name_valid(name);
    case PackageEcosystem::crates: break;
  }
  return package_name_valid(name) && name.find('.') == std::string_view::npos;
}

std::optional<PackageLookalike> lookalike_check(const PopularIndex& index, std::string_view given) {
  const std::string_view name = trim_white_space(given);
  if (!plausible_package_name(index.ecosystem, name)) return std::nullopt;
  const std::string key = normalize_package_name(index.ecosystem, name);
  if (index.exact.contains(key)) return std::nullopt;
  Search search(index, key);
  search.letters();
  if (index.ecosystem == PackageEcosystem::npm) search.scopes();
  if (index.ecosystem == PackageEcosystem::pypi) search.prefixes();
  if (!search.best()) return std::nullopt;
  const Finding& f = *search.best();
  PackageLookalike out{index.ecosystem, std::string(name), f.popular->written, f.how, 0, std::string(f.prefix)};
  if (f.how == LookalikeHow::letters) out.letters = static_cast<std::uint8_t>(f.cost);
  return out;
}

std::optional<PackageLookalike> lookalike_check(PackageEcosystem ecosystem, std::string_view name) {
  return lookalike_check(popular_index(ecosystem), name);
}

LookalikeWarning lookalike_warning_of(const PackageLookalike& l) {
  return LookalikeWarning{l.name, l.popular, static_cast<std::uint8_t>(l.how), l.letters, l.prefix};
}

std::string lookalike_words(const PackageLookalike& lookalike) {
  return lookalike_warning_text(lookalike_warning_of(lookalike));
}

std::string_view lookalike_registry_word(PackageEcosystem ecosystem) {
  switch (ecosystem) {
    case PackageEcosystem::npm: return "npm";
    case PackageEcosystem::pypi: return "pypi";
    case PackageEcosystem::crates: break;
  }
  return "crates";
}

std::string_view lookalike_how_word(LookalikeHow how) {
  static constexpr std::array<std::string_view, 5> kWords{"letters", "scope_dropped", "scope_changed", "prefix_added",
                                                          "prefix_dropped"};
  return kWords[static_cast<std::size_t>(how)];
}

rings::Lookalike lookalike_record(const PackageLookalike& l) {
  return rings::Lookalike{std::string(lookalike_registry_word(l.ecosystem)), l.name, l.popular,
                          std::string(lookalike_how_word(l.how))};
}

std::optional<PackageLookalike> lookalike_from_record(const rings::Lookalike& record) {
  PackageLookalike out;
  out.name = record.name;
  out.popular = record.popular;
  bool registry = false, how = false;
  for (PackageEcosystem e : {PackageEcosystem::npm, PackageEcosystem::pypi, PackageEcosystem::crates})
    if (lookalike_registry_word(e) == record.registry) out.ecosystem = e, registry = true;
  for (std::uint8_t n = 0; n <= 4; ++n)
    if (lookalike_how_word(LookalikeHow(n)) == record.how) out.how = LookalikeHow(n), how = true;
  if (!registry || !how) return std::nullopt;
  return out;
}

std::vector<PackageLookalike> undeclared_command_packages(std::string_view command,
                                                          const std::vector<RunFileDependencies>& run_files) {
  std::vector<const PackageLookalike*> declared;
  for (const RunFileDependencies& file : run_files)
    for (const RunFileDependencies::Entry& entry : file.dependencies)
      if (entry.lookalike) declared.push_back(&*entry.lookalike);
  std::vector<PackageLookalike> out;
  for (const CommandPackage& package : command_packages(command)) {
    std::optional<PackageLookalike> found = lookalike_check(package.ecosystem, package.name);
    if (!found) continue;
    const std::string key = normalize_package_name(package.ecosystem, found->name);
    const bool carried = std::ranges::any_of(declared, [&](const PackageLookalike* d) {
      return d->ecosystem == package.ecosystem && normalize_package_name(package.ecosystem, d->name) == key;
    });
    if (!carried) out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace tovrin::agent::runner
