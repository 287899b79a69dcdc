// Install commands of npm, pnpm, yarn, pip, cargo and go as download and offline steps.
#include "cli/agent/runner/package_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::runner {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

bool has_word(const Words& words, std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); }

std::optional<nlohmann::json> package_json(const fs::path& folder) {
  Result<std::string> text = files::read_file(folder / "package.json");
  if (!text) return std::nullopt;
  Result<nlohmann::json> value = json_value_from_bytes(std::move(*text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool has_prepare(const fs::path& folder) {
  auto j = package_json(folder);
  return j && package_json_has_prepare(std::move(*j));
}

// The yarn flavour the folder's files tell, or none when yarn itself must be asked.
std::optional<PackageKind> yarn_flavour_from_files(const fs::path& folder) {
  // A link to nothing is no settings file yarn reads.
  std::error_code ec;
  (void)fs::status(folder / ".yarnrc.yml", ec);
  if (!ec) return PackageKind::yarn_berry;
  if (auto j = package_json(folder); j && j->is_object()) {
    auto pm = j->find("packageManager");
    if (pm != j->end() && pm->is_string()) {
      const std::string& t = pm->get_ref<const std::string&>();
      if (t.starts_with("yarn@")) {
        if (t.size() < 7) return PackageKind::yarn_berry;
        return t.substr(5, 2) == "1." ? PackageKind::yarn_classic : PackageKind::yarn_berry;
      }
    }
  }
  return std::nullopt;
}

PackageKind yarn_flavour(const fs::path& folder, const YarnVersionAsk& ask) {
  if (auto k = yarn_flavour_from_files(folder)) return *k;
  std::optional<std::string> out = ask ? ask(folder) : std::nullopt;
  if (!out) return PackageKind::yarn_classic;
  const std::string text = to_valid_utf8(*out);
  const std::string_view v = trim_white_space(text);
  if (v.size() < 2) return PackageKind::yarn_berry;
  return v.starts_with("1.") ? PackageKind::yarn_classic : PackageKind::yarn_berry;
}

std::optional<PackagePlan> node_plan(const Words& words, const std::string& program, const fs::path& folder,
                                     const YarnVersionAsk& ask) {
  const std::optional<std::string> sub =
      words.size() > 1 && !words[1].starts_with('-') ? std::optional<std::string>(words[1]) : std::nullopt;
  PackageKind kind = PackageKind::npm;
  bool install = false;
  if (program == "npm") {
    install = sub && one_of(*sub, {"i", "ci", "up", "add", "update", "install", "upgrade", "clean-install"});
  } else if (program == "pnpm") {
    kind = PackageKind::pnpm;
    install = sub && one_of(*sub, {"i", "up", "add", "update", "install", "upgrade"});
  } else {
    kind = yarn_flavour(folder, ask);
    install = !sub || one_of(*sub, {"up", "add", "install", "upgrade"});
  }
  if (!install || has_option(words, {"-g", "--global"}) || has_word(words, "--location=global") ||
      (sub && *sub == "global"))
    return std::nullopt;
  PackagePlan plan;
  plan.kind = kind;
  const std::string joined = join_quoted_words(words);
  if (has_word(words, "--ignore-scripts")) {
    plan.outside = {joined};
    return plan;
  }
  plan.outside = {kind == PackageKind::yarn_berry ? "YARN_ENABLE_SCRIPTS=false " + joined : joined + " --ignore-scripts"};
  plan.sandbox_after.push_back(*package_rebuild_command(kind));
  const std::size_t from = sub ? 2 : 1;
  const bool names_none = std::all_of(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())),
                                      words.end(), [](const std::string& w) { return !w.empty() && w.starts_with('-'); });
  if (names_none && has_prepare(folder))
    plan.sandbox_after.push_back(fmt::format("{} run prepare", package_kind_name(kind)));
  plan.scripts_off = true;
  return plan;
}

std::optional<PackagePlan> cargo_plan(const Words& words) {
  if (words.size() < 2 || words[1].empty() || words[1].size() > 17) return std::nullopt;
  PackagePlan plan;
  plan.kind = PackageKind::cargo;
  const std::string& sub = words[1];
  if (one_of(sub, {"rm", "add", "fetch", "update", "search", "remove", "generate-lockfile"})) {
    plan.outside = {join_quoted_words(words)};
    return plan;
  }
  if (!one_of(sub, {"b", "c", "r", "t", "run", "doc", "test", "build", "check", "bench", "clippy"})) return std::nullopt;
  std::string fetch = "cargo fetch";
  for (std::size_t i = 2; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w == "--manifest-path") {
      fetch += " " + shell_quote(w);
      if (i + 1 < words.size()) fetch += " " + shell_quote(words[++i]);
    } else if (w.starts_with("--manifest-path=") || w == "--locked" || w == "--frozen") {
      fetch += " " + shell_quote(w);
    }
  }
  std::string build;
  if (has_option(words, {"--offline", "--frozen"})) {
    build = join_quoted_words(words);
  } else {
    Words with = words;
    auto dashes = std::find(with.begin(), with.end(), "--");
    with.insert(dashes, "--offline");
    build = join_quoted_words(with);
  }
  plan.outside = {fetch};
  plan.sandbox_after = {build};
  return plan;
}

