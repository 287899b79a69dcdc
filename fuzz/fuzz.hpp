// What each fuzz target offers its drivers: seed inputs, and a check that
// stops the run on a broken invariant.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::fuzz {

/// Well-formed inputs to start from: the replay driver runs them, and the fuzz
/// build's `<name>_seeds` program writes them into the corpus folder.
std::vector<std::string> seeds();

/// Stops the run (a finding) when `ok` is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

/// The contents of the source tree's files below `folder` whose names end
/// with `suffix` (a test's fixtures), in name order; none when absent.
inline std::vector<std::string> fixture_files(std::string_view folder, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(TOVRIN_SOURCE_DIR) / folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

}  // namespace tovrin::fuzz
