// The texts of what the model read at a past step, part by part, rebuilt from
// the task's record lines: for the tree's readings and the exported page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/past_step.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/tui/tree/task_tree.hpp"

namespace tovrin::tui {

/// One text or none per part, in order: each part as the model read it at
/// `step`, from the task's record values. Pure.
std::vector<std::optional<std::string>> step_part_texts(const std::vector<json::Json>& records, std::uint32_t step,
                                                        const std::vector<TreePart>& parts);

/// The task's records looked through once, for a reader of many steps (the
/// export); `records` must outlive it. Pure.
std::shared_ptr<const agent::PastRecords> step_texts_index(const std::vector<json::Json>& records);
/// `step_part_texts` over records looked through already. Pure.
std::vector<std::optional<std::string>> step_part_texts(const agent::PastRecords& records, std::uint32_t step,
                                                        const std::vector<TreePart>& parts);

/// The same from the task's record file (`tree.path`); every entry none when
/// the file can't be read. Blocking.
std::vector<std::optional<std::string>> step_part_texts(const TaskTree& tree, std::uint32_t step,
                                                        const std::vector<TreePart>& parts,
                                                        const agent::LineSealing* sealing = nullptr);

/// The same for a step of helper `helper`, whose records live in its parent
/// task's record file. Blocking.
std::vector<std::optional<std::string>> helper_step_part_texts(const TaskTree& parent, std::uint32_t helper,
                                                               std::uint32_t step, const std::vector<TreePart>& parts,
                                                               const agent::LineSealing* sealing = nullptr);

/// One part's text as the model read it at `step`, from the task's record
/// file: for helper `helper`'s step when one is given, else the task's own.
/// None when the file can't be read or doesn't hold it. Blocking.
std::optional<std::string> step_read_text(const TaskTree& tree, std::optional<std::uint32_t> helper, std::uint32_t step,
                                          const TreePart& part, const agent::LineSealing* sealing = nullptr);

}  // namespace tovrin::tui
