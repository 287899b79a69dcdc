// The project's facts from the files at the top of its folder.
#include "cli/agent/project/facts.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

// Exists as the file system gives its metadata, links followed.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The file's text; a file that can't be read, or isn't UTF-8, has none.
std::optional<std::string> text_of(const fs::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The test script of package.json: a text or another JSON value, or none.
std::optional<json::Json> package_test_script(const fs::path& file) {
  auto text = text_of(file);
  if (!text) return std::nullopt;
  std::optional<json::Json> read = json::parse_or_none(*text);
  if (!read) return std::nullopt;
  const json::Json& parsed = *read;
  const json::Json* scripts = parsed.is_object() ? json::member_at(parsed, "scripts") : nullptr;
  const json::Json* test = scripts && scripts->is_object() ? json::member_at(*scripts, "test") : nullptr;
  if (!test) return std::nullopt;
  return *test;
}

// Whether some entry of the folder satisfies `named`; entries that can't be read are skipped.
template <typename Named>
bool some_entry(const fs::path& folder, Named named) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (named(to_valid_utf8(it->path().filename().native()))) return true;
  return false;
}

bool is_python_project(const fs::path& folder) {
  for (const char* marker : {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt"})
    if (present(folder / marker)) return true;
  return some_entry(folder, [](const std::string& name) { return name.ends_with(".py"); });
}

std::optional<std::string> python_test_command(const fs::path& folder) {
  bool pytest = present(folder / "pytest.ini") || present(folder / "conftest.py");
  if (!pytest)
    if (auto text = text_of(folder / "pyproject.toml")) pytest = text->find("pytest") != std::string::npos;
  if (pytest) return "python3 -m pytest -q";
  if (has_python_test_files(folder) || has_python_test_files(folder / "tests")) return "python3 -m unittest -q";
  return std::nullopt;
}

void add_kind(ProjectFacts& facts, std::string kind) {
  for (const std::string& k : facts.kinds)
    if (k == kind) return;
  facts.kinds.push_back(std::move(kind));
}

void set_command(ProjectFacts& facts, std::optional<std::string> command) {
  if (!facts.test_command && command) facts.test_command = std::move(command);
}

}  // namespace

bool has_python_test_files(const fs::path& folder) {
  return some_entry(folder, [](const std::string& name) {
    if (!name.ends_with(".py") || name.size() < 5) return false;
    return name.starts_with("test_") || (name.size() >= 8 && name.ends_with("_test.py"));
  });
}

ProjectFacts project_facts_read(const fs::path& folder) {
  ProjectFacts facts;
  if (present(folder / "Cargo.toml")) {
    add_kind(facts, "Rust");
    set_command(facts, "cargo test --offline --quiet");
  }
  if (present(folder / "go.mod")) {
    add_kind(facts, "Go");
    set_command(facts, "go test ./...");
  }
  if (present(folder / "package.json")) {
    const std::optional<json::Json> script = package_test_script(folder / "package.json");
    add_kind(facts, present(folder / "tsconfig.json") ? "TypeScript" : "JavaScript");
    if (script && script->is_string()) {
      const std::string& text = script->get_ref<const std::string&>();
      set_command(facts, text.starts_with("node ") ? text : std::string("npm test --silent"));
    }
  }
  if (is_python_project(folder)) {
    add_kind(facts, "Python");
    set_command(facts, python_test_command(folder));
  }
  // The last component: a path written with a slash at its end still names its folder.
  const fs::path last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  const std::string name = to_valid_utf8(last.native());
  facts.name = name.empty() ? "project" : name;
  facts.has_git = present(folder / ".git");
  return facts;
}

}  // namespace tovrin::agent
