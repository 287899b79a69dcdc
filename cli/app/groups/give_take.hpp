// Give-and-take: per friend, the machine time the person's computers and a
// friend's computers spent on each other's jobs. Never money and never shown to
// a friend: the owner's computers keep and exchange it only to decide which
// friend goes next on them. Each computer adds only under its own node id, and
// copies are combined by the larger amount, so exchanges may repeat or cross.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/files.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/give_take_store.hpp"
#include "cli/app/places/answer.hpp"
#include "network/proto/model_list.hpp"
#include "network/rings-core/group_wire.hpp"

namespace tovrin::app::groups {

using rings::DayCounts;
using rings::GiveAndTake;
using rings::GiveTakeDays;

// ---- the record and its file ----

/// Days a count is kept and weighed.
inline constexpr std::uint32_t kGiveTakeWindowDays = 180;
/// Whole UTC days since 1970, saturating at the largest 32-bit number.
std::uint32_t give_take_day(std::uint64_t ms);
/// Whether `day` still counts for a record held on `today`.
bool give_take_in_window(std::uint32_t day, std::uint32_t today);

/// The exclusive flock on give-and-take.lock; none for memory or when the lock
/// file can't be opened (the work goes on unlocked). Blocking.
std::optional<files::FileLock> give_take_lock(const GiveTakeStore& store);
/// The record's compact JSON, as the file and the exchange carry it.
std::string give_take_text(const GiveAndTake& record);
/// A record from that text (strictly: repeated keys refused); none when it isn't one.
std::optional<GiveAndTake> give_take_read(std::string_view text);
/// The record; a missing, unreadable or malformed file reads as empty. Blocking.
GiveAndTake give_take_load(const GiveTakeStore& store);
/// Writes the record whole (0600, unique temporary, sync, rename). Blocking.
Status give_take_save(const GiveTakeStore& store, const GiveAndTake& record);
GiveAndTake give_take_load_locked(const GiveTakeStore& store);
/// Adds to one computer's counts of one friend on one day, saturating, then
/// drops what fell out of the window. Nothing for an empty id or label or two
/// zero amounts. A file that is there but unreadable is left as it is.
void give_take_add(const GiveTakeStore& store, std::string_view computer, std::string_view label, std::uint32_t day,
                   std::uint64_t for_them_ms, std::uint64_t for_you_ms);
/// Merges another copy (the larger amount of each day) into the stored one
/// under the lock and gives the result; an unreadable file is left unwritten.
GiveAndTake give_take_merge_locked(const GiveTakeStore& store, const GiveAndTake& other, std::uint32_t today);
void give_take_merge(GiveAndTake& local, const GiveAndTake& other, std::uint32_t today);
void give_take_prune(GiveAndTake& record, std::uint32_t today);

// ---- counting a job a friend's computer answers ----

/// Where counting reads and writes and what time it is.
struct GiveTakeContext {
  GiveTakeStore store;
  std::function<std::uint64_t()> clock;  // ms since 1970
  /// The model list giving each model file's reference rates.
  const proto::ModelList* list = nullptr;
};

/// One message's fingerprint: the SHA-256 of its compact JSON and its length.
struct MessageDigest {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t length = 0;
};
/// One fingerprint per element of a request's "messages" (none when it isn't a list).
std::vector<MessageDigest> message_digests(const json::Json& messages);

/// (text tokens, pictures' weight) of a chat request's prompt.
std::pair<std::uint64_t, std::uint64_t> request_prompt_estimate(const json::Json& request);

/// One job's measure while its answer streams.
struct GiveTakeNote {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::array<std::uint8_t, 32>> model_sha256;
  std::string label;
  std::string me;      // this computer's node id in hex, empty when unknown
  NodeId answerer{};
  std::string line;    // the unfinished last line
  std::string captured;
  // Whether the answer may be one JSON object, so that it is worth capturing.
  enum class Capture { undecided, yes, no } capture = Capture::undecided;
  GiveTakeContext context;
  std::uint64_t estimated_prompt = 0;
  std::uint64_t max_completion = 8192;
  double cached_share = 0;
};
inline constexpr std::size_t kGiveTakeCaptureBytes = std::size_t{4} << 20;

/// The receipt in a header or receipt line, only when it reads strictly and
/// its signature verifies under the answering computer's node id.
std::optional<rings::Receipt> receipt_from_text(std::string_view text, const std::array<std::uint8_t, 32>& answerer);
/// Starts a job's note: estimates, this computer's node id (read from the home
/// folder when the store is one, else `me`), the cached share against the last
/// messages sent to that computer for that model. Blocking (reads the node key).
GiveTakeNote give_take_note_new(GiveTakeContext context, std::string label, const NodeId& answerer,
                                const json::Json& request, const std::optional<std::string>& receipt,
                                std::string me = {});
void give_take_note_feed(GiveTakeNote& note, std::string_view chunk);
void give_take_usage_take(GiveTakeNote& note, const json::Json& usage);
/// The job's milliseconds by the model list's rates, when they can be had.
std::optional<std::uint64_t> give_take_note_ms(GiveTakeNote& note);
/// Records the job's time for you; whether something was recorded. Blocking.
bool give_take_note_finish(GiveTakeNote& note);

/// The answer's body passed on unchanged while the note is fed; at its end the
/// note is finished off the async threads, unless a chunk failed. Dropped
/// early, nothing is counted.
places::ChunkSource give_take_watch_answer(places::ChunkSource body, std::shared_ptr<GiveTakeNote> note);

// ---- exchange between the owner's computers ----

inline constexpr std::string_view kGiveTakePath = "/v1/groves/give-and-take";
inline constexpr std::string_view kGiveTakeRefusal = "give-and-take goes only between one owner's own computers";
/// What serving an exchange answers: 200 with the merged record, or 403.
struct GiveTakeServed {
  int status = 200;
  std::string body;
};
/// Serves one computer's record. Blocking (group files, node key, the file).
GiveTakeServed give_take_serve(const std::filesystem::path& home, std::uint64_t now_ms, const NodeId& asker,
                               std::string_view body);

// ---- who goes sooner and the report ----

struct GiveTakeSums {
  double you = 0;   // seconds their computers did for yours
  double them = 0;  // seconds yours did for theirs
};
GiveTakeSums give_take_friend_sums(const GiveAndTake& record, std::string_view label, std::uint32_t today);
/// 0.25 to 2: above 1 a friend goes sooner on this person's computers.
double give_take_factor_of(const GiveTakeSums& sums);
/// The factor from the stored record today. Blocking.
double give_take_factor(const GiveTakeStore& store, std::uint64_t now_ms, std::string_view label);
struct GiveTakeWords {
  std::string words;
  std::string goes;  // "sooner", "later" or "neither"
};
GiveTakeWords give_take_words(const GiveTakeSums& sums);
std::vector<std::string> give_take_friends_in_file(const GiveAndTake& record);
std::vector<std::string> grove_peer_friend_labels(const People& people);

struct GiveTakeLine {
  std::string label;
  GiveTakeWords words;
};
struct GiveTakeReport {
  std::vector<GiveTakeLine> lines;
  std::optional<std::string> group;
};
/// Blocking.
Result<GiveTakeReport> give_take_report(const std::filesystem::path& home, const std::optional<std::string>& group,
                                        std::uint64_t now_ms);
json::Json give_take_report_json(const GiveTakeReport& report);
std::string give_take_report_text(const GiveTakeReport& report);

}  // namespace tovrin::app::groups

namespace tovrin::tui {
class Buffer;
struct Theme;
}  // namespace tovrin::tui

namespace tovrin::app::groups {
/// What the give-and-take page shows: the group asked for (none: all of the
/// person's), and a row per friend with its words.
struct GiveAndTakeView {
  struct Row {
    std::string name;
    std::string text;
  };
  std::optional<std::string> group;
  std::vector<Row> rows;
};
GiveAndTakeView give_and_take_view(const GiveTakeReport& report);
/// Draws the page over the whole buffer. Never fails.
void give_and_take_draw(tui::Buffer& buf, const GiveAndTakeView& view, const tui::Theme& theme);
/// Shows the report full screen until the person leaves it. Blocking.
Status give_take_page_show(const GiveTakeReport& report);
}  // namespace tovrin::app::groups
