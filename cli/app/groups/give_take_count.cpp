// Counting a job a friend's computer answered: the time it took there, in the
// model list's reference terms rather than the friend's own clock, added to
// `for_you` under this computer's node id.
#include <string.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/encodings.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/app/groups/give_take.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::groups {

namespace {

std::optional<std::uint64_t> give_take_whole(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The messages last sent to each computer for each model: "sent lock".
struct SentTable {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, std::vector<MessageDigest>> sent;
};
SentTable& give_take_sent_table() {
  static SentTable table;
  return table;
}

void give_take_take_receipt(GiveTakeNote& note, const rings::Receipt& receipt) {
  note.prompt_tokens = receipt.prompt_tokens;
  note.completion_tokens = receipt.generated_tokens;
  note.model_sha256 = receipt.model_sha256;
}

// "watch lock" and the note it guards while the answer streams.
struct GiveTakeWatch {
  std::mutex lock;
  std::shared_ptr<GiveTakeNote> note;
  bool failed = false;
};

}  // namespace

std::vector<MessageDigest> message_digests(const json::Json& messages) {
  std::vector<MessageDigest> out;
  if (!messages.is_array()) return out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    std::string text;
    try {
      text = json::dump_compact(m);
    } catch (...) {
      text.clear();
    }
    out.push_back({sha256_of(text), text.size()});
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> request_prompt_estimate(const json::Json& request) {
  static const json::Json empty = json::Json::array();
  const json::Json* messages = &empty;
  if (auto it = request.find("messages"); it != request.end() && it->is_array()) messages = &*it;
  const std::uint64_t all = json::dump_compact(*messages).size();
  const std::uint64_t pictures = agent::picture_bytes_in_json(*messages);
  std::uint64_t text = bytes_token_estimate(all > pictures ? all - pictures : 0);
  if (auto tools = request.find("tools"); tools != request.end() && !tools->is_null())
    text += bytes_token_estimate(json::dump_compact(*tools).size());
  std::vector<json::Json> list(messages->begin(), messages->end());
  return {text, agent::pictures_total_weight(list)};
}

std::optional<rings::Receipt> receipt_from_text(std::string_view text, const std::array<std::uint8_t, 32>& answerer) {
  auto bytes = rings::base64url_bytes(trim_white_space(text));
  if (!bytes) return std::nullopt;
  auto signed_receipt = rings::canonical_decode_receipt(*bytes);
  if (!signed_receipt) return std::nullopt;
  // Only the answering computer's node key may vouch for its own work; a
  // receipt signed by any other key could inflate a count at no cost.
  if (signed_receipt->node_key != answerer || !rings::verify(*signed_receipt)) return std::nullopt;
  return signed_receipt->body;
}

GiveTakeNote give_take_note_new(GiveTakeContext context, std::string label, const NodeId& answerer,
                                const json::Json& request, const std::optional<std::string>& receipt, std::string me) {
  GiveTakeNote note;
  note.label = std::move(label);
  note.answerer = answerer;
  const auto [text, pictures] = request_prompt_estimate(request);
  note.estimated_prompt = text + pictures + 256;
  for (const char* key : {"max_completion_tokens", "max_tokens"})
    if (auto it = request.find(key); it != request.end())
      if (auto n = give_take_whole(*it)) {
        note.max_completion = *n;
        break;
      }
  if (me.empty() && context.store.folder)
    if (auto id = this_node_id(*context.store.folder)) me = rings_hex_encode(*id);
  note.me = std::move(me);
  std::string model;
  if (auto it = request.find("model"); it != request.end() && it->is_string()) model = it->get<std::string>();
  static const json::Json no_messages = json::Json::array();
  auto messages = request.find("messages");
  auto digests = message_digests(messages != request.end() ? *messages : no_messages);
  std::uint64_t total = 0;
  for (const auto& d : digests) total += d.length;
  std::optional<std::vector<MessageDigest>> before;
  {
    auto& table = give_take_sent_table();
    std::lock_guard guard(table.lock);
    auto& slot = table.sent[{hex_encode(answerer), model}];
    before = std::exchange(slot, std::move(digests));
    if (total > 0 && !before->empty()) {
      const auto& now = slot;
      std::uint64_t same = 0;
      for (std::size_t i = 0; i < std::min(now.size(), before->size()) && now[i].digest == (*before)[i].digest; ++i)
        same += now[i].length;
      note.cached_share = static_cast<double>(same) / static_cast<double>(total);
    }
  }
  note.context = std::move(context);
  if (receipt)
    if (auto r = receipt_from_text(*receipt, answerer)) give_take_take_receipt(note, *r);
  return note;
}

void give_take_usage_take(GiveTakeNote& note, const json::Json& usage) {
  if (auto it = usage.find("prompt_tokens"); it != usage.end() && !note.prompt_tokens)
    note.prompt_tokens = give_take_whole(*it);
  if (auto it = usage.find("completion_tokens"); it != usage.end() && !note.completion_tokens)
    note.completion_tokens = give_take_whole(*it);
  if (auto details = usage.find("prompt_tokens_details"); details != usage.end() && details->is_object())
    if (auto it = details->find("cached_tokens"); it != details->end())
      if (auto n = give_take_whole(*it)) note.cached_tokens = n;
}

namespace {

constexpr std::string_view kReceiptWord = ": tovrin-receipt ";
constexpr std::string_view kUsageWord = "\"usage\"";

// One whole line of the answer (its newline included): a receipt, or a data
// line that may carry the usage.
void give_take_note_line(GiveTakeNote& note, std::string_view line) {
  if (line.starts_with(": tovrin-receipt ")) {
    if (auto r = receipt_from_text(line.substr(17), note.answerer)) give_take_take_receipt(note, *r);
  } else if (line.size() >= 6 && line.starts_with("data: ")) {
    auto rest = line.substr(6);
    // Most lines of a stream carry no usage: skip the parse for them.
    if (rest.find("\"usage\"") == std::string_view::npos) return;
    // The line is read as text: bytes that aren't UTF-8 (in a model's words, say)
    // become U+FFFD rather than losing the usage beside them.
    if (auto value = json::parse_or_none(to_valid_utf8(rest)))
      if (auto usage = value->find("usage"); usage != value->end() && usage->is_object())
        give_take_usage_take(note, *usage);
  }
}

// Whether the complete lines of a chunk may hold a receipt or a usage: the one
// pass over every byte of a long answer.
bool give_take_may_count(std::string_view lines) {
  for (const std::string_view word : {kReceiptWord, kUsageWord})
    if (::memmem(lines.data(), lines.size(), word.data(), word.size()) != nullptr) return true;
  return false;
}

// The captured answer is read only as one JSON object (an answer not streamed):
// once its first byte past white space is anything else, nothing more is kept.
void give_take_note_capture(GiveTakeNote& note, std::string_view chunk) {
  if (note.capture == GiveTakeNote::Capture::no) return;
  if (note.capture == GiveTakeNote::Capture::undecided)
    for (const char c : chunk) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      const auto u = static_cast<unsigned char>(c);
      if (c == '{' || u == 0xef || u == 0xbb || u == 0xbf) {  // an object, or what may be a byte-order mark
        note.capture = GiveTakeNote::Capture::yes;
      } else {
        note.capture = GiveTakeNote::Capture::no;
        note.captured.clear();
        return;
      }
      break;
    }
  if (note.captured.size() + chunk.size() <= kGiveTakeCaptureBytes) note.captured.append(chunk);
}

}  // namespace

void give_take_note_feed(GiveTakeNote& note, std::string_view chunk) {
  give_take_note_capture(note, chunk);
  // The line begun in an earlier chunk, ended in this one or not yet.
  if (!note.line.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      note.line.append(chunk);
      return;
    }
    note.line.append(chunk.substr(0, nl + 1));
    give_take_note_line(note, note.line);
    note.line.clear();
    chunk.remove_prefix(nl + 1);
  }
  const auto last = chunk.rfind('\n');
  if (last == std::string_view::npos) {
    note.line.assign(chunk);
    return;
  }
  const std::string_view lines = chunk.substr(0, last + 1);
  note.line.assign(chunk.substr(last + 1));
  // Only a receipt line or a usage counts: lines holding neither are passed over whole.
  if (!give_take_may_count(lines)) return;
  for (std::size_t start = 0; start < lines.size();) {
    const auto end = lines.find('\n', start);
    give_take_note_line(note, lines.substr(start, end - start + 1));
    start = end + 1;
  }
}

