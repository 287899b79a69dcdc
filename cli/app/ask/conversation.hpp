// The conversation of `ask` and `chat`: the messages that go with the next
// question, the scrubber that hides this person's secrets in what is sent, and
// the kept record file in the history; making one, going on from a kept one,
// and finding which kept one `chat --continue N` means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/secrets/scrub.hpp"
#include "cli/app/settings/runner_helpers.hpp"

namespace tovrin::app::ask {

/// Where a conversation's questions go, as its records name it.
struct ConversationPlace {
  std::optional<std::string> group;  // none: the public network
  std::string model;
};

struct TalkConversation {
  Scrubber scrubber;
  bool scrub = true;
  std::vector<json::Json> messages;  // {"role", "content"}, as sent
  std::string id;                    // 32 lowercase hexadecimal digits
  std::optional<std::filesystem::path> folder;  // the history folder; none: nothing is kept
  std::optional<agent::RecordFile> file;        // a record file made by this conversation
  std::optional<agent::RecordFile> kept;        // a kept record file gone on with
};

/// A new conversation: no messages, no record file, a fresh id.
TalkConversation new_talk_conversation(bool scrub, std::optional<std::string> home, std::optional<std::string> git_name);

/// Keeps the conversation's records in `folder` from now on (forgetting any
/// record file); none changes nothing.
void conversation_attach_history(TalkConversation& conversation, std::optional<std::filesystem::path> folder);

/// Appends one record; on the first, makes the record file (0600, in a 0700
/// folder) with its "conversation" record. A failure loses the record only.
/// Blocking.
void conversation_record_append(TalkConversation& conversation, const ConversationPlace& place, std::string_view kind,
                                json::Json fields);

/// A conversation rebuilt from a kept record file, ready to go on in the same
/// file. Blocking.
Result<TalkConversation> load_kept_conversation(const std::filesystem::path& path, bool scrub,
                                            std::optional<std::string> home, std::optional<std::string> git_name);

/// The conversation's exchanges so far: (question, answer) pairs.
std::vector<std::pair<std::string, std::string>> conversation_exchanges(const TalkConversation& conversation);

/// One kept conversation or task, as the history lists them.
struct KeptRecord {
  std::filesystem::path path;
  std::uint64_t at_ms = 0;
  bool is_task = false;
};

/// The history's numbered list (`history_list`): kept conversations that hold
/// a question and tovrin code tasks, newest first, so `chat --continue N` and
/// `history N` count alike. Never fails. Blocking.
std::vector<KeptRecord> history_records_read(const std::filesystem::path& home);

/// Of the history's numbered list, the conversation `chat --continue N` goes on
/// with (N 0: the newest that is not a code task), or the person's words for
/// none or a code task. Pure.
Result<std::filesystem::path> kept_record_pick(const std::vector<KeptRecord>& records, std::uint64_t n);
/// The kept conversation `chat --continue N` goes on with: the home folder's
/// numbered list (`history_records_read`) picked from by `kept_record_pick`.
/// Blocking.
Result<std::filesystem::path> resume_conversation_pick(const std::filesystem::path& home, std::uint64_t n);

}  // namespace tovrin::app::ask
