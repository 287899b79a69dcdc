// Where the engine program is, the record of how hosting was last started, and
// the one question asked before a model file runs on this computer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/local_models/model_files.hpp"

namespace tovrin::app::hosting {

/// The engine installed beside this program: `engine/quellan` next to the
/// folder that holds the running program, when that file exists. Blocking.
std::optional<std::filesystem::path> installed_engine_program();
/// The same for one engine build: `quellan` in the build's folder (`engine`,
/// `engine-cuda-12`, `engine-cuda-13`, `engine-rocm`) beside the folder that
/// holds the running program, when that file exists. Blocking.
std::optional<std::filesystem::path> installed_engine_program(local_models::EngineVariantChoice build);
/// The first `name` in the PATH folders that is a program (`path_search`),
/// else `.NAME/bin/NAME` in the user's home folder when it is a regular file.
/// Blocking.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

/// The words after "host" (or "grow") that a launch keeps: every one but those
/// that steer one run only (--install, --uninstall, --stop, --status, --log);
/// a word given as --engine-arg's value stays. Pure.
std::vector<std::string> launch_words(const std::vector<std::string>& words);

/// The engine program as a canonical path of an existing regular file, or
/// nothing. Only the first candidate found is tried: TOVRIN_QUELLAN when set
/// (even empty), the installed engine, PATH, then the `--quellan` of the last
/// hosting launch (a relative one taken from that launch's folder). Never
/// fails. Blocking.
std::optional<std::filesystem::path> find_engine_program(const std::filesystem::path& home);

/// The candidate `--quellan` names in a launch's arguments (the word after the
/// first "--quellan"; none when it is the last word). Pure.
std::optional<std::string> launch_quellan_argument(const std::vector<std::string>& args);

/// Reads host-launch.json ("the first time, name the model's file to serve:
/// tovrin host --gguf FILE" when missing), or, with `record`, makes a new
/// record from this process (its folder and the `launch_words` after "host"
/// or "grow" in `argv`) and writes it. Blocking.
Result<Launch> read_host_launch(const std::filesystem::path& home, bool record,
                                const std::vector<std::string>& argv = {});
/// The launch record's JSON read back: an object with "cwd" and "args". Pure.
Result<Launch> host_launch_parse(std::string_view text);

/// Shows one question and gives the line typed, or nothing.
using Asker = std::function<std::optional<std::string>(const std::string& question)>;

/// The question before running the first model file here ("… y runs it,
/// anything else leaves: "); the first file's name on "y" or "yes" (any case,
/// blanks around it), else nothing. No files: nothing, and nothing is asked.
std::optional<std::string> confirm_this_computer_model(const std::string& heading,
                                                       const std::vector<local_models::LocalModelFile>& files,
                                                       bool on_battery, const Asker& ask);

}  // namespace tovrin::app::hosting
