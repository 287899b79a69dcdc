// Sections of the read tool beside plain files: kept command outputs and pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::tools {

/// One path's answer inside a read call.
struct Section {
  std::string title;
  std::string text;
  bool read_ok = false;
};

/// The call's line arguments: as settled (from ≥ 1, lines ≤ 2,000) and as given.
struct ReadArgs {
  std::uint64_t from = 1;
  std::uint64_t lines = 250;
  std::optional<std::uint64_t> from_given;
  std::optional<std::uint64_t> lines_given;
};

/// "run:N" (a step's kept output) or "run:bgN" (a background command's output).
Section run_output_section(ToolContext& ctx, const std::string& path, const ReadArgs& args);
/// A file whose first bytes are a picture signature.
Section picture_section(ToolContext& ctx, const std::string& path, const std::string& bytes);
/// The whole file (links followed), errors carrying errno.
Result<std::string> read_whole_file(const fs::path& path);

}  // namespace tovrin::tools
