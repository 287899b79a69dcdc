// The streaming scanner of a tool call's arguments.
#include "cli/agent/arriving/arriving.hpp"

#include "base/text.hpp"

namespace tovrin::agent {

namespace {

using Step = ArrivingArgs::Step;

bool arriving_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int arriving_hex(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Drops the tail's front, keeping its last 4,096 bytes or a little fewer so
// that it starts on a character.
void arriving_trim_tail(ArrivingValue& v) {
  std::size_t from = v.tail.size() - kArrivingTailBytes / 2;
  while (from < v.tail.size() && (static_cast<unsigned char>(v.tail[from]) & 0xC0) == 0x80) ++from;
  v.tail.erase(0, from);
  v.cut = true;
}

void arriving_string_end(ArrivingArgs& a) {
  ArrivingValue v = std::move(*a.current);
  a.current.reset();
  if (v.head) a.values[v.key] = json::Json(*v.head);
  a.last_ended = v;
  // A short one-line value is all in `values`; only a value with a line feed
  // or past its head replaces the long one.
  if (v.head && v.lines == 0) return;
  a.last_long = std::move(v);
}

void arriving_value_char(ArrivingValue& v, char32_t c) {
  if (c == '\r') return;
  ++v.chars;
  v.ends_with_newline = c == '\n';
  if (c == '\n') ++v.lines;
  if (v.head) {
    if (v.chars <= kArrivingHeadChars) append_utf8(*v.head, c);
    else v.head.reset();
  }
  append_utf8(v.tail, c);
  if (v.tail.size() > kArrivingTailBytes) arriving_trim_tail(v);
}

void arriving_scalar_end(ArrivingArgs& a) {
  auto parsed = json::parse_or_none(a.scalar_buffer);
  if (parsed && (parsed->is_number() || parsed->is_boolean() || parsed->is_null())) a.values[a.key_buffer] = *parsed;
  a.scalar_buffer.clear();
}

void arriving_char(ArrivingArgs& a, char32_t c) {
  switch (a.step) {
    case Step::start:
      if (arriving_white(c)) return;
      a.step = c == '{' ? Step::before_key : Step::finished;
      return;
    case Step::before_key:
      if (c == '"') {
        a.key_buffer.clear();
        a.step = Step::key;
      } else if (c == '}') {
        a.step = Step::finished;
      }
      return;
    case Step::key: {
      const ArrivingChar got = arriving_string_char(a, c);
      if (got.kind == ArrivingChar::Kind::end) a.step = Step::before_colon;
      else if (got.kind == ArrivingChar::Kind::character && a.key_buffer.size() < kArrivingKeyBytes)
        append_utf8(a.key_buffer, got.c);
      return;
    }
    case Step::before_colon:
      if (c == ':') a.step = Step::before_value;
      return;
    case Step::before_value:
      if (arriving_white(c)) return;
      if (c == '"') {
        a.current = ArrivingValue{a.key_buffer, std::string(), {}, 0, 0, false, false};
        a.step = Step::string_value;
      } else if (c == '[' || c == '{') {
        a.depth = 1;
        a.step = Step::nested_value;
      } else {
        a.scalar_buffer.clear();
        append_utf8(a.scalar_buffer, c);
        a.step = Step::scalar;
      }
      return;
    case Step::string_value: {
      const ArrivingChar got = arriving_string_char(a, c);
      if (got.kind == ArrivingChar::Kind::end) {
        arriving_string_end(a);
        a.step = Step::after_value;
      } else if (got.kind == ArrivingChar::Kind::character) {
        arriving_value_char(*a.current, got.c);
      }
      return;
    }
    case Step::scalar:
      if (arriving_white(c)) {
        arriving_scalar_end(a);
        a.step = Step::after_value;
      } else if (c == ',') {
        arriving_scalar_end(a);
        a.step = Step::before_key;
      } else if (c == '}') {
        arriving_scalar_end(a);
        a.step = Step::finished;
      } else if (a.scalar_buffer.size() < kArrivingScalarBytes) {
        append_utf8(a.scalar_buffer, c);
      }
      return;
    case Step::nested_value:
      if (c == '"') {
        a.step = Step::nested_string;
      } else if (c == '[' || c == '{') {
        ++a.depth;
      } else if (c == ']' || c == '}') {
        const std::uint32_t before = a.depth;
        if (a.depth > 0) --a.depth;
        if (before <= 1) a.step = Step::after_value;
      }
      return;
    case Step::nested_string:
      if (arriving_string_char(a, c).kind == ArrivingChar::Kind::end) a.step = Step::nested_value;
      return;
    case Step::after_value:
      if (c == ',') a.step = Step::before_key;
      else if (c == '}') a.step = Step::finished;
      return;
    case Step::finished:
      return;
  }
}

}  // namespace

ArrivingChar arriving_string_char(ArrivingArgs& a, char32_t c) {
  using K = ArrivingChar::Kind;
  if (a.unicode_digits >= 0) {
    const int digit = arriving_hex(c);
    if (digit < 0) {
      // A remembered high surrogate waits on: only the string's end or a low
      // surrogate settles it.
      a.unicode_digits = -1;
      return {K::character, 0xFFFD};
    }
    a.unicode_unit = a.unicode_unit * 16 + static_cast<std::uint32_t>(digit);
    if (++a.unicode_digits < 4) return {K::nothing, 0};
    a.unicode_digits = -1;
    const std::uint32_t u = a.unicode_unit;
    if (u >= 0xD800 && u <= 0xDBFF) {
      a.high_surrogate = u;
      return {K::nothing, 0};
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      const std::optional<std::uint32_t> h = a.high_surrogate;
      a.high_surrogate.reset();
      if (!h) return {K::character, 0xFFFD};
      return {K::character, static_cast<char32_t>(0x10000 + (*h - 0xD800) * 0x400 + (u - 0xDC00))};
    }
    return {K::character, static_cast<char32_t>(u)};
  }
  if (a.escaped) {
    a.escaped = false;
    switch (c) {
      case 'n': return {K::character, '\n'};
      case 'r': return {K::character, '\r'};
      case 't': return {K::character, '\t'};
      case 'b':
      case 'f': return {K::nothing, 0};
      case 'u':
        a.unicode_digits = 0;
        a.unicode_unit = 0;
        return {K::nothing, 0};
      default: return {K::character, c};
    }
  }
  if (c == '"') {
    a.high_surrogate.reset();
    return {K::end, 0};
  }
  if (c == '\\') {
    a.escaped = true;
    return {K::nothing, 0};
  }
  return {K::character, c};
}

void arriving_args_feed(ArrivingArgs& a, std::string_view piece) {
  if (piece.empty()) return;
  ++a.pieces;
  std::string joined;
  if (!a.pending.empty()) {
    joined = a.pending + std::string(piece);
    a.pending.clear();
    piece = joined;
  }
  std::size_t pos = 0;
  while (pos < piece.size()) {
    if (a.step == Step::finished) return;
    const unsigned char lead = static_cast<unsigned char>(piece[pos]);
    // The common case, a plain ASCII character of the string being written, without the steps.
    if (a.step == Step::string_value && lead >= 0x20 && lead < 0x80 && lead != '"' && lead != '\\' && !a.escaped &&
        a.unicode_digits < 0) {
      ArrivingValue& v = *a.current;
      ++v.chars;
      v.ends_with_newline = false;
      if (v.head) {
        if (v.chars <= kArrivingHeadChars) v.head->push_back(static_cast<char>(lead));
        else v.head.reset();
      }
      v.tail.push_back(static_cast<char>(lead));
      if (v.tail.size() > kArrivingTailBytes) arriving_trim_tail(v);
      ++pos;
      continue;
    }
    const std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + want > piece.size()) {
      // A character split between pieces waits for its end, unless it is broken already.
      bool continuations = true;
      for (std::size_t i = pos + 1; i < piece.size(); ++i)
        continuations = continuations && (static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80;
      if (continuations) {
        a.pending.assign(piece.substr(pos));
        return;
      }
    }
    arriving_char(a, decode_utf8_at(piece, pos));
  }
}

std::optional<ArrivingValue> arriving_value(const ArrivingArgs& a, std::string_view key) {
  if (a.current && a.current->key == key) return a.current;
  auto it = a.values.find(std::string(key));
  if (it != a.values.end()) {
    if (a.last_long && a.last_long->key == key) return a.last_long;
    if (!it->second.is_string()) return std::nullopt;
    ArrivingValue v{std::string(key), std::string(), {}, 0, 0, false, false};
    for (char32_t c : [&] {
           std::u32string out;
           const std::string& s = it->second.get_ref<const std::string&>();
           for (std::size_t p = 0; p < s.size();) out.push_back(decode_utf8_at(s, p));
           return out;
         }())
      arriving_value_char(v, c);
    return v;
  }
  if (a.last_long && a.last_long->key == key) return a.last_long;
  return std::nullopt;
}

std::optional<std::string> arriving_text(const ArrivingArgs& a, std::string_view key) {
  if (a.current && a.current->key == key) return a.current->head ? *a.current->head : a.current->tail;
  auto it = a.values.find(std::string(key));
  if (it != a.values.end()) return it->second.is_string() ? std::optional(it->second.get<std::string>()) : std::nullopt;
  if (a.last_long && a.last_long->key == key) return a.last_long->head ? *a.last_long->head : a.last_long->tail;
  return std::nullopt;
}

json::Json arriving_object(const ArrivingArgs& a) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : a.values) out[key] = value;
  if (a.current && a.current->head) out[a.current->key] = *a.current->head;
  return out;
}

}  // namespace tovrin::agent
