// Registry names of manifests' dependencies and their look-alikes.
#include "cli/agent/runner/manifest_lookalikes.hpp"

#include "base/text.hpp"
#include "cli/agent/toml.hpp"
#include "cli/agent/turn/runs_later.hpp"

namespace tovrin::agent::runner {
namespace {

std::optional<std::string> cargo_entry_name(std::string_view key, const toml::node& value) {
  const toml::table* t = value.as_table();
  if (!t) return std::string(key);
  if (t->contains("path") || t->contains("git") || t->contains("registry-index")) return std::nullopt;
  if (const auto* ws = t->get_as<bool>("workspace"); ws && ws->get()) return std::nullopt;
  if (const auto* reg = t->get_as<std::string>("registry"); reg && reg->get() != "crates-io") return std::nullopt;
  if (const auto* package = t->get_as<std::string>("package")) return package->get();
  return std::string(key);
}

void cargo_table_names(CargoRegistryNames& names, const toml::node* node) {
  const toml::table* table = node ? node->as_table() : nullptr;
  if (!table) return;
  for (const auto& [key, value] : *table) names.emplace(std::string(key.str()), cargo_entry_name(key.str(), value));
}

bool version_starts_with_any(std::string_view text, std::initializer_list<std::string_view> starts) {
  for (std::string_view s : starts)
    if (text.starts_with(s)) return true;
  return false;
}

}  // namespace

std::optional<PackageEcosystem> manifest_registry(std::string_view name) {
  if (name == "package.json") return PackageEcosystem::npm;
  if (name == "Pipfile" || name == "setup.cfg" || name == "pyproject.toml" ||
      (name.starts_with("requirements") && name.ends_with(".txt")))
    return PackageEcosystem::pypi;
  if (name == "Cargo.toml") return PackageEcosystem::crates;
  return std::nullopt;
}

CargoRegistryNames cargo_registry_names(std::string_view text) {
  CargoRegistryNames names;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return names;
  }
  for (const char* table : {"dependencies", "dev-dependencies", "build-dependencies"})
    cargo_table_names(names, doc.get(table));
  if (const toml::table* ws = doc["workspace"].as_table()) cargo_table_names(names, ws->get("dependencies"));
  if (const toml::table* targets = doc["target"].as_table())
    for (const auto& [key, target] : *targets)
      if (const toml::table* t = target.as_table())
        for (const char* table : {"dependencies", "dev-dependencies", "build-dependencies"})
          cargo_table_names(names, t->get(table));
  return names;
}

std::optional<std::string> dependency_registry_name(PackageEcosystem registry, std::string_view key,
                                                    std::string_view version, const CargoRegistryNames& cargo) {
  version = trim_white_space(version);
  switch (registry) {
    case PackageEcosystem::npm:
      if (version.starts_with("npm:")) return npm_strip_version(version.substr(4));
      if (version_starts_with_any(version, {"file:", "link:", "portal:", "workspace:", "patch:", "exec:", "bitbucket:", "gist:",
                                    "http:", "https:", "git"}) ||
          version.find('/') != std::string_view::npos)
        return std::nullopt;
      return std::string(key);
    case PackageEcosystem::pypi:
      if (version.starts_with('@') || version.find("://") != std::string_view::npos || version.starts_with("from "))
        return std::nullopt;
      if (ascii_lower(key) == "python") return std::nullopt;
      return std::string(key);
    case PackageEcosystem::crates:
      if (const auto it = cargo.find(std::string(key)); it != cargo.end()) return it->second;
      return std::string(key);
  }
  return std::nullopt;
}

std::vector<std::optional<PackageLookalike>> manifest_change_lookalikes(
    std::string_view file_name, std::string_view old_text, std::string_view new_text,
    const std::vector<permissions::DependencyChange>& changes) {
  std::vector<std::optional<PackageLookalike>> found(changes.size());
  const std::optional<PackageEcosystem> registry = manifest_registry(file_name);
  if (!registry) return found;
  CargoRegistryNames old_names, new_names;
  if (*registry == PackageEcosystem::crates) {
    old_names = cargo_registry_names(old_text);
    new_names = cargo_registry_names(new_text);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const permissions::DependencyChange& change = changes[i];
    if (!change.now) continue;
    const std::optional<std::string> now = dependency_registry_name(*registry, change.name, *change.now, new_names);
    if (!now) continue;
    if (change.was && dependency_registry_name(*registry, change.name, *change.was, old_names) == now) continue;
    found[i] = lookalike_check(*registry, *now);
  }
  return found;
}

std::vector<RunFileDependencies> run_files_dependencies(const std::vector<RunFileChange>& changes) {
  std::vector<RunFileDependencies> out;
  for (const RunFileChange& change : changes) {
    RunFileDependencies file{change.path, {}};
    for (std::size_t i = 0; i < change.dependencies.size(); ++i) {
      RunFileDependencies::Entry entry{change.dependencies[i].name, std::nullopt};
      if (i < change.lookalikes.size() && change.lookalikes[i])
        entry.lookalike = lookalike_from_record(change.lookalikes[i]->mark);
      file.dependencies.push_back(std::move(entry));
    }
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace tovrin::agent::runner

namespace tovrin::agent {

std::vector<std::optional<DependencyLookalike>> dependency_lookalikes(
    std::string_view file_name, std::string_view old_text, std::string_view new_text,
    const std::vector<permissions::DependencyChange>& changes) {
  std::vector<std::optional<DependencyLookalike>> out;
  for (const std::optional<runner::PackageLookalike>& found :
       runner::manifest_change_lookalikes(file_name, old_text, new_text, changes)) {
    if (found) out.push_back(DependencyLookalike{runner::lookalike_warning_of(*found), runner::lookalike_record(*found)});
    else out.emplace_back();
  }
  return out;
}

}  // namespace tovrin::agent
