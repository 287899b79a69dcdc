// A streamed Chat Completions answer passed on to the caller line by line, and
// the task that feeds it from the answering computer's body.
#include "cli/app/proxy/relay.hpp"

#include <charconv>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/proxy/body_lines.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::proxy {
namespace {

using json::Json;

constexpr std::string_view kSystemPrefix = ": tovrin-";
constexpr std::string_view kToolField = "tool:";

std::uint64_t index_or(const Json& holder, std::uint64_t position) {
  auto it = holder.find("index");
  if (it == holder.end() || !it->is_number_integer()) return position;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t signed_index = it->get<std::int64_t>();
  return signed_index >= 0 ? static_cast<std::uint64_t>(signed_index) : position;
}

// The first byte of the placeholders' opening mark, U+2039.
constexpr char kPlaceholderLead = '\xE2';

/// The table a tool call's arguments are restored with: the arguments are JSON
/// text and a placeholder stands inside one of its strings, so each value goes in
/// escaped (a hidden key block's line breaks, a quote) and the arguments stay JSON.
RestoreMap restore_table_for(const RelayState& relay, std::string_view field) {
  if (!field.starts_with(kToolField)) return relay.scrub_table;
  RestoreMap escaped;
  for (const auto& [placeholder, value] : relay.scrub_table) escaped.emplace(placeholder, json::string_inside(value));
  return escaped;
}

/// Puts the text of `value` (a string) through the restorer of (choice, field).
/// A text without the placeholders' opening mark, met while its restorer holds
/// nothing back, comes out as it went in (a parsed string ends on a whole
/// character), so it is left where it is: most pieces take neither a copy nor
/// a restorer of their own.
void restore_in_place(RelayState& relay, std::uint64_t choice, std::string field, Json& value) {
  const std::string& text = value.get_ref<const std::string&>();
  const bool may_hold = text.find(kPlaceholderLead) != std::string::npos;
  ScrubRestorerKey key{choice, std::move(field)};
  auto it = relay.restorers.find(key);
  if (!may_hold && (it == relay.restorers.end() || it->second.pending.empty())) return;
  if (it == relay.restorers.end()) {
    RestoreMap table = restore_table_for(relay, key.field);
    it = relay.restorers.try_emplace(std::move(key)).first;
    it->second.restore = std::move(table);
  }
  value = scrub_restore_text(it->second, text);
}

void restore_choice(RelayState& relay, Json& choice, std::uint64_t position) {
  if (!choice.is_object()) return;
  if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string())
    relay.finished = true;
  const std::uint64_t index = index_or(choice, position);
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return;
  for (const char* field : {"content", "reasoning_content", "reasoning"}) {
    auto text = delta->find(field);
    if (text != delta->end() && text->is_string()) restore_in_place(relay, index, field, *text);
  }
  auto calls = delta->find("tool_calls");
  if (calls == delta->end() || !calls->is_array()) return;
  std::uint64_t j = 0;
  for (Json& call : *calls) {
    const std::uint64_t position_j = j++;
    if (!call.is_object()) continue;
    const std::uint64_t n = index_or(call, position_j);
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    auto arguments = function->find("arguments");
    if (arguments != function->end() && arguments->is_string())
      restore_in_place(relay, index, std::string(kToolField) + std::to_string(n), *arguments);
  }
}

/// The text every restorer still holds, restored in full, as extra chunks in
/// the order of their keys; the restorers are left empty.
std::string relay_flush(RelayState& relay) {
  std::string out;
  for (auto& [key, stream] : relay.restorers) {
    std::string text = scrub_restorer_finish(stream);
    if (text.empty()) continue;
    Json delta;
    if (std::string_view field = key.field; field.starts_with(kToolField)) {
      field.remove_prefix(kToolField.size());
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
      if (ec != std::errc{} || end != field.data() + field.size()) n = 0;
      delta["tool_calls"] = Json::array({Json{{"function", Json{{"arguments", std::move(text)}}}, {"index", n}}});
    } else {
      delta[key.field] = std::move(text);
    }
    Json chunk;
    chunk["choices"] = Json::array({Json{{"delta", std::move(delta)}, {"index", key.choice}}});
    out.append("data: ");
    out.append(json::dump_compact(chunk));
    out.append("\n\n");
  }
  return out;
}

// ---- The chunk read into the chunk tree: the same work as on the document,
// in the same order, so every restorer is given the same texts.

