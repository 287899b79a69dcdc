// The question one of a task's looking helpers puts to the person about one
// of its calls.
#pragma once

#include <optional>
#include <string>

namespace tovrin::agent {

/// The question one of the task's looking helpers puts to the person about one
/// of its calls, as the helper's calls fill it.
struct CardQuestion {
  enum class Kind { Command, Reading };
  Kind kind = Kind::Command;
  std::string subject;                    // the command, or the path asked about
  std::string reason;                     // reading: why it asks
  std::string who;                        // "helper {n} needs it for its job"
  std::optional<std::string> rule_line;   // command: "Your permission asks every time: ask {rule}."
  std::optional<std::string> command;     // reading: the command that names the path
  bool operator==(const CardQuestion&) const = default;
};

}  // namespace tovrin::agent
