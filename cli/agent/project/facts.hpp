// The facts a task keeps of its project folder from its start: what to call
// the project, which kinds of code it holds, its test command, whether it is a
// git repository, and the record of the files that decide what runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::agent {

/// What the top of the project folder says about the project.
struct ProjectFacts {
  std::string name = "project";      // the folder's last component
  std::vector<std::string> kinds;    // "Rust", "Go", "JavaScript" or "TypeScript", "Python"
  std::optional<std::string> test_command;
  bool has_git = false;              // `.git` is there, as a folder or a file
  std::vector<std::string> added_folders;  // full paths, in the order added
  bool operator==(const ProjectFacts&) const = default;
};

/// The task's record of the files that decide what runs, made at its start.
struct RunFilesWatch {
  std::filesystem::path folder;                      // canonical when it could be made so
  std::optional<std::string> hooks_path;             // git's core.hooksPath then
  std::optional<std::filesystem::path> hooks_dir;  // that path resolved then
};

/// Reads the facts from the files at the top of `folder` (and its `tests`
/// folder for Python); runs nothing and never fails. Blocking file work.
ProjectFacts project_facts_read(const std::filesystem::path& folder);

/// Whether some entry directly in `folder` is named like a Python test file
/// ("test_*.py" or "*_test.py"); false when the folder can't be listed.
bool has_python_test_files(const std::filesystem::path& folder);

}  // namespace tovrin::agent
