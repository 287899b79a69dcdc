// The file-system steps of installing: unpacking with the system's tar, the
// private staging folder, linking or copying files and trees, the modes of an
// unpacked tree, and the first start of a fresh engine.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace tovrin::install {

/// Runs `tar --no-same-owner --no-same-permissions -xzf ARCHIVE -C DEST`, with
/// `--strip-components 1` when the archive's top folder is dropped; tar writes
/// to this process's own output. Gives tar's exit status; "running tar" over
/// the error when it can't be started (or passed its limit, or was stopped).
Task<Result<ExitStatus>> tar_unpack(std::filesystem::path archive, std::filesystem::path destination,
                                    bool drop_top_folder);

/// Makes the folder with its missing parents and sets its own mode to 0700.
/// Blocking.
Status private_folder_make(const std::filesystem::path& folder);

/// A hard link at `destination` to `source`; where that fails, a copy of its
/// contents and permissions ("copying {} to {}" when that fails too). Blocking.
Status link_or_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Recreates `source` under `destination`: links as links (same target text),
/// folders recursively, everything else through link_or_copy. Blocking.
Status tree_link_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Below `folder` (not the folder itself), links untouched: folders and files
/// with any execute bit become 0755, other files 0644. Blocking.
Status tree_modes_set(const std::filesystem::path& folder);

/// Runs the engine once with --version. A failure to start is under "starting
/// tovrin's engine"; an unsuccessful end is "tovrin's engine needs a newer Linux
/// than this one: glibc 2.39, as Ubuntu 24.04, Debian 13 and Fedora 40 have"
/// when its error output names a GLIBC_ version, else "tovrin's engine doesn't
/// start on this computer". What it printed is never shown.
Task<Status> engine_start_check(std::filesystem::path program);

}  // namespace tovrin::install
