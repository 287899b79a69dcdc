// The words of a job text, and the ranking of a map for a job: a personalized
// PageRank over the project's files (edges from a file that uses a name to
// the files that define it), shared out to the definitions and scored by the
// job's words.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/map/repo_map.hpp"

namespace tovrin::agent {

/// What a job text names; each set in byte order, without repeats.
struct JobWords {
  std::set<std::string> named_files;     // project paths named without "@"
  std::set<std::string> attached_files;  // project paths named with "@"
  std::set<std::string> context_files;   // filled by the caller
  std::set<std::string> words;           // every word as written, not starting with a digit
  std::set<std::string> word_keys;       // lower-case words of 3 or more and word parts, no stop words
};

/// The job's words over the map's table of project paths (in path order).
JobWords job_words(std::string_view text, const std::vector<std::string>& files);
/// The lower-case parts of an identifier: getUserName gives get, user, name.
std::vector<std::string> word_parts(std::string_view name);
/// Bit i set when a part of `name` matches query text i (i modulo 64).
std::uint64_t name_part_match_mask(std::string_view name, const std::vector<std::string>& query);
/// Whether a project path is a test file.
bool is_test_path(std::string_view path);
/// Whether a word part and a query word match: equal, or the shorter (over 3
/// bytes) begins the longer, which is at most 3 bytes longer.
bool word_part_matches(std::string_view part, std::string_view query);

/// One candidate of the scoring: its file's index in the paths, its name and base weight.
struct ScoreCandidate {
  std::size_t file = 0;
  std::string name;
  double base = 0;
};
struct ScoredDefinition {
  std::string path;
  std::string name;
  double score = 0;
};
/// The candidate's score: base × match factor × file factor × test factor.
ScoredDefinition definition_score(const ScoreCandidate& candidate,
                                  const std::vector<std::pair<std::string, double>>& query_words,
                                  const std::vector<double>& file_weights, double greatest,
                                  const std::vector<std::string>& paths);

struct MapRanking {
  std::vector<std::pair<std::string, double>> ranked_files;  // highest first, ties by path
  std::vector<ScoredDefinition> ranked_definitions;          // highest first, ties by path, then name
  bool focused = false;
};

/// Ranks the map for the job. Never fails; changes neither input.
MapRanking repo_map_rank(const RepoMap& map, const JobWords& words);

}  // namespace tovrin::agent
