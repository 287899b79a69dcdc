// What the model read at a past step, rebuilt from the record lines.
#include "cli/tui/tree/step_texts.hpp"


namespace tovrin::tui {

namespace {

std::vector<agent::ReadPart> st_read_parts(const std::vector<TreePart>& parts) {
  std::vector<agent::ReadPart> out;
  out.reserve(parts.size());
  for (const TreePart& p : parts) out.push_back(agent::ReadPart{p.kind, p.text, p.id, p.step});
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> step_part_texts(const std::vector<json::Json>& records, std::uint32_t step,
                                                        const std::vector<TreePart>& parts) {
  return agent::parts_text_at_step(records, step, st_read_parts(parts));
}

std::shared_ptr<const agent::PastRecords> step_texts_index(const std::vector<json::Json>& records) {
  return std::make_shared<const agent::PastRecords>(records);
}

std::vector<std::optional<std::string>> step_part_texts(const agent::PastRecords& records, std::uint32_t step,
                                                        const std::vector<TreePart>& parts) {
  return records.parts(step, st_read_parts(parts));
}

std::vector<std::optional<std::string>> step_part_texts(const TaskTree& tree, std::uint32_t step,
                                                        const std::vector<TreePart>& parts,
                                                        const agent::LineSealing* sealing) {
  auto records = agent::read_file_lines(tree.path, sealing);
  if (!records) return std::vector<std::optional<std::string>>(parts.size());
  return step_part_texts(*records, step, parts);
}

std::vector<std::optional<std::string>> helper_step_part_texts(const TaskTree& parent, std::uint32_t helper,
                                                               std::uint32_t step, const std::vector<TreePart>& parts,
                                                               const agent::LineSealing* sealing) {
  auto records = agent::read_file_lines(parent.path, sealing);
  if (!records) return std::vector<std::optional<std::string>>(parts.size());
  return step_part_texts(agent::helper_records(*records, helper, parent.mode), step, parts);
}

std::optional<std::string> step_read_text(const TaskTree& tree, std::optional<std::uint32_t> helper, std::uint32_t step,
                                          const TreePart& part, const agent::LineSealing* sealing) {
  const agent::StepPartRequest request = agent::step_part_request_of(agent::ReadPart{part.kind, part.text, part.id, part.step});
  if (helper) return agent::helper_step_part_from_file(tree.path, *helper, step, request, sealing);
  return agent::step_part_from_file(tree.path, step, request, sealing);
}

}  // namespace tovrin::tui
