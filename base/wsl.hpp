// Whether this Linux runs under the Windows Subsystem for Linux, and which.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

/// This Linux under the Windows Subsystem for Linux.
struct WslFacts {
  std::optional<std::string> distribution;
  std::uint8_t version = 2;  // 1 or 2
  bool operator==(const WslFacts&) const = default;
};
/// The WSL facts from the kernel's release text and WSL_DISTRO_NAME: nothing
/// when the release holds no "microsoft" (any case) and no name is set; version
/// 1 when the trimmed release is at least 10 bytes and ends with "-Microsoft".
std::optional<WslFacts> wsl_facts_from(std::string_view release, std::optional<std::string_view> distribution);
/// The facts of this computer, worked out once per process and kept (any thread).
std::optional<WslFacts> wsl_facts();
/// Windows PowerShell's full path under /mnt/c when something stands there (a
/// link too, followed or not), else "powershell.exe" to be found on PATH.
std::string powershell_program();

}  // namespace tovrin
