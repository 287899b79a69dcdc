// Whether this process is the sandbox helper or the program proper.
#pragma once

#include <string>
#include <vector>

namespace tovrin::agent {

/// The first argument that turns the process into the sandbox helper.
inline constexpr const char* kSandboxHelperWord = "__rozadu-sandbox";

/// Marks the process as the program proper; when the first argument after the
/// program's name is exactly kSandboxHelperWord, runs the sandbox helper with the
/// arguments after it and never returns. Call once, first thing, on the main thread.
void sandbox_helper_check(const std::vector<std::string>& args);

/// True once `sandbox_helper_check` has marked the process as the program proper:
/// the sandbox then starts this program's own file as its helper.
bool is_program_proper();

}  // namespace tovrin::agent
