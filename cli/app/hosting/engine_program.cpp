// Finding the engine program, reading and recording host-launch.json, and the
// question before a model file of this computer runs.
#include "cli/app/hosting/engine_program.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/host_pick.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "cli/app/settings/command_helpers.hpp"
#include "cli/app/settings/install_layout.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> canonical_regular(const fs::path& candidate) {
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec || !regular_file(resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<fs::path> installed_engine_program() {
  return installed_engine_program(local_models::EngineVariantChoice::cpu);
}

std::optional<fs::path> installed_engine_program(local_models::EngineVariantChoice build) {
  auto folder = tovrin_exe_folder();
  if (!folder) return std::nullopt;
  fs::path candidate = folder->parent_path() / std::string(install::engine_folder_name(build)) / "quellan";
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  std::optional<std::string_view> path_value;
  if (const char* path = std::getenv("PATH")) path_value = path;
  if (auto found = files::path_search(path_value, name)) return found;
  auto user_home = local_models::user_home_folder(local_models::process_environment());
  if (!user_home || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string word(name);
  fs::path own = *user_home / ("." + word) / "bin" / word;
  if (regular_file(own)) return own;
  return std::nullopt;
}

std::vector<std::string> launch_words(const std::vector<std::string>& words) {
  static constexpr std::string_view kOneRun[] = {"--install", "--uninstall", "--stop", "--status", "--log"};
  std::vector<std::string> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool value = i > 0 && words[i - 1] == "--engine-arg";
    if (!value && std::find(std::begin(kOneRun), std::end(kOneRun), words[i]) != std::end(kOneRun)) continue;
    kept.push_back(words[i]);
  }
  return kept;
}

std::optional<std::string> launch_quellan_argument(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--quellan") continue;
    if (i + 1 == args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

std::optional<fs::path> find_engine_program(const fs::path& home) {
  std::optional<fs::path> candidate;
  if (const char* named = std::getenv("TOVRIN_QUELLAN")) {
    candidate = fs::path(std::string(named));
  } else if (auto installed = installed_engine_program()) {
    candidate = std::move(installed);
  } else if (auto on_path = find_on_path("quellan")) {
    candidate = std::move(on_path);
  } else if (auto launch = read_host_launch(home, false)) {
    // A relative path names the engine from the folder hosting was started in,
    // as hosting itself reads it back.
    if (auto word = launch_quellan_argument(launch->args))
      if (!word->empty()) candidate = fs::path(*word).is_relative() ? launch->cwd / *word : fs::path(*word);
  }
  if (!candidate || candidate->empty()) return std::nullopt;
  return canonical_regular(*candidate);
}

Result<Launch> host_launch_parse(std::string_view text) {
  // Any object with the two keys: a key it doesn't name is passed over, repeated or not.
  auto value = json::parse_strict(text, json::RepeatedKey::mark);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct Launch"));
  for (std::string_view key : {"cwd", "args"})
    if (const auto* v = json::member_at(*value, key); v && json::is_repeated_mark(*v))
      return fail(fmt::format("duplicate field `{}`", key));
  const auto* cwd_value = json::member_at(*value, "cwd");
  if (!cwd_value) return fail("missing field `cwd`");
  // A folder that came as something else is told as such, not as missing.
  if (!cwd_value->is_string()) return std::unexpected(json::at_field(json::invalid_type(*cwd_value, "a string"), "cwd"));
  const auto* cwd = &cwd_value->get_ref<const std::string&>();
  const auto* args = json::member_at(*value, "args");
  if (!args) return fail("missing field `args`");
  if (!args->is_array()) return std::unexpected(json::invalid_type(*args, "a sequence"));
  Launch launch{fs::path(*cwd), {}};
  for (const auto& word : *args) {
    if (!word.is_string()) return std::unexpected(json::invalid_type(word, "a string"));
    launch.args.push_back(word.get<std::string>());
  }
  return launch;
}

Result<Launch> read_host_launch(const fs::path& home, bool record, const std::vector<std::string>& argv) {
  const fs::path path = home / "host-launch.json";
  if (!record) {
    auto text = files::read_file(path);
    if (!text) {
      if (text.error().os_errno() == ENOENT)
        return fail("the first time, name the model's file to serve: tovrin host --gguf FILE");
      return std::unexpected(std::move(text).error().context("reading how hosting was started last time"));
    }
    return host_launch_parse(*text);
  }
  std::error_code ec;
  Launch launch{fs::current_path(ec), {}};
  if (ec) return std::unexpected(Error::from_errno(ec.value()).context("reading the current folder"));
  // The words after the command word, past the program's own name.
  const std::vector<std::string> words =
      argv.empty() ? argv : host_args_after_command(std::vector<std::string>(argv.begin() + 1, argv.end()));
  launch.args = launch_words(words);
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  auto text = host_launch_json(launch);
  if (!text) return std::unexpected(std::move(text).error());
  // Written whole through a temporary file, so a reader never sees half a record.
  TOVRIN_TRY_STATUS(files::write_file_atomic(path, *text));
  return launch;
}

std::optional<std::string> confirm_this_computer_model(const std::string& heading,
                                                       const std::vector<local_models::LocalModelFile>& files,
                                                       bool on_battery, const Asker& ask) {
  if (files.empty()) return std::nullopt;
  std::string question = "(o_o)  " + heading + "\n       run " + files.front().name + " on this computer" +
                         " for yourself now, in tovrin' own engine? It's free";
  if (on_battery) question += "; it runs on battery too";
  question += ". y runs it, anything else leaves: ";
  auto answer = ask(question);
  if (!answer) return std::nullopt;
  const std::string word = ascii_lower(trim_white_space(*answer));
  if (word == "y" || word == "yes") return files.front().name;
  return std::nullopt;
}

}  // namespace tovrin::app::hosting