using ChunkNode = ChunkTree::NodeId;
using ChunkKind = ChunkTree::Kind;

std::uint64_t tree_index_or(const ChunkTree& tree, ChunkNode holder, std::uint64_t position) {
  const ChunkNode index = tree.member(holder, "index");
  if (index == ChunkTree::kNone || tree.kind(index) != ChunkKind::integer) return position;
  return tree.unsigned_value(index).value_or(position);
}

bool tree_is_string(const ChunkTree& tree, ChunkNode n) { return n != ChunkTree::kNone && tree.kind(n) == ChunkKind::string; }

/// restore_in_place on string `text` of the tree (`field` built only when a
/// restorer may be needed).
template <class Field>
void tree_restore(RelayState& relay, std::uint64_t choice, const Field& field, ChunkNode text_node) {
  ChunkTree& tree = relay.chunk;
  const std::string_view text = tree.text(text_node);
  const bool may_hold = text.find(kPlaceholderLead) != std::string_view::npos;
  if (!may_hold && relay.restorers.empty()) return;
  ScrubRestorerKey key{choice, field()};
  auto it = relay.restorers.find(key);
  if (!may_hold && (it == relay.restorers.end() || it->second.pending.empty())) return;
  if (it == relay.restorers.end()) {
    RestoreMap table = restore_table_for(relay, key.field);
    it = relay.restorers.try_emplace(std::move(key)).first;
    it->second.restore = std::move(table);
  }
  tree.replace(text_node, scrub_restore_text(it->second, text));
}

void tree_restore_calls(RelayState& relay, std::uint64_t index, ChunkNode calls) {
  const ChunkTree& tree = relay.chunk;
  for (std::size_t j = 0; j < tree.items(calls); ++j) {
    const ChunkNode call = tree.item(calls, j);
    if (tree.kind(call) != ChunkKind::object) continue;
    const std::uint64_t n = tree_index_or(tree, call, j);
    const ChunkNode function = tree.member(call, "function");
    if (function == ChunkTree::kNone || tree.kind(function) != ChunkKind::object) continue;
    const ChunkNode arguments = tree.member(function, "arguments");
    if (!tree_is_string(tree, arguments)) continue;
    tree_restore(relay, index, [n] { return std::string(kToolField) + std::to_string(n); }, arguments);
  }
}

void tree_restore_choice(RelayState& relay, ChunkNode choice, std::uint64_t position) {
  const ChunkTree& tree = relay.chunk;
  if (tree.kind(choice) != ChunkKind::object) return;
  if (tree_is_string(tree, tree.member(choice, "finish_reason"))) relay.finished = true;
  const std::uint64_t index = tree_index_or(tree, choice, position);
  const ChunkNode delta = tree.member(choice, "delta");
  if (delta == ChunkTree::kNone || tree.kind(delta) != ChunkKind::object) return;
  for (const char* field : {"content", "reasoning_content", "reasoning"}) {
    const ChunkNode text = tree.member(delta, field);
    if (tree_is_string(tree, text)) tree_restore(relay, index, [field] { return std::string(field); }, text);
  }
  const ChunkNode calls = tree.member(delta, "tool_calls");
  if (calls != ChunkTree::kNone) tree_restore_calls(relay, index, calls);
}

/// The chunk relayed without a document: false, with nothing done, for a
/// payload the chunk tree doesn't take.
bool relay_data_in_tree(RelayState& relay, std::string_view payload, std::string& out) {
  ChunkTree& tree = relay.chunk;
  if (!tree.read(payload)) return false;
  out.reserve(out.size() + payload.size() + 16);
  const ChunkNode root = ChunkTree::root();
  if (tree.kind(root) == ChunkKind::object) {
    const ChunkNode id = tree.member(root, "id");
    if (tree_is_string(tree, id)) {
      if (!relay.relay_first_id) relay.relay_first_id = std::string(tree.text(id));
      else if (tree.text(id) != *relay.relay_first_id) tree.replace(id, *relay.relay_first_id);
    }
    const ChunkNode choices = tree.member(root, "choices");
    if (choices != ChunkTree::kNone)
      for (std::size_t k = 0; k < tree.items(choices); ++k) tree_restore_choice(relay, tree.item(choices, k), k);
  }
  out.append("data: ");
  tree.write(out);
  out.push_back('\n');
  return true;
}

// ---- The chunk as a document: for every payload the chunk tree doesn't take.

