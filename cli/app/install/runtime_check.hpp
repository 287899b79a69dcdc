// Checking an unpacked engine runtime against its own manifest.json, file by
// file, and linking its identical files to one copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tovrin::install {

/// Every file `manifest.json` lists under "files" and "tools" must lie inside
/// the folder, be a plain file (a link is not) and have the SHA-256 given;
/// the manifest's runtime id must be `id`. Files with the same contents are
/// then hard-linked to one copy (where links can't be made they stay). Gives
/// the bytes the runtime takes on disk. Blocking: reads every file once.
Result<std::uint64_t> runtime_manifest_check(const std::filesystem::path& folder, std::string_view id);

}  // namespace tovrin::install