std::optional<PackagePlan> go_plan(const Words& words) {
  if (words.size() < 2) return std::nullopt;
  PackagePlan plan;
  plan.kind = PackageKind::go;
  if (one_of(words[1], {"build", "test", "run", "vet"})) {
    plan.outside = {"go mod download"};
    plan.sandbox_after = {"GOPROXY=off " + join_quoted_words(words)};
    return plan;
  }
  if (words[1] == "get" || (words.size() >= 3 && words[1] == "mod" && one_of(words[2], {"tidy", "verify", "download"}))) {
    plan.outside = {join_quoted_words(words)};
    return plan;
  }
  return std::nullopt;
}

}  // namespace

// The pip rule lives beside its reading of requirement files.
std::optional<PackagePlan> pip_plan(const Words& words, const std::string& program, const fs::path& folder);

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::npm: return "npm";
    case PackageKind::pnpm: return "pnpm";
    case PackageKind::yarn_classic:
    case PackageKind::yarn_berry: return "yarn";
    case PackageKind::pip: return "pip";
    case PackageKind::cargo: return "cargo";
    case PackageKind::go: return "go";
  }
  return "";
}

PackagePlan outside_request_new(std::string_view command) {
  PackagePlan plan;
  plan.command = std::string(command);
  plan.outside = {std::string(command)};
  return plan;
}

std::string shell_quote(std::string_view word) {
  static constexpr std::string_view kPlain = "%+,-./:=@^_~";
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPlain.find(c) != std::string_view::npos;
  });
  return plain ? std::string(word) : tools::shell_quote_word(word);
}