void relay_data_in_document(RelayState& relay, std::string_view line, std::string_view payload, std::string& out) {
  // Text others write: a key given twice keeps its later value, as the answer
  // reader takes it; passing the line on as it came would leave its
  // placeholders unrestored and its id unchanged.
  auto parsed = json::parse_strict(payload, json::RepeatedKey::keep_last);
  if (!parsed) {
    out.append(line);
    return;
  }
  Json& chunk = *parsed;
  if (chunk.is_object()) {
    auto id = chunk.find("id");
    if (id != chunk.end() && id->is_string()) {
      if (!relay.relay_first_id) {
        relay.relay_first_id = id->get<std::string>();
      } else if (id->get_ref<const std::string&>() != *relay.relay_first_id) {
        *id = *relay.relay_first_id;
      }
    }
    auto choices = chunk.find("choices");
    if (choices != chunk.end() && choices->is_array()) {
      std::uint64_t k = 0;
      for (Json& choice : *choices) restore_choice(relay, choice, k++);
    }
  }
  out.append("data: ").append(json::dump_compact(chunk)).push_back('\n');
}

void relay_data(RelayState& relay, std::string_view line, std::string_view payload, std::string& out) {
  if (payload == "[DONE]") {
    relay.done = true;
    out.append(relay_flush(relay)).append(line);
    return;
  }
  if (!relay_data_in_tree(relay, payload, out)) relay_data_in_document(relay, line, payload, out);
}

}  // namespace

std::string proxy_broken_stream_event() {
  const Json event = {{"error", {{"message", kAnswerBrokeOff}, {"type", "tovrin_proxy"}}}};
  return "data: " + json::dump_compact(event) + "\n\n";
}

std::string proxy_relay_line(RelayState& relay, const ProxyState& state, std::string_view line) {
  std::string out;
  const std::string_view t = trim_white_space_end(line);
  if (t.size() > 8 && t.starts_with(kSystemPrefix)) {
    // Of the system's comment lines only the settlement's goes on to the caller.
    if (!t.starts_with(kSettlementPrefix)) return out;
    if (auto record = rings::job_record_from_line(t))
      if (const auto* settlement = std::get_if<rings::Settlement>(&*record)) proxy_record_spend(state, settlement->charged);
    out.append(line);
    return out;
  }
  if (t.size() > 4 && t.starts_with("data:")) {
    relay_data(relay, line, trim_white_space(t.substr(5)), out);
    return out;
  }
  out.append(line);
  return out;
}

Task<void> proxy_chat_relay_task(std::shared_ptr<const ProxyState> state, std::unique_ptr<AnswerBody> body,
                                 RestoreMap scrub_table, std::string model, PieceSink& sink) {
  RelayState relay;
  relay.scrub_table = std::move(scrub_table);
  std::optional<rings::Routed> routed;
  std::string buffer;
  BodyLines lines;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece || !*piece) {
      // The end of the body, or a failure to read it (a partial last line is
      // dropped): the text held for a placeholder is given back, and an answer
      // that hadn't ended says that it broke off rather than looking whole.
      std::string last = relay_flush(relay);
      if (!relay.done && !relay.finished) last += proxy_broken_stream_event();
      if (!last.empty()) {
        Task<bool> sent = sink.send(std::move(last));
        (void)co_await std::move(sent);
      }
      co_return;
    }
    buffer.append(**piece);
    // Whatever one read brought goes on as one piece: a send per line costs a
    // write and a wake-up each, and the caller reads the same bytes either way.
    std::string out;
    std::string mended;
    for (std::string_view line : lines.take(buffer)) {
      // Read as UTF-8, every invalid sequence replaced: the caller gets text its
      // JSON reader takes.
      if (!is_valid_utf8(line)) {
        mended = to_valid_utf8(line);
        line = mended;
      }
      if (auto record = rings::job_record_from_line(line)) {
        if (auto* read = std::get_if<rings::Routed>(&*record)) {
          routed = std::move(*read);
        } else if (auto* settlement = std::get_if<rings::Settlement>(&*record)) {
          // The relay adds the settlement to the day's spending; the record
          // here only keeps its receipt.
          Task<void> kept = proxy_record_settlement(state, model, routed, *settlement);
          co_await std::move(kept);
        }
      }
      out += proxy_relay_line(relay, *state, line);
    }
    lines.drop(buffer);
    if (out.empty()) continue;
    Task<bool> sent = sink.send(std::move(out));
    if (!co_await std::move(sent)) co_return;
  }
}

}  // namespace tovrin::app::proxy
