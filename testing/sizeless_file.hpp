// Kernel files whose stated size is 0 but which read on for megabytes: a file
// that holds more than its size says, for tests of reads capped by what they read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tovrin::testing {

/// `file` (the kernel's symbol list unless another is named, such as this
/// process's page map) when it is a regular file whose stated size is 0 and
/// which reads more than `bytes`; nothing where that can't be had here.
std::optional<std::filesystem::path> sizeless_file_holding_more_than(
    std::uint64_t bytes, const std::filesystem::path& file = "/proc/kallsyms");

}  // namespace tovrin::testing
