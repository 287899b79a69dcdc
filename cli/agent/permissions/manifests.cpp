// Reading the dependencies out of the manifests package managers install from.
#include "cli/agent/permissions/manifests.hpp"

#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/toml.hpp"

namespace tovrin::agent::permissions {
namespace {

bool requirement_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// A name is kept trimmed, never empty, and with the first version it came with.
void manifest_keep(DependencyMap& map, std::string_view name, std::string version) {
  name = trim_white_space(name);
  if (!name.empty()) map.emplace(std::string(name), std::move(version));
}

void manifest_requirement(DependencyMap& map, std::string_view text) {
  if (auto nv = requirement_name_version(text)) manifest_keep(map, std::move(nv->first), std::move(nv->second));
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

DependencyMap go_mod_dependencies(std::string_view text) {
  DependencyMap map;
  bool block = false;
  for (std::string_view line : text_lines_without_cr(text)) {
    if (const std::size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    line = trim_white_space(line);
    std::string_view counted;
    if (!block && line == "require (") {
      block = true;
      continue;
    }
    if (block && line == ")") {
      block = false;
      continue;
    }
    if (line.starts_with("require ")) counted = trim_white_space(line.substr(8));
    else if (block) counted = line;
    else continue;
    // Any white space parts the name from the version, a no-break space as much as a tab.
    const std::vector<std::string_view> words = split_white_space(counted);
    if (words.size() >= 2) manifest_keep(map, words[0], std::string(words[1]));
  }
  return map;
}

DependencyMap gemfile_dependencies(std::string_view text) {
  DependencyMap map;
  for (std::string_view line : text_lines_without_cr(text)) {
    line = trim_white_space(line);
    if (line.size() < 4 || !line.starts_with("gem ")) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = line.substr(4);
    for (;;) {
      const std::size_t comma = rest.find(',');
      pieces.push_back(trim_quotes(trim_white_space(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    std::string version;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i].find(':') != std::string_view::npos) continue;
      if (!version.empty()) version += ", ";
      version += pieces[i];
    }
    manifest_keep(map, std::string(pieces[0]), version);
  }
  return map;
}

DependencyMap setup_cfg_dependencies(std::string_view text) {
  DependencyMap map;
  bool block = false;
  for (std::string_view line : text_lines_without_cr(text)) {
    if (block) {
      if (line.empty() || line.front() == ' ' || line.front() == '\t') {
        manifest_requirement(map, trim_white_space(line));
        continue;
      }
      // The line that ends the block is not read, not even as another install_requires.
      block = false;
      continue;
    }
    const std::string_view lead = trim_white_space(line);
    if (lead.starts_with("install_requires")) {
      block = true;
      if (const std::size_t eq = lead.find('='); eq != std::string_view::npos)
        manifest_requirement(map, trim_white_space(lead.substr(eq + 1)));
    }
  }
  return map;
}

DependencyMap requirements_dependencies(std::string_view text) {
  DependencyMap map;
  for (std::string_view line : text_lines_without_cr(text)) {
    if (const std::size_t c = line.find(" #"); c != std::string_view::npos) line = line.substr(0, c);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == '-') continue;
    manifest_requirement(map, line);
  }
  return map;
}

std::string toml_dependency_version(const toml::node& value) {
  if (const auto* s = value.as_string()) return s->get();
  if (const auto* t = value.as_table()) {
    if (const auto* v = t->get_as<std::string>("version")) return v->get();
    if (const auto* p = t->get_as<std::string>("path")) return "from " + p->get();
    if (const auto* g = t->get_as<std::string>("git")) return "from " + g->get();
    if (const auto* w = t->get_as<bool>("workspace"); w && w->get()) return "the workspace's";
  }
  std::ostringstream out;
  out << toml::toml_formatter{value};
  return out.str();
}

void toml_table_dependencies(DependencyMap& map, const toml::node* node) {
  const toml::table* table = node ? node->as_table() : nullptr;
  if (!table) return;
  // toml++ keeps a table's keys ordered, so entries come in key order.
  for (const auto& [key, value] : *table) manifest_keep(map, std::string(key.str()), toml_dependency_version(value));
}

DependencyMap cargo_dependencies(const toml::table& doc) {
  DependencyMap map;
  for (const char* name : {"dependencies", "dev-dependencies", "build-dependencies"})
    toml_table_dependencies(map, doc.get(name));
  if (const toml::table* ws = doc["workspace"].as_table()) toml_table_dependencies(map, ws->get("dependencies"));
  if (const toml::table* targets = doc["target"].as_table())
    for (const auto& [key, target] : *targets)
      if (const toml::table* t = target.as_table())
        for (const char* name : {"dependencies", "dev-dependencies", "build-dependencies"})
          toml_table_dependencies(map, t->get(name));
  return map;
}

void toml_requirement_array(DependencyMap& map, const toml::node* node) {
  const toml::array* array = node ? node->as_array() : nullptr;
  if (!array) return;
  for (const toml::node& item : *array)
    if (const auto* s = item.as_string()) manifest_requirement(map, s->get());
}

DependencyMap python_toml_dependencies(const toml::table& doc) {
  DependencyMap map;
  const toml::table* project = doc["project"].as_table();
  if (project) {
    toml_requirement_array(map, project->get("dependencies"));
    if (const toml::table* optional = (*project)["optional-dependencies"].as_table())
      for (const auto& [key, value] : *optional) toml_requirement_array(map, &value);
  }
  if (const toml::table* groups = doc["dependency-groups"].as_table())
    for (const auto& [key, value] : *groups) toml_requirement_array(map, &value);
  if (const toml::table* poetry = doc["tool"]["poetry"].as_table()) {
    toml_table_dependencies(map, poetry->get("dependencies"));
    toml_table_dependencies(map, poetry->get("dev-dependencies"));
    if (const toml::table* group = (*poetry)["group"].as_table())
      for (const auto& [key, value] : *group)
        if (const toml::table* g = value.as_table()) toml_table_dependencies(map, g->get("dependencies"));
  }
  toml_table_dependencies(map, doc.get("packages"));
  toml_table_dependencies(map, doc.get("dev-packages"));
  return map;
}

std::optional<DependencyMap> package_json_dependencies(std::string_view text) {
  const std::optional<json::Json> doc = json::parse_or_none(text);
  if (!doc) return std::nullopt;
  DependencyMap map;
  if (!doc->is_object()) return map;
  for (const char* key : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_object()) continue;
    for (const auto& [name, value] : it->items())
      manifest_keep(map, name, value.is_string() ? value.get<std::string>() : std::string());
  }
  return map;
}

bool manifest_name_known(std::string_view name) {
  return name == "go.mod" || name == "Gemfile" || name == "setup.cfg" || name == "package.json" ||
         name == "Cargo.toml" || name == "pyproject.toml" || name == "Pipfile" ||
         (name.starts_with("requirements") && name.ends_with(".txt"));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> requirement_name_version(std::string_view text) {
  text = trim_white_space(text);
  std::size_t n = 0;
  while (n < text.size() && requirement_name_char(text[n])) ++n;
  if (n == 0) return std::nullopt;
  std::string_view rest = trim_white_space(text.substr(n));
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : trim_white_space(rest.substr(close + 1));
  }
  return std::pair{std::string(text.substr(0, n)), rest.empty() ? std::string("any version") : std::string(rest)};
}

std::optional<DependencyMap> manifest_dependencies(std::string_view file_name, std::string_view text) {
  if (file_name == "go.mod") return go_mod_dependencies(text);
  if (file_name == "Gemfile") return gemfile_dependencies(text);
  if (file_name == "setup.cfg") return setup_cfg_dependencies(text);
  if (file_name.starts_with("requirements") && file_name.ends_with(".txt")) return requirements_dependencies(text);
  if (file_name == "package.json") return package_json_dependencies(text);
  if (file_name == "Cargo.toml" || file_name == "pyproject.toml" || file_name == "Pipfile") {
    // The TOML reader reports a text that doesn't parse by throwing; nothing else here throws.
    toml::table doc;
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
    return file_name == "Cargo.toml" ? cargo_dependencies(doc) : python_toml_dependencies(doc);
  }
  return std::nullopt;
}

std::vector<DependencyChange> dependency_changes(std::string_view file_name, std::string_view old_text,
                                                 std::string_view new_text) {
  // A manifest that is new or gone reads as one without dependencies, so what it adds or takes is told.
  auto read = [file_name](std::string_view text) {
    return trim_white_space(text).empty() && manifest_name_known(file_name)
               ? std::optional<DependencyMap>(DependencyMap{})
               : manifest_dependencies(file_name, text);
  };
  const std::optional<DependencyMap> was = read(old_text);
  const std::optional<DependencyMap> now = read(new_text);
  std::vector<DependencyChange> changes;
  if (!was || !now) return changes;
  for (const auto& [name, version] : *now) {
    const auto old = was->find(name);
    if (old == was->end()) changes.push_back({name, std::nullopt, version});
    else if (old->second != version) changes.push_back({name, old->second, version});
  }
  for (const auto& [name, version] : *was)
    if (!now->contains(name)) changes.push_back({name, version, std::nullopt});
  return changes;
}

std::string lookalike_warning_text(const LookalikeWarning& w) {
  const std::string& a = w.asked;
  const std::string& b = w.popular;
  std::string text;
  switch (w.way) {
    case 0: text = a + (w.letters == 1 ? " is one letter from " : " is two letters from ") + b + ", which is"; break;
    case 1: text = a + " is " + b + " without its scope, and " + b + " is"; break;
    case 2: text = a + " has the name of " + b + " under another scope, and " + b + " is"; break;
    case 3: text = a + " is " + b + " with " + w.prefix + " in front, and " + b + " is"; break;
    default: text = a + " is " + b + " without " + w.prefix + " in front, and " + b + " is"; break;
  }
  return text + " downloaded far more. Is it the one you meant?";
}

}  // namespace tovrin::agent::permissions
