// The packages a command line names, by package manager.
#include "cli/agent/runner/packages.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "cli/agent/runner/package_plan.hpp"

namespace tovrin::agent::runner {
namespace {

using Flags = std::vector<std::string_view>;

const Flags& npm_flags() {
  static const Flags f{"--registry", "-w",         "--workspace", "--prefix",    "-C",
                       "--dir",      "--tag",      "--omit",      "--include",   "--install-strategy",
                       "--cache",    "--userconfig", "--before",  "--cpu",       "--os",
                       "--libc",     "--loglevel", "--filter",    "-F",          "--store-dir",
                       "--reporter", "--cwd",      "--mutex",     "--network-timeout", "--cache-dir",
                       "--config"};
  return f;
}

const Flags& python_flags() {
  static const Flags f{"-r",         "--requirement", "-c",          "--constraint",   "-e",
                       "--editable", "-i",            "--index-url", "--extra-index-url", "--index",
                       "--default-index", "-f",       "--find-links", "-t",            "--target",
                       "--prefix",   "--root",        "--src",       "--upgrade-strategy", "--platform",
                       "--python-version", "--trusted-host", "--cache-dir", "--log",   "--proxy",
                       "--timeout",  "-C",            "--config-settings", "--group",  "-G",
                       "--optional", "--python",      "--source"};
  return f;
}

const Flags& cargo_flags() {
  static const Flags f{"--features", "-F",       "--rename",  "--package", "-p",      "--manifest-path",
                       "--branch",   "--tag",    "--rev",     "--target",  "--target-dir", "--version",
                       "--vers",     "--root",   "--bin",     "--example", "--profile", "-j",
                       "--jobs",     "--config", "-Z",        "--color"};
  return f;
}

const Flags& runner_flags() {
  static const Flags f{"-c", "--call", "--registry", "--cache"};
  return f;
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  return eq != std::string_view::npos && eq > 0 && !word.starts_with('-');
}

std::vector<std::string> rest_from(const std::vector<std::string>& words, std::size_t from) {
  if (from >= words.size()) return {};
  return {words.begin() + static_cast<std::ptrdiff_t>(from), words.end()};
}

void add_npm_names(const std::vector<std::string>& rest, std::vector<std::string>& out) {
  for (const std::string& w : positional_words(rest, npm_flags()))
    if (auto name = npm_spec_name(w)) out.push_back(*name);
}

// The Python filter: a requirement's name, or none for paths, addresses and archives.
std::optional<std::string> python_name(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return std::nullopt;
  if (!word.empty() && (word.front() == '~' || word.front() == '.' || word.front() == '/')) return std::nullopt;
  if (word.find('/') != std::string_view::npos) return std::nullopt;
  if (word.size() > 3 && (word.ends_with(".whl") || word.ends_with(".tar.gz") || word.ends_with(".zip")))
    return std::nullopt;
  std::string name = requirement_name_prefix(trim_white_space(word));
  if (name.empty()) return std::nullopt;
  return name;
}

void add_python_names(const std::vector<std::string>& rest, bool first_only, std::vector<std::string>& out) {
  for (const std::string& w : positional_words(rest, python_flags()))
    if (auto name = python_name(w)) {
      out.push_back(*name);
      if (first_only) return;
    }
}

void add_initializer(const std::vector<std::string>& rest, std::vector<std::string>& out) {
  const std::vector<std::string> pos = positional_words(rest, npm_flags());
  if (pos.empty()) return;
  const std::optional<std::string> n = npm_spec_name(pos.front());
  if (!n) return;
  const std::string& name = *n;
  if (name.starts_with('@')) {
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos)
      out.push_back(name.substr(0, slash) + "/create-" + name.substr(slash + 1));
    else
      out.push_back(name + "/create");
    return;
  }
  out.push_back("create-" + name);
}

bool cargo_declines(const std::vector<std::string>& rest) {
  for (const std::string& w : rest)
    for (std::string_view opt : {"--git", "--path", "--registry", "--index"})
      if (w == opt || (w.starts_with(opt) && w.size() > opt.size() && w[opt.size()] == '=')) return true;
  return false;
}

// The packages of one simple command's words, program first.
std::vector<CommandPackage> packages_of_words(const std::vector<std::string>& words) {
  const std::string& first = words[0];
  const std::size_t slash = first.rfind('/');
  const std::string program = slash == std::string::npos ? first : first.substr(slash + 1);
  const std::string w1 = words.size() > 1 ? words[1] : std::string();
  const std::string w2 = words.size() > 2 ? words[2] : std::string();
  std::vector<std::string> names;
  PackageEcosystem eco = PackageEcosystem::npm;
  if (words.size() < 2 && program != "npx" && program != "bunx" && program != "pnpx" && program != "uvx") return {};
  if (program == "npm" && one_of(w1, {"i", "in", "ins", "inst", "insta", "instal", "install", "isnt", "isnta",
                                       "isntal", "isntall", "add", "it", "install-test"})) {
    add_npm_names(rest_from(words, 2), names);
  } else if ((program == "pnpm" && one_of(w1, {"i", "add", "install"})) || (program == "yarn" && w1 == "add") ||
             (program == "bun" && one_of(w1, {"a", "i", "add", "install"}))) {
    add_npm_names(rest_from(words, 2), names);
  } else if (program == "yarn" && w1 == "global" && w2 == "add") {
    add_npm_names(rest_from(words, 3), names);
  } else if ((program == "npm" && one_of(w1, {"init", "create"})) ||
             (one_of(program, {"pnpm", "yarn", "bun"}) && w1 == "create")) {
    add_initializer(rest_from(words, 2), names);
  } else if (one_of(program, {"npx", "bunx", "pnpx"})) {
    names = npm_runner_packages(rest_from(words, 1));
  } else if ((program == "npm" && one_of(w1, {"exec", "x"})) || (one_of(program, {"pnpm", "yarn"}) && w1 == "dlx") ||
             (program == "bun" && w1 == "x")) {
    names = npm_runner_packages(rest_from(words, 2));
  } else {
    eco = PackageEcosystem::pypi;
    const bool pip = program == "pip" || program.starts_with("pip3");
    const bool python_m = program.size() >= 6 && program.starts_with("python") && w1 == "-m" && w2 == "pip" &&
                          words.size() > 3 && words[3] == "install";
    if ((pip && w1 == "install") || (program == "pipx" && w1 == "install") ||
        (one_of(program, {"pdm", "poetry"}) && w1 == "add") || (program == "uv" && w1 == "add")) {
      add_python_names(rest_from(words, 2), false, names);
    } else if (python_m) {
      add_python_names(rest_from(words, 4), false, names);
    } else if (program == "uv" && (w1 == "pip" || w1 == "tool") && w2 == "install") {
      add_python_names(rest_from(words, 3), false, names);
    } else if (program == "uv" && w1 == "tool" && w2 == "run") {
      add_python_names(rest_from(words, 3), true, names);
    } else if (program == "uvx") {
      add_python_names(rest_from(words, 1), true, names);
    } else if (program == "pipx" && w1 == "run") {
      add_python_names(rest_from(words, 2), true, names);
    } else if (program == "cargo" && one_of(w1, {"install", "add"})) {
      eco = PackageEcosystem::crates;
      const std::vector<std::string> rest = rest_from(words, 2);
      if (!cargo_declines(rest))
        for (const std::string& w : positional_words(rest, cargo_flags())) names.push_back(npm_strip_version(w));
    }
  }
  std::vector<CommandPackage> out;
  for (std::string& n : names) out.push_back(CommandPackage{eco, std::move(n)});
  return out;
}

}  // namespace

