// A part of what the model read at a step the task took earlier, rebuilt from
// the task's record file: the turn no longer holds those messages, so the tree
// and the export take the text from the lines the turn wrote at the time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/turn/record.hpp"

namespace tovrin::agent {

/// Which part of a past step to read, as the view names it.
struct StepPartRequest {
  std::string kind;                         // the part's kind ("instructions", "result", "yours", …)
  std::string key;                          // the part's key text: a pinned file's path, a result's label
  std::optional<std::string> text_key;      // `text_key_hex12` of the part's text, when the view has it
  std::optional<std::uint32_t> step_filter; // which step's message, reply or result to take
};

/// The part's text as the model read it at `step`, or none when the records
/// don't hold it (no "step" record of that step, no record of that kind, a
/// piece whose range leaves its text or cuts a character). Pure.
std::optional<std::string> step_part_from_records(const std::vector<json::Json>& records, std::uint32_t step,
                                                  const StepPartRequest& request);

/// A helper's own records out of its parent's: the parent's "helper_…" lines
/// of helper `helper` (all but "helper_done") with the prefix taken off, after
/// a "task" line holding the helper's start time and `mode`. Pure.
std::vector<json::Json> helper_records(const std::vector<json::Json>& records, std::uint64_t helper,
                                       std::string_view mode);

/// `step_part_from_records` over a record file's lines; none when the file
/// can't be read. Blocking.
std::optional<std::string> step_part_from_file(const std::filesystem::path& path, std::uint32_t step,
                                               const StepPartRequest& request, const LineSealing* sealing = nullptr);
/// The same for helper `helper`'s step, over its parent task's record file.
/// Blocking.
std::optional<std::string> helper_step_part_from_file(const std::filesystem::path& path, std::uint64_t helper,
                                                      std::uint32_t step, const StepPartRequest& request,
                                                      const LineSealing* sealing = nullptr);

/// One part as a step's "context" record lists it: kind, label, the text's
/// key and the step it comes from.
struct ReadPart {
  std::string kind;
  std::string label;
  std::optional<std::string> id;
  std::optional<std::uint32_t> step;
};

/// The request a listed part makes: its kind, its label as the key text, its
/// id as the text key and its step as the step filter. Pure.
StepPartRequest step_part_request_of(const ReadPart& part);

/// Every part of one step as the model read it, rebuilt from the task's
/// records (none for a part they can't rebuild): one entry per part, in order. Pure.
std::vector<std::optional<std::string>> parts_text_at_step(const std::vector<json::Json>& records, std::uint32_t step,
                                                           const std::vector<ReadPart>& parts);

/// A task's records looked through once, for reading many parts of many
/// steps (a long task's export reads every part of every step): the same
/// answers as `step_part_from_records`, each found by a lookup instead of a
/// walk over the records. Holds a reference to `records`, which must outlive it.
class PastRecords {
 public:
  explicit PastRecords(const std::vector<json::Json>& records);
  ~PastRecords();
  PastRecords(const PastRecords&) = delete;
  PastRecords& operator=(const PastRecords&) = delete;

  std::optional<std::string> part(std::uint32_t step, const StepPartRequest& request) const;
  std::vector<std::optional<std::string>> parts(std::uint32_t step, const std::vector<ReadPart>& parts) const;

 private:
  struct Index;
  const std::vector<json::Json>& records_;
  std::unique_ptr<Index> index_;
};

}  // namespace tovrin::agent
