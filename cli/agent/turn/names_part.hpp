// The task's title the turn takes from the person's first message. The rules
// are the names' (cli/agent/names: titles, names, finding kept tasks), which
// define it in names/titles.cpp.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::agent {

/// The task's short title from the person's message, by fixed rules (first
/// sentence of the first line, no lead-in politeness, at most 8 words and 50
/// characters). Never empty. Pure.
std::string task_title_from_message(std::string_view message);

}  // namespace tovrin::agent
