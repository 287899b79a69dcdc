// The search tool: lines matching a text in the project's files, files whose paths
// match it, or definitions whose names match it, over a gitignore-aware walk whose
// files are read and searched in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/search/matcher.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::search {

namespace fs = std::filesystem;

/// One entry of a file's findings.
struct FoundLine {
  enum class Kind { Match, Context, Break };
  Kind kind = Kind::Match;
  std::size_t line = 0;  // from 1; 0 for a break
  std::string text;
};

/// The findings of one file.
struct FileFindings {
  std::string shown;  // relative to the project when inside it
  std::vector<FoundLine> entries;
  std::uint64_t count = 0;  // matching lines (1 in names mode)
};

inline constexpr std::size_t kMaxContext = 5;
inline constexpr std::uint64_t kMaxFileBytes = 2097152;
inline constexpr std::size_t kBinaryProbe = 8192;
inline constexpr std::size_t kKeptMatchesPerFile = 50;
inline constexpr std::size_t kShownFindings = 50;
inline constexpr std::size_t kShownBytes = 6000;

/// Searches `bytes` line by line: the first 50 matching lines with `context` lines
/// around them and breaks between groups that are not adjacent; `count` counts every
/// matching line. Pure; any thread.
void search_bytes(const Matcher& matcher, std::string_view bytes, std::size_t context, FileFindings& out);

/// What the definitions mode asks of the project map.
struct DefinitionsFilter {
  fs::path root;                 // the search's root, resolved: the folder (or file) to narrow to
  std::optional<Glob> in;        // the `in` pattern, over project-relative paths
  const Matcher* matcher = nullptr;
  std::string text;
  /// The person's permission patterns that keep a path from the agent; empty: none.
  std::function<bool(const fs::path& path)> kept_from_agent;
  /// The map's cache folder (`code/index` under the program's home); none: in memory only.
  std::optional<fs::path> cache_folder;
  /// The task's files in view (relative paths), which pull a ranking of many hits towards them.
  std::vector<std::string> context;
};
struct Definitions {
  std::vector<std::pair<std::string, std::string>> entries;  // (shown path, ready line)
  bool no_definitions = false;  // the map holds no definition at all
};
using DefinitionsFinder = std::function<Definitions(const fs::path& project, const DefinitionsFilter& filter)>;

/// What a search reads of its task.
struct SearchTask {
  const tools::ToolContext* tools = nullptr;  // project folder and added folders
  /// The person's permission patterns that keep a path from the agent unasked; empty: none.
  std::function<bool(const fs::path& path)> kept_from_agent;
  /// The definitions' finder; empty: the project map's (`search_definitions`).
  DefinitionsFinder definitions;
  /// The project map's cache folder; none: the map is kept in memory only.
  std::optional<fs::path> map_cache_folder;
  /// The walker's global excludes file; nothing: the person's git settings decide.
  std::optional<fs::path> global_excludes;
  /// Worker threads reading files; 0: the hardware's count.
  std::size_t threads = 0;
};

/// Runs one search call with its checked arguments. Never fails as a call; blocks
/// the calling thread for the walk (its workers are joined before it returns).
tools::ToolReply search_tool_run(const SearchTask& task, const nlohmann::json& arguments);

/// Each file's count of matching lines for `text` over the whole project, in the
/// order the tool shows files, counted as `search_tool_run` counts them; the words
/// of the error when `text` can't be searched for. For comparing with other
/// searchers. Blocks as `search_tool_run` does.
std::variant<std::vector<std::pair<std::string, std::uint64_t>>, std::string> search_line_counts(
    const SearchTask& task, std::string_view text);

/// A line's text to show: trailing white space removed (leading too unless `keep_start`),
/// cut to 200 characters followed by " …".
std::string search_line_text(std::string_view line, bool keep_start);
/// "({left} more {kind}{where}; narrow the search with "in", …)\n".
std::string search_rest_note(std::uint64_t left, std::string_view kind,
                             std::vector<std::pair<std::string, std::uint64_t>> files);
/// "To read these files in one step: …\n" for two paths or more, else nothing.
std::optional<std::string> search_read_paths_note(const std::vector<std::string>& paths);
/// A line copied for an entry: invalid UTF-8 replaced, CRs and LFs at its end removed.
std::string search_match_line_copy(std::string_view bytes);

/// The definitions of the project's map whose names the filter's expression
/// matches, exact names first, ranked when there are many. Defined with the
/// project map. Blocking; takes the map store's lock.
Definitions search_definitions(const fs::path& project, const DefinitionsFilter& filter);

}  // namespace tovrin::search
