// The memory commands in the session worker.
#include "cli/session/worker/memory_commands.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace memory = agent::memory;

}  // namespace

void memory_waiting_lines(const std::vector<memory::Note>& notes, std::vector<std::string>& lines) {
  for (const memory::Note& n : notes)
    if (n.state == memory::NoteState::proposed && !n.replaced_ms)
      lines.push_back(
          fmt::format("{} waiting for you: {}: {}", n.id, memory::note_kind_word(n.kind), outside_line(n.text)));
}

std::optional<std::vector<std::string>> memory_list_lines(const memory::MemoryNotes* store) {
  if (!store) return std::nullopt;
  std::vector<std::string> lines;
  for (const memory::Note& n : store->saved.notes) {
    if (!memory::note_live(n) || (store->flag && n.grove)) continue;
    lines.push_back(fmt::format("{} {}: {}{}", n.id, memory::note_kind_word(n.kind), outside_line(n.text),
                                memory::memory_note_stale(*store, n) ? " (may be out of date)" : ""));
  }
  memory_waiting_lines(store->saved.notes, lines);
  return lines;
}

std::string memory_list_words(const memory::MemoryNotes* store) {
  const std::optional<std::vector<std::string>> listed = memory_list_lines(store);
  if (!listed) return std::string(memory::kMemoryOff);
  const std::vector<std::string>& lines = *listed;
  if (lines.empty()) return "no memories for this project yet";
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : " \u00b7 ") + line;
  return fmt::format("memories: {}; /memory keep N or /memory forget N", joined);
}

std::pair<std::string, bool> memory_keep_or_forget(memory::MemoryNotes* store, std::uint64_t n, bool keep) {
  const std::string none = fmt::format("there's no memory {} to change", n);
  if (!store) return {none, false};
  auto changed = keep ? memory::memory_note_accept(*store, n) : memory::memory_note_retire(*store, n);
  if (!changed) return {fmt::format("couldn't change memory {}: {}", n, changed.error().text()), true};
  if (!*changed) return {none, false};
  return {keep ? fmt::format("memory {} kept", n) : fmt::format("memory {} forgotten; it can be restored", n), false};
}

std::string memory_remember_words(memory::MemoryNotes* store, std::string_view words) {
  memory::KeepResult kept = memory::memory_command(store, words);
  if (!kept) return kept.error();
  return fmt::format("remembered as memory {}", *kept);
}

std::string init_message_with_survey(std::string_view message, const std::vector<agent::OverviewSection>& overview) {
  std::string out(message);
  if (overview.empty()) return out;
  out += "\n\nWhat tovrin code keeps about this project now (its rules files, skills, memories and tasks):\n";
  out += agent::overview_text(overview);
  return out;
}

Task<void> memory_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events) {
  memory::MemoryNotes* store = task.memory_notes ? &*task.memory_notes : nullptr;
  const std::uint64_t n = command.number.value_or(0);
  switch (static_cast<MemoryForm>(command.byte)) {
    case MemoryForm::list: worker_send_notice(events, co_await run_blocking([store] { return memory_list_words(store); })); co_return;
    case MemoryForm::keep:
    case MemoryForm::forget: {
      const bool keep = static_cast<MemoryForm>(command.byte) == MemoryForm::keep;
      auto [words, failure] = co_await run_blocking([store, n, keep] { return memory_keep_or_forget(store, n, keep); });
      worker_send_notice(events, std::move(words), failure);
      co_return;
    }
    case MemoryForm::remember: {
      const std::string& words = command.text;
      worker_send_notice(events, co_await run_blocking([store, &words] { return memory_remember_words(store, words); }));
      co_return;
    }
    case MemoryForm::init: {
      // The overview shows as a card, and the message goes with the survey for the model.
      const agent::LineSealing* sealing = task.options.record_sealing.get();
      std::vector<agent::OverviewSection> sections =
          co_await run_blocking([&task, sealing] { return agent::project_overview(task, sealing); });
      worker_events::MessageToSend send{init_message_with_survey(command.text, sections), command.text, {}};
      for (agent::OverviewSection& s : sections) send.overview.emplace_back(std::move(s.heading), std::move(s.text));
      events.send(std::move(send));
      co_return;
    }
    default: worker_send_notice(events, "/memory lists this project's memories; /memory keep N or /memory forget N"); co_return;
  }
}

}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

constexpr std::string_view kRulesFileName = "TOVRIN.md";
constexpr std::string_view kRulesFileHeader =
    "# TOVRIN.md\n\nNotes for coding agents, kept by the people who work here.\n\n";

std::vector<std::string_view> promote_lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::variant<PromotePlan, std::string> memory_promote_plan(const agent::memory::MemoryNotes* store,
                                                           const std::filesystem::path& project, std::uint64_t n) {
  namespace memory = agent::memory;
  if (!store) return std::string(memory::kMemoryOff);
  const memory::Note* note = memory::memory_note_find(store->saved.notes, n);
  if (!note || (note->state != memory::NoteState::sapwood && note->state != memory::NoteState::heartwood))
    return fmt::format("there's no memory {} in use to promote", n);
  PromotePlan plan;
  plan.line = fmt::format("- {}: {}", memory::note_kind_word(note->kind), note->text);
  const std::filesystem::path path = project / kRulesFileName;
  std::error_code ec;
  plan.new_file = !std::filesystem::exists(path, ec);
  auto read = files::read_file(path);
  // Only a file that isn't there counts as empty: one there that can't be read
  // (too large, not a file) would be replaced, its text lost.
  if (!read && read.error().os_errno() != ENOENT && read.error().os_errno() != ENOTDIR)
    return fmt::format("TOVRIN.md can't be read, so memory {} wasn't promoted: {}", n,
                       read.error().innermost());
  const std::string old = read ? *read : std::string();
  const std::string_view kept = trim_white_space_end(old);
  std::size_t kept_lines = 0;
  if (!trim_white_space(old).empty()) {
    plan.text = std::string(kept) + "\n" + plan.line + "\n";
    kept_lines = promote_lines_of(kept).size();
  } else {
    plan.text = std::string(kRulesFileHeader) + plan.line + "\n";
  }
  const std::vector<std::string_view> lines = promote_lines_of(plan.text);
  for (std::size_t i = kept_lines; i < lines.size(); ++i)
    plan.added.push_back(agent::runner::DiffLine{std::nullopt, std::string(lines[i]), '+'});
  return plan;
}

std::pair<std::string, bool> memory_promote_write(agent::TurnState& task, std::uint64_t n, const PromotePlan& plan) {
  const std::filesystem::path path = task.folder / kRulesFileName;
  if (auto written = files::write_file_atomic(path, plan.text, files::kPublicFileMode); !written)
    return {fmt::format("couldn't write TOVRIN.md: {}", written.error().innermost()), true};
  agent::turn_trust_note_use(task, {std::string(kRulesFileName)});
  (void)agent::turn_reload_rules(task);
  // The line is in the rules file either way: a failed save of the store is dropped.
  if (task.memory_notes) (void)agent::memory::memory_note_retire(*task.memory_notes, n);
  agent::turn_record(task, "graft", json::Json{{"note", n}, {"line", plan.line}});
  return {fmt::format("TOVRIN.md now says {}", outside_line(plan.line)), false};
}

}  // namespace tovrin::tui::rozadu