std::optional<std::uint64_t> give_take_note_ms(GiveTakeNote& note) {
  if (!note.prompt_tokens)
    if (auto value = json::parse_or_none(note.captured); value && value->is_object())
      if (auto usage = value->find("usage"); usage != value->end() && usage->is_object())
        give_take_usage_take(note, *usage);
  if (!note.model_sha256) return std::nullopt;
  const proto::ModelList& list = note.context.list ? *note.context.list : proto::compiled_model_list();
  const auto rates = model_list_rates(list, hex_encode(*note.model_sha256));
  if (!rates || !(rates->read_per_s > 0) || !(rates->write_per_s > 0)) return std::nullopt;
  if (!note.prompt_tokens) return std::nullopt;
  const std::uint64_t read = std::min(*note.prompt_tokens, note.estimated_prompt);
  const double share = static_cast<double>(read) * note.cached_share;
  std::uint64_t estimated_cached = 0;
  if (share >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    estimated_cached = std::numeric_limits<std::uint64_t>::max();
  else if (share > 0)
    estimated_cached = static_cast<std::uint64_t>(share);
  std::uint64_t cached = note.cached_tokens ? std::max(*note.cached_tokens, estimated_cached) : estimated_cached;
  cached = std::min(cached, read);
  const std::uint64_t written = note.completion_tokens ? std::min(*note.completion_tokens, note.max_completion) : 0;
  const double seconds = static_cast<double>(written) / rates->write_per_s +
                         static_cast<double>(cached) * rates->cached_ms / 1000.0 +
                         static_cast<double>(read - cached) / rates->read_per_s;
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  const double ms = std::round(seconds * 1000.0);
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

bool give_take_note_finish(GiveTakeNote& note) {
  auto ms = give_take_note_ms(note);
  if (!ms || *ms == 0 || note.me.empty() || note.label.empty()) return false;
  const std::uint64_t now = note.context.clock ? note.context.clock() : 0;
  give_take_add(note.context.store, note.me, note.label, give_take_day(now), 0, *ms);
  return true;
}

namespace {

Task<Result<std::optional<std::string>>> give_take_watch_next(std::shared_ptr<GiveTakeWatch> watch,
                                                              std::shared_ptr<places::ChunkSource> inner) {
  if (!*inner) co_return std::optional<std::string>{};
  auto piece = co_await (*inner)();
  if (!piece) {
    std::lock_guard guard(watch->lock);
    watch->failed = true;
    co_return piece;
  }
  if (*piece) {
    std::lock_guard guard(watch->lock);
    if (watch->note) give_take_note_feed(*watch->note, **piece);
    co_return piece;
  }
  *inner = nullptr;  // the answer ended: its connection goes now
  std::shared_ptr<GiveTakeNote> done;
  bool failed = false;
  {
    std::lock_guard guard(watch->lock);
    done = std::exchange(watch->note, nullptr);
    failed = watch->failed;
  }
  // A by-reference capture: g++ 12 destroys a by-value capture of a lambda
  // made inside a co_await twice.
  if (done && !failed) co_await run_blocking([&done] { return give_take_note_finish(*done); });
  co_return piece;
}

}  // namespace

places::ChunkSource give_take_watch_answer(places::ChunkSource body, std::shared_ptr<GiveTakeNote> note) {
  auto watch = std::make_shared<GiveTakeWatch>();
  watch->note = std::move(note);
  auto inner = std::make_shared<places::ChunkSource>(std::move(body));
  return [watch, inner] { return give_take_watch_next(watch, inner); };
}

}  // namespace tovrin::app::groups
