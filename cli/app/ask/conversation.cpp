// Conversations: making, keeping, going on from a kept one, and the history's
// numbering of kept conversations and tasks.
#include "cli/app/ask/conversation.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/hex_prefix.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/history/history_store.hpp"

namespace tovrin::app::ask {
namespace {

using json::Json;

std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TalkConversation new_talk_conversation(bool scrub, std::optional<std::string> home, std::optional<std::string> git_name) {
  TalkConversation c;
  c.scrubber = scrubber_new(std::move(home), std::move(git_name));
  c.scrub = scrub;
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  c.id = hex_lower_first_bytes(bytes, bytes.size());
  return c;
}

void conversation_attach_history(TalkConversation& conversation, std::optional<std::filesystem::path> folder) {
  if (!folder) return;
  conversation.folder = std::move(folder);
  conversation.file.reset();
  conversation.kept.reset();
}

void conversation_record_append(TalkConversation& conversation, const ConversationPlace& place, std::string_view kind,
                                Json fields) {
  if (conversation.kept) {
    agent::record_write(&*conversation.kept, kind, std::move(fields));
    return;
  }
  if (!conversation.folder) return;
  if (!conversation.file) {
    auto made = agent::record_file_create(*conversation.folder, agent::task_id_new(), record_line_sealing());
    if (!made) return;
    conversation.file.emplace(std::move(*made));
    Json opening{{"tier", place.group ? "grove" : "forest"}, {"model", place.model}};
    opening["grove"] = place.group ? Json(*place.group) : Json(nullptr);
    agent::record_write(&*conversation.file, "conversation", std::move(opening));
  }
  agent::record_write(&*conversation.file, kind, std::move(fields));
}

Result<TalkConversation> load_kept_conversation(const std::filesystem::path& path, bool scrub,
                                            std::optional<std::string> home, std::optional<std::string> git_name) {
  auto records = agent::read_file_lines(path, record_line_sealing().get());
  if (!records) return std::unexpected(std::move(records).error());
  TalkConversation c = new_talk_conversation(scrub, std::move(home), std::move(git_name));
  std::optional<std::string> pending;
  for (const Json& record : *records) {
    if (!record.is_object()) continue;
    const std::string kind = text_of(record, "record");
    if (kind == "question") {
      pending = text_of(record, "text");
    } else if (kind == "answer" && pending) {
      std::string answer = text_of(record, "text");
      if (answer.empty()) continue;
      std::string question = std::move(*pending);
      pending.reset();
      if (scrub) {
        question = scrub_text(c.scrubber, question);
        answer = scrub_text(c.scrubber, answer);
      }
      c.messages.push_back(Json{{"role", "user"}, {"content", std::move(question)}});
      c.messages.push_back(Json{{"role", "assistant"}, {"content", std::move(answer)}});
    }
  }
  if (c.messages.empty()) return fail("that conversation has no answers to go on from");
  c.folder = path.parent_path();
  // Opened as every record file that goes on is: a last line left without its
  // line end gets one first, so the next record starts a line of its own.
  auto kept = agent::record_file_open_append(path, record_line_sealing());
  if (!kept) return std::unexpected(std::move(kept).error());
  c.kept.emplace(std::move(*kept));
  return c;
}

std::vector<std::pair<std::string, std::string>> conversation_exchanges(const TalkConversation& conversation) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto content = [](const Json& m) -> const std::string* {
    auto it = m.find("content");
    return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // The messages hold what the model is sent (scrubbed again when the
  // conversation scrubs); the person reads each exchange restored.
  for (std::size_t i = 0; i + 1 < conversation.messages.size(); i += 2) {
    const std::string* question = content(conversation.messages[i]);
    const std::string* answer = content(conversation.messages[i + 1]);
    if (question && answer)
      out.emplace_back(restore_whole_text(conversation.scrubber, *question),
                       restore_whole_text(conversation.scrubber, *answer));
    else
      out.emplace_back(question ? *question : std::string(), answer ? *answer : std::string());
  }
  return out;
}

std::vector<KeptRecord> history_records_read(const std::filesystem::path& home) {
  std::vector<KeptRecord> out;
  for (HistoryItem& item : history_list(home)) out.push_back(KeptRecord{std::move(item.path), item.at_ms, item.is_task});
  return out;
}

Result<std::filesystem::path> kept_record_pick(const std::vector<KeptRecord>& records, std::uint64_t n) {
  constexpr std::string_view kNothing = "no conversation to go on with: tovrin history lists what's kept";
  if (n == 0) {
    for (const KeptRecord& r : records)
      if (!r.is_task) return r.path;
    return fail(std::string(kNothing));
  }
  if (records.size() < n) return fail(std::string(kNothing));
  const KeptRecord& r = records[n - 1];
  if (r.is_task) return fail(fmt::format("{} in tovrin history is a tovrin code task: tovrin code --resume picks those up", n));
  return r.path;
}

Result<std::filesystem::path> resume_conversation_pick(const std::filesystem::path& home, std::uint64_t n) {
  return kept_record_pick(history_records_read(home), n);
}

}  // namespace tovrin::app::ask
