// pip's install as a plan: outside, pip only downloads ready-built wheels; in the
// sandbox a virtual environment installs from that folder alone.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::runner {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr std::string_view kDownloads = "\"$TMPDIR/downloads/pip\"";

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::any_of(set.begin(), set.end(), [word](std::string_view p) { return word.starts_with(p); });
}


bool declining_argument(const std::string& w) {
  return one_of(w, {"-e", "-t", "--src", "--user", "--root", "--target", "--prefix", "--editable", "--no-binary"}) ||
         starts_with_any(w, {"--editable=", "--target=", "--prefix=", "--no-binary=", "git+", "hg+", "svn+", "bzr+"});
}

bool package_word_declines(std::string_view w) {
  if (w.starts_with('.') || w.starts_with('/') || w.starts_with('~')) return true;
  if (w.find('/') != std::string_view::npos && w.find("://") == std::string_view::npos) return true;
  if (w.size() >= 4 && (w.ends_with(".whl") || w.ends_with(".zip"))) return true;
  return w.size() >= 7 && w.ends_with(".tar.gz");
}

// The requirement files the arguments name; none when a word makes the rule decline.
std::optional<Words> requirement_files(const Words& args) {
  static const std::initializer_list<std::string_view> valued = {
      "-i", "-f", "-C", "--log", "--abi", "--proxy", "--report", "--timeout", "--retries", "--platform",
      "--index-url", "--cache-dir", "--find-links", "--trusted-host", "--progress-bar", "--global-option",
      "--python-version", "--implementation", "--extra-index-url", "--config-settings", "--upgrade-strategy",
      "--root-user-action"};
  Words files;
  bool skip = false, take = false;
  for (const std::string& w : args) {
    if (skip) { skip = false; continue; }
    if (take) { files.push_back(w); take = false; continue; }
    if (one_of(w, valued)) skip = true;
    else if (one_of(w, {"-r", "-c", "--requirement", "--constraint"})) take = true;
    else if (w.starts_with("--requirement=") || w.starts_with("--constraint=")) files.push_back(w.substr(w.find('=') + 1));
    else if (w.size() > 2 && w[0] == '-' && w[1] != '-') {
      // pip reads "-rfile" as -r file, and "-qr file" as -q then -r file: the file
      // named in such a word is read too, and an -e or -t in it declines as they do alone.
      for (std::size_t k = 1; k < w.size(); ++k) {
        const char letter = w[k];
        if (letter == 'e' || letter == 't') return std::nullopt;
        if (letter != 'r' && letter != 'c' && letter != 'i' && letter != 'f' && letter != 'C') continue;
        const bool file = letter == 'r' || letter == 'c';
        if (k + 1 < w.size()) {
          if (file) files.push_back(w.substr(k + 1));
        } else {
          (file ? take : skip) = true;
        }
        break;
      }
    } else if (w.starts_with('-')) continue;
    else if (package_word_declines(w)) return std::nullopt;
  }
  return files;
}

std::vector<std::string_view> split_lines_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool requirement_file_declines(const std::string& text) {
  for (std::string_view line : split_lines_lf(text)) {
    line = trim_white_space(line);
    if (line.starts_with("-e") || line.starts_with("--editable") || line.starts_with('.') || line.starts_with('/'))
      return true;
    // pip follows a file named inside a file, and takes --no-binary from one too: the
    // first would bring lines these checks never read, the second source builds outside.
    if (starts_with_any(line, {"-r", "-c", "--requirement", "--constraint", "--no-binary"})) return true;
    if (line.find("git+") != std::string_view::npos || line.find("file:") != std::string_view::npos) return true;
  }
  return false;
}

// The arguments quoted, leaving out `drop` (with the word after each) and `lone` words.
std::string kept_arguments(const Words& args, std::initializer_list<std::string_view> drop_with_value,
                           std::initializer_list<std::string_view> lone) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (one_of(w, drop_with_value)) { ++i; continue; }
    bool attached = false;
    for (std::string_view d : drop_with_value)
      if (w.size() > d.size() && w.starts_with(d) && w[d.size()] == '=') attached = true;
    if (attached || one_of(w, lone)) continue;
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

}  // namespace

std::optional<PackagePlan> pip_plan(const Words& words, const std::string& program, const fs::path& folder) {
  std::optional<std::string> interpreter;
  std::size_t install_at = 1;
  if (program == "pip" || program == "pip3") {
    const std::size_t slash = words[0].rfind('/');
    if (slash != std::string::npos) interpreter = words[0].substr(0, slash) + "/python";
  } else if (program.size() >= 6 && program.starts_with("python") && words.size() >= 3 && words[1] == "-m" &&
             words[2].substr(words[2].rfind('/') == std::string::npos ? 0 : words[2].rfind('/') + 1) == "pip") {
    interpreter = words[0];
    install_at = 3;
  } else {
    return std::nullopt;
  }
  if (words.size() <= install_at || words[install_at] != "install") return std::nullopt;
  const Words args(words.begin() + static_cast<std::ptrdiff_t>(install_at) + 1, words.end());
  if (std::any_of(args.begin(), args.end(), declining_argument)) return std::nullopt;
  const std::optional<Words> files = requirement_files(args);
  if (!files) return std::nullopt;
  for (const std::string& f : *files)
    if (requirement_file_declines(files::read_file(folder / f).value_or(""))) return std::nullopt;
  std::optional<std::string> env;
  if (interpreter && interpreter->ends_with("/bin/python"))
    env = venv_folder_named(interpreter->substr(0, interpreter->size() - 11), folder);
  env = venv_folder_find(env, folder);
  const std::string base = bare_folder_name(interpreter).value_or(default_python_program());
  const std::string env_python = fmt::format("{}/bin/python", env.value_or(default_venv_folder()));
  const std::string download = kept_arguments(
      args, {"--upgrade-strategy"}, {"-U", "--upgrade", "--no-compile", "--force-reinstall", "--no-warn-script-location"});
  const std::string install = kept_arguments(
      args, {"-i", "--index-url", "--extra-index-url", "-f", "--find-links", "--trusted-host"}, {});
  PackagePlan plan;
  plan.kind = PackageKind::pip;
  plan.outside = {fmt::format("{} -m pip download --only-binary=:all: --dest {} {}", env ? env_python : base,
                              kDownloads, download)};
  if (!env) plan.sandbox_after.push_back(fmt::format("{} -m venv {}", base, default_venv_folder()));
  plan.sandbox_after.push_back(
      fmt::format("{} -m pip install --no-index --find-links {} --only-binary=:all: {}", env_python, kDownloads, install));
  return plan;
}

std::optional<std::string> venv_folder_named(const std::optional<std::string>& named, const fs::path& project) {
  if (!named) return std::nullopt;
  std::error_code ec;
  // A link to nothing or an unreadable folder counts as not there.
  if (!fs::is_regular_file(project / *named / "pyvenv.cfg", ec)) return std::nullopt;
  return named;
}

std::optional<std::string> venv_folder_find(const std::optional<std::string>& named, const fs::path& project) {
  if (named) return named;
  for (std::string_view name : {".venv", "venv", "env"})
    if (auto found = venv_folder_named(std::string(name), project)) return found;
  return std::nullopt;
}

bool text_has_slash(std::string_view text) { return text.find('/') != std::string_view::npos; }

std::optional<std::string> bare_folder_name(const std::optional<std::string>& name) {
  if (!name || text_has_slash(*name)) return std::nullopt;
  return name;
}

std::string default_venv_folder() { return ".venv"; }
std::string default_python_program() { return "python3"; }

}  // namespace tovrin::agent::runner
