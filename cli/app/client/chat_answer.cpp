// The Chat Completions answer reader: lines, job records, chunks, tool-call
// merging and the verdict at the end of the stream.
#include "cli/app/client/chat_answer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/places/answer.hpp"
#include "cli/app/client/step.hpp"
#include "cli/app/places/direct.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app {
namespace {

using agent::FinishReason;
using agent::StepFailure;
using agent::StepFailureKind;
using Clock = std::chrono::steady_clock;
using json::Json;

constexpr std::string_view kMachinePrefix = ": tovrin-machine ";

// Eight bytes at a time: every line of the stream passes here.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

std::optional<std::uint64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The value at a path of object keys, or nothing.
const Json* at_keys(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* at = &v;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool blank(const agent::CallArguments& a) { return !agent::has_non_white_space(a.text()); }

// One call piece as read from the stream.
struct Piece {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string_view arguments;  // string arguments
  std::optional<std::string> whole;  // arguments given as an array or object
};

Piece piece_of(const Json& v) {
  Piece p;
  if (!v.is_object()) return p;
  if (auto i = v.find("index"); i != v.end()) p.index = whole_number(*i);
  if (auto i = v.find("id"); i != v.end() && i->is_string() && !i->get_ref<const std::string&>().empty())
    p.id = i->get<std::string>();
  if (auto f = v.find("function"); f != v.end() && f->is_object()) {
    if (auto n = f->find("name"); n != f->end() && n->is_string()) p.name = n->get<std::string>();
    if (auto a = f->find("arguments"); a != f->end()) {
      if (a->is_string()) p.arguments = a->get_ref<const std::string&>();
      else if (a->is_array() || a->is_object()) p.whole = json::dump_compact(*a);
    }
  }
  return p;
}

// Where a piece goes: a position in the list, or none for a new call.
std::optional<std::size_t> call_for_piece(const ToolCallsAccumulator& acc, const Piece& p) {
  if (p.id) {
    if (auto it = acc.ids.find(*p.id); it != acc.ids.end()) return it->second;
  }
  const auto& calls = acc.calls;
  if (p.index) {
    for (std::size_t i = calls.size(); i-- > 0;) {
      if (calls[i].index != p.index) continue;
      if (!p.id || calls[i].id.empty()) return i;
      return std::nullopt;  // the same index under another id: a new call
    }
    return std::nullopt;
  }
  if (calls.empty()) return std::nullopt;
  const GatheredCall& last = calls.back();
  if (p.id && !last.id.empty()) return std::nullopt;
  if (p.name && !p.name->empty() && !last.name.empty() && last.arguments.complete_json()) return std::nullopt;
  return calls.size() - 1;
}

void merge_piece(ToolCallsAccumulator& acc, const Piece& p) {
  std::optional<std::size_t> at = call_for_piece(acc, p);
  if (!at) {
    if (acc.calls.size() >= kMaxGatheredCalls) return;
    acc.calls.push_back(GatheredCall{.index = p.index});
    at = acc.calls.size() - 1;
  }
  GatheredCall& call = acc.calls[*at];
  if (p.id && call.id.empty()) {
    call.id = *p.id;
    acc.ids.emplace(*p.id, *at);
  }
  if (p.name) {
    if (call.name.empty()) call.name = *p.name;
    else if (*p.name != call.name && call.arguments.empty()) call.name += *p.name;
  }
  if (p.whole) {
    if (blank(call.arguments)) call.arguments.assign(*p.whole);
    return;
  }
  if (p.arguments.empty()) return;
  if (call.arguments.complete_json() &&
      trim_white_space(p.arguments) == trim_white_space(std::string_view(call.arguments.text())))
    return;  // the whole arguments repeated at the end
  call.arguments.append(p.arguments);
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ChatAnswerSetup chat_answer_setup(const RoutePlace& place) {
  ChatAnswerSetup setup;
  if (std::holds_alternative<PublicRoute>(place)) {
    setup.kind = ChatPlaceKind::public_network;
    setup.label = "Dozovo";
  } else if (const auto* group = std::get_if<GroupRoute>(&place)) {
    setup.kind = ChatPlaceKind::group;
    setup.label = "grove " + group->name;
  } else {
    const auto& direct = std::get<places::DirectPlace>(place);
    setup.kind = ChatPlaceKind::direct;
    setup.label = direct.label;
    setup.place_words = places::direct_place_words(direct);
    setup.prices = direct_place_prices(direct);
  }
  return setup;
}

void chat_tool_calls_merge(ToolCallsAccumulator& accumulator, const Json& tool_calls) {
  if (tool_calls.is_object()) {
    merge_piece(accumulator, piece_of(tool_calls));
    return;
  }
  if (!tool_calls.is_array()) return;
  for (const Json& v : tool_calls) merge_piece(accumulator, piece_of(v));
}

std::vector<GatheredCall> tool_calls_finish(ToolCallsAccumulator accumulator) {
  std::vector<GatheredCall> out;
  out.reserve(accumulator.calls.size());
  for (GatheredCall& c : accumulator.calls)
    if (!c.name.empty()) out.push_back(std::move(c));
  return out;
}

ChatAnswerReader::ChatAnswerReader(ChatAnswerSetup setup) : setup_(std::move(setup)), last_data_(Clock::now()) {
  usage_.place = setup_.label;
}

void ChatAnswerReader::feed(std::string_view chunk, const agent::StepEventSink* sink) {
  fed_at_ = Clock::now();
  lines_.feed(chunk, [&](std::string_view l) { line(l, sink); });
  pieces_flush(sink);
}

void ChatAnswerReader::finish(const agent::StepEventSink* sink) {
  // Bytes after the last line feed are no line: a stream that stops inside a
  // line stopped before that line was finished, so it is not read.
  pieces_flush(sink);
}

void ChatAnswerReader::pieces_flush(const agent::StepEventSink* sink) {
  if (pending_kind_ == Pending::none) return;
  const Pending kind = std::exchange(pending_kind_, Pending::none);
  std::string piece = std::exchange(pending_, std::string());
  if (!sink) return;
  if (kind == Pending::text) (*sink)(agent::TextPiece{std::move(piece)});
  else (*sink)(agent::ReasoningPiece{std::move(piece)});
}

void ChatAnswerReader::text_piece(std::string_view piece, const agent::StepEventSink* sink) {
  text_ += piece;
  if (!sink) return;
  if (pending_kind_ != Pending::text || piece.empty()) pieces_flush(sink);
  if (piece.empty()) {
    (*sink)(agent::TextPiece{});
    return;
  }
  pending_kind_ = Pending::text;
  pending_ += piece;
}

void ChatAnswerReader::reasoning_piece(std::string_view piece, const agent::StepEventSink* sink) {
  reasoning_ += piece;
  if (!sink) return;
  if (pending_kind_ != Pending::reasoning || piece.empty()) pieces_flush(sink);
  if (piece.empty()) {
    (*sink)(agent::ReasoningPiece{});
    return;
  }
  pending_kind_ = Pending::reasoning;
  pending_ += piece;
}

void ChatAnswerReader::line(std::string_view raw, const agent::StepEventSink* sink) {
  std::string repaired;
  if (!all_ascii(raw)) {
    repaired = to_valid_utf8(raw);
    raw = repaired;
  }
  const std::string_view l = trim_white_space_end(raw);
  if (l.starts_with(": tovrin-")) {
    if (l.starts_with(kMachinePrefix)) {
      if (l.size() > kMachinePrefix.size())
        if (auto machine = rings::machine_from_json(l.substr(kMachinePrefix.size())))
          usage_.machine = std::move(machine->label);
      return;
    }
    record(l);
    return;
  }
  if (l.size() > 4 && l.starts_with("data:")) data(trim_white_space(l.substr(5)), sink);
}

void ChatAnswerReader::record(std::string_view l) {
  auto rec = rings::job_record_from_line(l);
  if (!rec) return;
  if (const auto* held = std::get_if<rings::Held>(&*rec)) {
    usage_.prices = std::make_pair(held->read_price, held->write_price);
  } else if (const auto* routed = std::get_if<rings::Routed>(&*rec)) {
    if (routed->attempt > 1 && usage_.species) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_data_).count();
      // The kind words, wherever the step runs: the person reads them in the note of the move.
      agent::Moved moved{.from = std::string(rings::species_label(*usage_.species)),
                           .to = std::string(rings::species_label(routed->species)),
                           .gap_ms = static_cast<std::uint64_t>(gap < 0 ? 0 : gap),
                           .continued = routed->continued};
      usage_.moved = std::move(moved);
    }
    usage_.species = routed->species;
  } else if (const auto* s = std::get_if<rings::Settlement>(&*rec)) {
    settled_ = true;
    usage_.read = s->prompt_tokens;
    usage_.written = s->completion_tokens;
    usage_.thinking = s->thinking_tokens;
    usage_.micro_credits = s->charged;
    usage_.fee = s->fee;
    termination_ = s->termination;
    if (s->has_ledger_entry()) {
      usage_.entry = s->settle_ledger_index;
      if (setup_.kind == ChatPlaceKind::public_network && setup_.settled)
        setup_.settled(s->settle_ledger_index, step_settlement_json(setup_.model, usage_.species, *s));
    }
  }
}

void ChatAnswerReader::data(std::string_view payload, const agent::StepEventSink* sink) {
  last_data_ = fed_at_;
  if (payload == "[DONE]") {
    finish_seen_ = true;
    return;
  }
  // Most events are read in place; the rest are parsed whole.
  if (chat_event_read(payload, event_)) {
    event_apply(event_, sink);
    return;
  }
  // Text others write: a key given twice keeps its later value.
  auto doc = json::parse_strict(payload, json::RepeatedKey::keep_last);
  if (!doc) {
    if (unreadable_ < UINT32_MAX) ++unreadable_;
    return;
  }
  if (const Json* m = at_keys(*doc, {"error", "message"}); m && m->is_string()) {
    error_words_ = m->get<std::string>();
    return;
  }
  if (const Json* c = at_keys(*doc, {"usage", "prompt_tokens_details", "cached_tokens"}))
    if (auto n = whole_number(*c)) usage_.cached = *n;
  if (auto u = doc->is_object() ? doc->find("usage") : doc->end(); doc->is_object() && u != doc->end() &&
                                                                     u->is_object() && !settled_) {
    if (const Json* v = at_keys(*u, {"prompt_tokens"}))
      if (auto n = whole_number(*v)) usage_.read = *n;
    if (const Json* v = at_keys(*u, {"completion_tokens"}))
      if (auto n = whole_number(*v)) usage_.written = *n;
    if (const Json* v = at_keys(*u, {"completion_tokens_details", "reasoning_tokens"}))
      if (auto n = whole_number(*v)) usage_.thinking = *n;
  }
  if (const Json* c = at_keys(*doc, {"choices"}); c && c->is_array() && !c->empty()) choice((*c)[0], sink);
}

// The same as the parsed path below reads from the document.
void ChatAnswerReader::event_apply(const ChatEvent& e, const agent::StepEventSink* sink) {
  if (e.error_message) {
    error_words_ = e.error_words;
    return;
  }
  if (e.cached) usage_.cached = *e.cached;
  if (e.usage_object && !settled_) {
    if (e.prompt_tokens) usage_.read = *e.prompt_tokens;
    if (e.completion_tokens) usage_.written = *e.completion_tokens;
    if (e.reasoning_tokens) usage_.thinking = *e.reasoning_tokens;
  }
  if (!e.choice_object) return;
  if (e.finish) finish_word(e.finish_reason);
  if (!e.delta_object) return;
  if (e.content) text_piece(e.content_text, sink);
  if (e.reasoning_content) reasoning_piece(e.reasoning_content_text, sink);
  if (e.reasoning) reasoning_piece(e.reasoning_text, sink);
}

void ChatAnswerReader::finish_word(std::string_view word) {
  finish_seen_ = true;
  if (word == "tool_calls") finish_ = FinishReason::tool_calls;
  else if (word == "length") finish_ = FinishReason::length;
  else if (word != "stop") finish_ = FinishReason::other;
}

void ChatAnswerReader::choice(const Json& c, const agent::StepEventSink* sink) {
  if (!c.is_object()) return;
  if (auto f = c.find("finish_reason"); f != c.end() && f->is_string()) finish_word(f->get_ref<const std::string&>());
  auto d = c.find("delta");
  if (d == c.end() || !d->is_object()) return;
  if (auto t = d->find("content"); t != d->end() && t->is_string()) text_piece(t->get_ref<const std::string&>(), sink);
  for (const char* key : {"reasoning_content", "reasoning"}) {
    if (auto r = d->find(key); r != d->end() && r->is_string()) reasoning_piece(r->get_ref<const std::string&>(), sink);
  }
  auto tc = d->find("tool_calls");
  if (tc == d->end() || !(tc->is_array() || tc->is_object())) return;
  std::vector<std::size_t> before;
  before.reserve(calls_.calls.size());
  for (const GatheredCall& g : calls_.calls) before.push_back(g.arguments.text().size());
  chat_tool_calls_merge(calls_, *tc);
  if (!sink) return;
  pieces_flush(sink);
  for (std::size_t i = 0; i < calls_.calls.size(); ++i) {
    const std::string& args = calls_.calls[i].arguments.text();
    const std::size_t old = i < before.size() ? before[i] : 0;
    if (args.size() <= old) continue;
    if (old > 0 && continuation_byte(args[old])) continue;
    (*sink)(agent::ToolCallPiece{calls_.calls[i].name, i, args.substr(old)});
  }
}

agent::StepFailure ChatAnswerReader::broke_off(const Error& error) {
  return StepFailure{StepFailureKind::other, fmt::format("the answer's stream broke off: {}", error.text()), {}, {}};
}

agent::StepResult ChatAnswerReader::verdict(const RestoreMap* restore) const {
  auto failure = [](StepFailureKind kind, std::string words) {
    return std::unexpected(StepFailure{kind, std::move(words), {}, {}});
  };
  const bool gathered_calls = !calls_.calls.empty();
  if (!settled_) {
    if (setup_.kind == ChatPlaceKind::public_network)
      return failure(StepFailureKind::other, "the step ended without a settlement");
    if (error_words_) {
      if (error_words_->find("answered 413") != std::string::npos) return failure(StepFailureKind::other, *error_words_);
      if (setup_.kind == ChatPlaceKind::group) return failure(StepFailureKind::busy, *error_words_);
      if (text_.empty() && !gathered_calls) return failure(StepFailureKind::busy, *error_words_);
    }
  }
  if (termination_ == "budget")
    return std::unexpected(StepFailure{StepFailureKind::budget, "the task's budget ran out in the middle of a step", {}, usage_});
  if (termination_ && *termination_ != "complete")
    return failure(StepFailureKind::busy, error_words_ ? *error_words_ : fmt::format("the step ended: {}", *termination_));
  if (setup_.kind == ChatPlaceKind::direct && !finish_seen_)
    return failure(StepFailureKind::busy, error_words_ ? *error_words_
                                                       : fmt::format("{}'s answer stopped before it was finished",
                                                                     setup_.place_words));
  if (unreadable_ >= 1 && text_.empty() && reasoning_.empty() && !gathered_calls)
    return failure(StepFailureKind::other, fmt::format("the answer couldn't be read: {} of its lines weren't JSON", unreadable_));

  agent::StepAnswer answer;
  answer.usage = usage_;
  answer.finish = finish_;
  if (setup_.max_tokens != 0 && usage_.written >= setup_.max_tokens) answer.finish = FinishReason::length;
  if (setup_.kind == ChatPlaceKind::direct) step_cost_from_prices(setup_.prices, answer.usage);
  answer.text = restore ? restore_placeholders(*restore, text_) : text_;
  answer.reasoning = restore ? restore_placeholders(*restore, reasoning_) : reasoning_;
  for (const GatheredCall& c : tool_calls_finish(calls_)) {
    std::string args = restore ? restore_call_arguments(*restore, c.arguments.text()) : c.arguments.text();
    answer.calls.push_back(agent::ToolCall{c.id, c.name, std::move(args)});
  }
  if (!answer.calls.empty() && answer.finish == FinishReason::stop) answer.finish = FinishReason::tool_calls;
  return answer;
}

Task<agent::StepResult> chat_answer_read(AnswerStream& stream, ChatAnswerSetup setup, const agent::StepEventSink* sink,
                                         std::function<Task<void>()> stop, std::function<RestoreMap()> restore) {
  ChatAnswerReader reader(std::move(setup));
  for (;;) {
    Result<std::optional<std::string>> chunk = std::optional<std::string>();
    if (auto now = stop ? stream.next_now() : std::nullopt) {
      // A chunk already there needs no race with the stop signal (the stream waits,
      // and so races, after a run of them).
      chunk = std::move(*now);
    } else if (stop) {
      // The chunk and the stop signal race; the stop signal winning ends the step.
      std::optional<Result<std::optional<std::string>>> got;
      auto next = detail::store_result(stream.next(), got);
      auto alarm = stop();
      Result<std::size_t> first = co_await detail::first_of(std::move(next), std::move(alarm));
      if (first && *first == 1) co_return std::unexpected(StepFailure{StepFailureKind::stopped, "stopped", {}, {}});
      if (!first) chunk = std::unexpected(std::move(first).error());
      else if (got) chunk = std::move(*got);
      else chunk = std::unexpected(cancelled_error());
    } else {
      chunk = co_await stream.next();
    }
    if (!chunk) co_return std::unexpected(ChatAnswerReader::broke_off(chunk.error()));
    if (!*chunk) break;
    reader.feed(**chunk, sink);
  }
  reader.finish(sink);
  if (restore) {
    const RestoreMap map = restore();
    co_return reader.verdict(&map);
  }
  co_return reader.verdict(nullptr);
}

}  // namespace tovrin::app