std::vector<std::string> positional_words(const std::vector<std::string>& words, const Flags& value_flags) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || !w.starts_with('-')) {
      out.push_back(w);
      continue;
    }
    if (w.find('=') != std::string::npos) continue;
    if (std::find(value_flags.begin(), value_flags.end(), w) != value_flags.end()) ++i;
  }
  return out;
}

std::string npm_strip_version(std::string_view text) {
  const std::size_t from = text.starts_with('@') ? 1 : 0;
  const std::size_t at = text.find('@', from);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

std::optional<std::string> npm_spec_name(std::string_view spec) {
  spec = trim_white_space(spec);
  if (const std::size_t alias = spec.find("@npm:"); alias != std::string_view::npos)
    return npm_strip_version(spec.substr(alias + 5));
  if (!spec.empty() && (spec.front() == '~' || spec.front() == '.' || spec.front() == '/')) return std::nullopt;
  if (spec.find(':') != std::string_view::npos) return std::nullopt;
  if (spec.ends_with(".tgz") || spec.ends_with(".tar.gz")) return std::nullopt;
  std::string name = npm_strip_version(spec);
  if (!name.starts_with('@') && name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

std::string requirement_name_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size()) {
    const char c = text[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) break;
    ++n;
  }
  return std::string(text.substr(0, n));
}

std::vector<std::string> npm_runner_packages(const std::vector<std::string>& words) {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 9 && w.starts_with("--package=")) {
      if (auto n = npm_spec_name(std::string_view(w).substr(10))) named.push_back(*n);
    } else if ((w == "-p" || w == "--package") && i + 1 < words.size()) {
      // The next argument names the package, whatever it looks like: it is read no further.
      if (auto n = npm_spec_name(words[++i])) named.push_back(*n);
    }
  }
  if (!named.empty()) return named;
  const std::vector<std::string> pos = positional_words(words, runner_flags());
  if (pos.empty()) return {};
  if (auto n = npm_spec_name(pos.front())) return {*n};
  return {};
}

std::string normalize_package_name(PackageEcosystem ecosystem, std::string_view name) {
  std::string lower = ascii_lower(name);
  if (ecosystem == PackageEcosystem::npm) return lower;
  std::string out;
  for (char c : lower) {
    if (ecosystem == PackageEcosystem::crates) {
      out += c == '_' ? '-' : c;
    } else if (c == '-' || c == '_' || c == '.') {
      if (out.empty() || out.back() != '-') out += '-';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<CommandPackage> command_packages(std::string_view command) {
  std::vector<CommandPackage> out;
  std::size_t start = 0;
  while (start <= command.size()) {
    std::size_t end = command.find_first_of(";&|\n", start);
    if (end == std::string_view::npos) end = command.size();
    std::optional<std::vector<std::string>> words = split_shell_words(command.substr(start, end - start));
    start = end + 1;
    if (!words) continue;
    auto first = std::find_if(words->begin(), words->end(), [](const std::string& w) { return !is_assignment(w); });
    words->erase(words->begin(), first);
    if (words->empty()) continue;
    for (CommandPackage& p : packages_of_words(*words))
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

bool push_text_if_absent(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) != list.end()) return true;
  list.emplace_back(text);
  return false;
}

}  // namespace tovrin::agent::runner