std::string join_quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      started = true;
      i = end + 1;
    } else if (c == '"') {
      started = true;
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\') {
          if (++i >= text.size()) return std::nullopt;
        }
        word += text[i++];
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      word += text[i + 1];
      started = true;
      i += 2;
    } else {
      std::size_t next = i;
      const char32_t cp = decode_utf8_at(text, next);
      if (is_white_space(cp)) {
        if (started) words.push_back(std::move(word));
        word.clear();
        started = false;
      } else {
        word.append(text.substr(i, next - i));
        started = true;
      }
      i = next;
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

bool has_option(const std::vector<std::string>& words, std::initializer_list<std::string_view> names) {
  for (const std::string& w : words)
    for (std::string_view n : names)
      if (w == n || (w.starts_with(n) && w.size() > n.size() && w[n.size()] == '=')) return true;
  return false;
}

std::optional<std::string> package_rebuild_command(PackageKind kind, std::optional<std::string_view> package) {
  std::string cmd;
  switch (kind) {
    case PackageKind::npm:
    case PackageKind::yarn_classic: cmd = "npm rebuild"; break;
    case PackageKind::pnpm: cmd = "pnpm rebuild"; break;
    case PackageKind::yarn_berry: cmd = "yarn rebuild"; break;
    default: return std::nullopt;
  }
  if (package) cmd += " " + shell_quote(*package);
  return cmd;
}

std::string outside_request_line(const PackagePlan& plan, std::string_view text) {
  if (!plan.cd_folder) return std::string(text);
  return fmt::format("cd {} && {}", shell_quote(*plan.cd_folder), text);
}

PackagePlan package_install_check(std::string_view command, const fs::path& project, bool enabled,
                                  const YarnVersionAsk& yarn_version) {
  PackagePlan unchanged = outside_request_new(command);
  if (!enabled) return unchanged;
  const std::string_view trimmed = trim_white_space(command);
  std::optional<std::string> cd_folder;
  std::string_view inner = trimmed;
  if (trimmed.size() >= 3 && trimmed.starts_with("cd ")) {
    const std::string_view rest = trimmed.substr(3);
    const std::size_t amp = rest.find("&&");
    if (amp == std::string_view::npos) return unchanged;
    auto folder = split_shell_words(rest.substr(0, amp));
    if (!folder || folder->size() != 1) return unchanged;
    cd_folder = folder->front();
    inner = trim_white_space(rest.substr(amp + 2));
  }
  for (std::string_view bad : {"&&", "||", ";", "|", ">", "<", "`", "$(", "\n", "\r", "&"})
    if (inner.find(bad) != std::string_view::npos) return unchanged;
  auto words = split_shell_words(inner);
  if (!words || words->empty()) return unchanged;
  const fs::path folder = cd_folder ? project / *cd_folder : project;
  const std::string& first = words->front();
  const std::size_t slash = first.rfind('/');
  const std::string program = slash == std::string::npos ? first : first.substr(slash + 1);
  std::optional<PackagePlan> plan;
  if (program == "npm" || program == "pnpm" || program == "yarn") plan = node_plan(*words, program, folder, yarn_version);
  else if (program == "cargo") plan = cargo_plan(*words);
  else if (program == "go") plan = go_plan(*words);
  else plan = pip_plan(*words, program, folder);
  if (!plan) return unchanged;
  plan->command = std::string(command);
  plan->cd_folder = std::move(cd_folder);
  for (std::string& s : plan->outside) s = outside_request_line(*plan, s);
  for (std::string& s : plan->sandbox_after) s = outside_request_line(*plan, s);
  return std::move(*plan);
}

Task<PackagePlan> package_install_check_async(std::string command, fs::path project, bool enabled, StopSignal stop) {
  std::optional<fs::path> yarn_folder;
  auto first = [&] {
    YarnVersionAsk note = [&yarn_folder](const fs::path& f) -> std::optional<std::string> {
      yarn_folder = f;
      return std::nullopt;
    };
    return package_install_check(command, project, enabled, note);
  };
  PackagePlan plan = co_await run_blocking(first);
  if (!yarn_folder) co_return plan;
  // The folder's files don't tell yarn's flavour: yarn is asked, briefly.
  RunLimits limits;
  limits.timeout = std::chrono::seconds(10);
  limits.output_cap = 4096;
  limits.cwd = *yarn_folder;
  std::vector<std::string> args;
  args.emplace_back("--version");
  std::string program = "yarn";
  Task<Result<RunOutput>> asked = run_to_end(std::move(program), std::move(args), current_environment(), std::nullopt, limits);
  Result<RunOutput> ran = co_await until_stopped(std::move(asked), stop);
  std::optional<std::string> version;
  if (ran && !ran->timed_out && ran->status.success()) version = ran->out.bytes;
  auto second = [&] {
    YarnVersionAsk answer = [&version](const fs::path&) { return version; };
    return package_install_check(command, project, enabled, answer);
  };
  co_return co_await run_blocking(second);
}

bool package_json_has_prepare(nlohmann::json value) {
  if (!value.is_object()) return false;
  auto scripts = value.find("scripts");
  if (scripts == value.end() || !scripts->is_object()) return false;
  auto prepare = scripts->find("prepare");
  return prepare != scripts->end() && prepare->is_string();
}

Result<nlohmann::json> json_value_from_bytes(std::string bytes) {
  return json::parse_strict(bytes, json::RepeatedKey::keep_last);
}

}  // namespace tovrin::agent::runner
