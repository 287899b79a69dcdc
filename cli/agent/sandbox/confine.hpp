// What the sandbox helper does to itself before it starts the command: the
// capability check, no-new-privileges, Landlock and the seccomp filter.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovrin::agent {

/// The operating system's words for an error number: "<description> (os error N)".
std::string os_error_text(int err);

/// Fails with "capabilities remain" when an effective or permitted capability is
/// left, or with the capget error. Returns nothing when none remains.
std::optional<std::string> confine_check_capabilities();

/// Sets no-new-privileges; returns the failure message.
std::optional<std::string> confine_no_new_privs();

/// Makes the whole file system read-only except `writable` (paths that can't be
/// opened are skipped). A kernel without Landlock, or with one too old to guard
/// truncation, is refused: the command never runs with its file system unconfined.
std::optional<std::string> confine_landlock(const std::vector<std::string>& writable);

/// Installs the system-call filter on this (only) thread; returns the failure message.
std::optional<std::string> confine_seccomp();

}  // namespace tovrin::agent
