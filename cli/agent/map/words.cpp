// The words of a job text, identifiers cut into parts, test paths and the
// score of one definition.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/map/chars.hpp"
#include "cli/agent/map/rank.hpp"

namespace tovrin::agent {

namespace {

constexpr std::string_view kJobStopWords =
    "a an and are as at be been but by can could did do does doesn't don't each for from get gets got had has have "
    "how i if in into is isn't it it's its just like make makes me more my need needs no not now of on one or our out "
    "please should so some than that the their them then there these they this those to too up us use using was we "
    "were what when where which while who why will with would you your yet also any all still after before about "
    "again only very even much many way ways";

const std::unordered_set<std::string_view>& job_stop_words() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> out;
    for (std::string_view w : split_white_space(kJobStopWords)) out.insert(w);
    return out;
  }();
  return words;
}

bool job_word_char(char32_t c) { return c == '_' || map_char_alphanumeric(c); }

std::size_t job_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) decode_utf8_at(text, at);
  return n;
}

constexpr std::string_view kJobTrimmed = "`'\"()[]{}<>,;:!?";

}  // namespace

std::vector<std::string> word_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  std::optional<char32_t> prev;
  auto close = [&] {
    if (!current.empty()) parts.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = decode_utf8_at(name, at);
    if (!map_char_alphanumeric(c)) {
      close();
      prev = c;
      continue;
    }
    if (prev && map_char_upper(c) && map_char_lower(*prev)) {
      close();
    } else if (prev && map_char_alphanumeric(*prev)) {
      const bool digit = c >= '0' && c <= '9', prev_digit = *prev >= '0' && *prev <= '9';
      if (digit != prev_digit) close();
    }
    unicode_lower_append(current, c);
    prev = c;
  }
  close();
  std::erase_if(parts, [](const std::string& p) {
    return job_char_count(p) < 3 || p.find_first_not_of("0123456789") == std::string::npos;
  });
  return parts;
}

bool word_part_matches(std::string_view part, std::string_view query) {
  if (part == query) return true;
  const std::string_view shorter = part.size() < query.size() ? part : query;
  const std::string_view longer = part.size() < query.size() ? query : part;
  return shorter.size() > 3 && longer.size() <= shorter.size() + 3 && longer.starts_with(shorter);
}

std::uint64_t name_part_match_mask(std::string_view name, const std::vector<std::string>& query) {
  std::uint64_t mask = 0;
  if (name.empty()) return 0;
  for (const std::string& part : word_parts(name))
    for (std::size_t i = 0; i < query.size(); ++i)
      if (word_part_matches(part, query[i])) mask |= std::uint64_t{1} << (i % 64);
  return mask;
}

bool is_test_path(std::string_view path) {
  std::string_view file = path;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "__tests__" || part == "tests" || part == "test" || part == "spec") return true;
    file = part;
    at = end + 1;
  }
  const std::string_view stem = file.substr(0, std::min(file.find('.'), file.size()));
  if (stem.size() >= 5 && (stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with("_spec"))) return true;
  return file.find(".test.") != std::string_view::npos || file.find(".spec.") != std::string_view::npos;
}

JobWords job_words(std::string_view text, const std::vector<std::string>& files) {
  JobWords out;
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_name;
  std::unordered_set<std::string_view> paths;
  for (const std::string& path : files) {
    paths.insert(path);
    const std::size_t slash = path.rfind('/');
    by_name[slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)].push_back(path);
  }
  for (std::string_view piece : split_white_space(text)) {
    const bool attached = piece.starts_with('@');
    while (piece.starts_with('@')) piece.remove_prefix(1);
    while (!piece.empty() && kJobTrimmed.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && kJobTrimmed.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    while (piece.ends_with('.')) piece.remove_suffix(1);
    if (const std::size_t hash = piece.find('#'); hash != std::string_view::npos) piece = piece.substr(0, hash);
    while (piece.starts_with("./")) piece.remove_prefix(2);
    if (piece.empty()) continue;
    std::set<std::string>& into = attached ? out.attached_files : out.named_files;
    if (paths.contains(piece)) {
      into.insert(std::string(piece));
    } else if (auto it = by_name.find(piece); it != by_name.end()) {
      for (std::string_view p : it->second) into.insert(std::string(p));
    }
  }
  const auto& stop = job_stop_words();
  std::size_t start = 0;
  auto word_end = [&](std::size_t end) {
    const std::string_view word = text.substr(start, end - start);
    if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return;
    const std::string lower = unicode_lower(word);
    if (!stop.contains(lower)) {
      for (std::string& part : word_parts(word)) out.word_keys.insert(std::move(part));
      if (job_char_count(lower) >= 3) out.word_keys.insert(lower);
    }
    out.words.insert(std::string(word));
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    const char32_t c = decode_utf8_at(text, at);
    if (!job_word_char(c)) {
      word_end(here);
      start = at;
    }
  }
  word_end(text.size());
  std::erase_if(out.word_keys, [&](const std::string& k) { return stop.contains(k); });
  return out;
}

ScoredDefinition definition_score(const ScoreCandidate& candidate,
                                  const std::vector<std::pair<std::string, double>>& query_words,
                                  const std::vector<double>& file_weights, double greatest,
                                  const std::vector<std::string>& paths) {
  double m = 1;
  if (!query_words.empty())
    for (const std::string& part : word_parts(candidate.name)) {
      double best = 0;
      bool any = false;
      for (const auto& [word, weight] : query_words)
        if (word_part_matches(part, word) && (!any || weight > best)) {
          best = weight;
          any = true;
        }
      m += best;
    }
  double f = 1;
  if (greatest > 0) {
    const double ratio = file_weights[candidate.file] / greatest;
    f = 1 + 30 * ratio * ratio;
  }
  const std::string& path = paths[candidate.file];
  const double t = is_test_path(path) ? 0.3 : 1;
  return ScoredDefinition{path, candidate.name, candidate.base * m * f * t};
}

}  // namespace tovrin::agent
