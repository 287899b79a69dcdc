// What a kept task carries besides its conversation (its attempts, side
// questions, helper count and rules read for calls): reopening a task fills it
// from the record; going back and the attempts change its attempts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/checkpoints_part.hpp"

namespace tovrin::agent {

/// One attempt kept by a rewind: the conversation then, with its files and
/// its undo list (empty for one read back from a record).
struct EarlierAttempt {
  std::vector<json::Json> messages;
  std::vector<json::Json> yours;
  std::vector<json::Json> marks;  // each {"at", "files", "text", "yours"}
  std::string files;              // empty: none were kept
  std::vector<CheckpointPair> undo;
};

/// The last side question and its answer.
struct PendingAside {
  std::uint32_t n = 0;
  std::string question;
  std::string answer;
  std::uint64_t cost = 0;
  std::uint32_t step = 0;
};

struct KeptExtras {
  std::uint32_t attempt = 1;        // the number of the current attempt
  std::uint32_t next_attempt = 2;  // the number the next kept attempt gets
  std::map<std::uint32_t, EarlierAttempt> attempts;
  std::uint32_t asides = 0;
  std::optional<PendingAside> pending_aside;
  std::uint32_t helpers_started = 0;
  std::map<std::string, std::pair<std::string, std::uint64_t>> rules_read;  // rules file -> (call, tokens)
  std::map<std::string, std::string> reviewed;                              // path -> its "now" text
};

}  // namespace tovrin::agent
