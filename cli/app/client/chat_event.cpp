// A Chat Completions stream event read in place. The scanner accepts exactly
// what the strict parse accepts for the events it keeps (RFC 8259 JSON, no
// repeated key), and gives up on the rest rather than guess.
#include "cli/app/client/chat_event.hpp"

#include <cstring>

namespace tovrin::app {
namespace {

// Deeper events are rare and go to the full parse, which has its own limit.
constexpr int kScanDepth = 64;
// An object with more keys goes to the full parse too.
constexpr std::size_t kScanKeys = 32;
// Longer digit runs may not fit a double; the full parse says what they are.
constexpr std::size_t kScanDigits = 300;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A key of an object being read, where it stands in the event.
struct KeySeen {
  const char* at;
  std::size_t size;
};

// The first byte at or after `at` that ends a string's plain run: a quote, a
// backslash or a control byte (`end` when there is none). Eight bytes at a time
// while eight remain: a byte's test can set bits above it (a borrow), never
// below, so the lowest bit set is the first such byte.
const char* plain_end(const char* at, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - at >= 8) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t hits = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
    if (const std::uint64_t found = hits & highs) return at + (__builtin_ctzll(found) >> 3);
    at += 8;
  }
  while (at < end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
  return at;
}

// Whether `k` is the key `name`, compared with the name's own length.
template <std::size_t N>
[[gnu::always_inline]] inline bool key_is(std::string_view k, const char (&name)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), name, N - 1) == 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Events are mostly written without spaces: the first byte is looked at
  // before any loop.
  [[gnu::always_inline]] void space() {
    while (at_ < end_ && static_cast<unsigned char>(*at_) <= ' ' &&
           (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
      ++at_;
  }
  bool at_end() {
    space();
    return at_ == end_;
  }
  [[gnu::always_inline]] bool next_is(char c) {
    space();
    return at_ < end_ && *at_ == c;
  }

  // A string, with `out` (when given) its decoded text.
  bool string(std::string* out) {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    if (out) out->clear();
    for (;;) {
      const char* run = at_;
      at_ = plain_end(at_, end_);
      if (out) out->append(run, at_);
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (!escape(out)) return false;
    }
  }

  // A key: a string without escapes (an escaped key could spell another key's
  // name), given as it stands.
  bool key(std::string_view& out) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = ++at_;
    at_ = plain_end(at_, end_);
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // A number; `whole` (when given) is set when it is a whole number the reader
  // counts: no fraction or exponent, not below zero, within 64 bits.
  bool number(std::optional<std::uint64_t>* whole) {
    const bool negative = at_ < end_ && *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    const char* digits_end = at_;
    bool fraction = false;
    if (at_ < end_ && *at_ == '.') {
      fraction = true;
      ++at_;
      const char* f = at_;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      if (at_ == f) return false;
    }
    // An exponent can overflow the double the full parse makes, which it refuses.
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) return false;
    if (static_cast<std::size_t>(digits_end - digits) > kScanDigits) return false;
    if (!whole) return true;
    whole->reset();
    if (fraction) return true;
    if (negative) {
      if (digits_end - digits == 1 && *digits == '0') *whole = 0;  // "-0" is the integer 0
      return true;
    }
    std::uint64_t n = 0;
    for (const char* d = digits; d < digits_end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (n > (UINT64_MAX - digit) / 10) return true;  // past 64 bits: a float to the full parse
      n = n * 10 + digit;
    }
    *whole = n;
    return true;
  }

  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    if (static_cast<std::size_t>(end_ - at_) < N - 1 || std::memcmp(at_, word, N - 1) != 0) return false;
    at_ += N - 1;
    return true;
  }

  // Any value, read for its validity only.
  bool skip(int depth) {
    space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': return string(nullptr);
      case '{': return object(depth, [&](std::string_view) { return skip(depth + 1); });
      case '[': return array(depth, [&](std::size_t) { return skip(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // An object, `member(key)` reading each member's value; refuses a repeated key.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth >= kScanDepth || at_ == end_ || *at_ != '{') return false;
    ++at_;
    // The keys read so far, left unset past `count` (an event reads several objects).
    KeySeen keys[kScanKeys];
    std::size_t count = 0;
    // A bit for each length and first byte seen: a key whose bit is clear
    // repeats none, and the keys kept are looked through only when it is set.
    std::uint64_t seen = 0;
    if (next_is('}')) {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      std::string_view k;
      if (!key(k)) return false;
      const std::uint64_t bit = std::uint64_t{1}
                                << ((k.size() * 7 + (k.empty() ? 0 : static_cast<unsigned char>(k[0]))) & 63);
      if (seen & bit)
        for (std::size_t i = 0; i < count; ++i)
          if (keys[i].size == k.size() && std::memcmp(keys[i].at, k.data(), k.size()) == 0) return false;
      seen |= bit;
      if (count == kScanKeys) return false;
      keys[count++] = KeySeen{k.data(), k.size()};
      if (!next_is(':')) return false;
      ++at_;
      space();
      if (!member(k)) return false;
      if (next_is(',')) {
        ++at_;
        continue;
      }
      if (next_is('}')) {
        ++at_;
        return true;
      }
      return false;
    }
  }

  template <class Item>
  bool array(int depth, Item&& item) {
    if (depth >= kScanDepth || at_ == end_ || *at_ != '[') return false;
    ++at_;
    if (next_is(']')) {
      ++at_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      space();
      if (!item(i)) return false;
      if (next_is(',')) {
        ++at_;
        continue;
      }
      if (next_is(']')) {
        ++at_;
        return true;
      }
      return false;
    }
  }

  char peek() const { return at_ < end_ ? *at_ : '\0'; }
  const char* here() const { return at_; }

  // Where the first choice's delta's content string stands (its opening quote,
  // and just past its closing one), once it has been read.
  const char* content_open = nullptr;
  const char* content_past = nullptr;

 private:
  bool hex4(std::uint32_t& out) {
    if (end_ - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(at_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    at_ += 4;
    return true;
  }

  bool escape(std::string* out) {
    ++at_;  // the backslash
    if (at_ == end_) return false;
    const char c = *at_++;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
          at_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) *out += plain;
    return true;
  }

  const char* at_;
  const char* end_;
};

// A member's value when it is a string (into `text`, `is` set) or anything else (skipped).
bool string_or_skip(Scanner& s, int depth, bool& is, std::string& text) {
  if (s.peek() == '"') {
    is = true;
    return s.string(&text);
  }
  return s.skip(depth);
}

bool whole_or_skip(Scanner& s, int depth, std::optional<std::uint64_t>& out) {
  const char c = s.peek();
  if (c == '-' || (c >= '0' && c <= '9')) return s.number(&out);
  return s.skip(depth);
}

bool delta_read(Scanner& s, int depth, ChatEvent& e) {
  e.delta_object = true;
  return s.object(depth, [&](std::string_view k) {
    if (key_is(k, "content")) {
      const char* open = s.here();
      if (!string_or_skip(s, depth + 1, e.content, e.content_text)) return false;
      if (e.content) {
        s.content_open = open;
        s.content_past = s.here();
      }
      return true;
    }
    if (key_is(k, "reasoning_content")) return string_or_skip(s, depth + 1, e.reasoning_content, e.reasoning_content_text);
    if (key_is(k, "reasoning")) return string_or_skip(s, depth + 1, e.reasoning, e.reasoning_text);
    if (key_is(k, "tool_calls")) return false;  // calls are merged from the parsed document
    return s.skip(depth + 1);
  });
}

bool choice_read(Scanner& s, int depth, ChatEvent& e) {
  e.choice_object = true;
  return s.object(depth, [&](std::string_view k) {
    if (key_is(k, "finish_reason")) return string_or_skip(s, depth + 1, e.finish, e.finish_reason);
    if (key_is(k, "delta") && s.peek() == '{') return delta_read(s, depth + 1, e);
    return s.skip(depth + 1);
  });
}

bool details_read(Scanner& s, int depth, std::string_view name, std::optional<std::uint64_t>& out) {
  if (s.peek() != '{') return s.skip(depth);
  return s.object(depth, [&](std::string_view k) {
    if (k == name) return whole_or_skip(s, depth + 1, out);
    return s.skip(depth + 1);
  });
}

bool usage_read(Scanner& s, int depth, ChatEvent& e) {
  if (s.peek() != '{') return s.skip(depth);
  e.usage_object = true;
  return s.object(depth, [&](std::string_view k) {
    if (key_is(k, "prompt_tokens")) return whole_or_skip(s, depth + 1, e.prompt_tokens);
    if (key_is(k, "completion_tokens")) return whole_or_skip(s, depth + 1, e.completion_tokens);
    if (key_is(k, "prompt_tokens_details")) return details_read(s, depth + 1, "cached_tokens", e.cached);
    if (key_is(k, "completion_tokens_details")) return details_read(s, depth + 1, "reasoning_tokens", e.reasoning_tokens);
    return s.skip(depth + 1);
  });
}

bool error_read(Scanner& s, int depth, ChatEvent& e) {
  if (s.peek() != '{') return s.skip(depth);
  return s.object(depth, [&](std::string_view k) {
    if (key_is(k, "message")) return string_or_skip(s, depth + 1, e.error_message, e.error_words);
    return s.skip(depth + 1);
  });
}

bool choices_read(Scanner& s, int depth, ChatEvent& e) {
  if (s.peek() != '[') return s.skip(depth);
  return s.array(depth, [&](std::size_t i) {
    if (i == 0 && s.peek() == '{') return choice_read(s, depth + 1, e);
    return s.skip(depth + 1);
  });
}

}  // namespace

void ChatEvent::clear() {
  cached.reset();
  usage_object = false;
  prompt_tokens.reset();
  completion_tokens.reset();
  reasoning_tokens.reset();
  error_message = false;
  error_words.clear();
  choice_object = false;
  finish = false;
  finish_reason.clear();
  delta_object = false;
  content = reasoning_content = reasoning = false;
  content_text.clear();
  reasoning_content_text.clear();
  reasoning_text.clear();
}

namespace {

// The event read as the last one was, when only its content's text differs:
// the bytes before the text put the reader where they put it then (inside the
// delta's content string, with the same keys seen and values taken), the text
// is read as any string, and the same bytes after it end the event as they did.
bool around_read(std::string_view payload, ChatEvent& e) {
  const std::string& before = e.around_before;
  const std::string& after = e.around_after;
  if (payload.size() < before.size() + after.size() ||
      std::memcmp(payload.data(), before.data(), before.size()) != 0)
    return false;
  Scanner s(payload.substr(before.size() - 1));  // from the text's opening quote
  if (!s.string(&e.content_text)) return false;
  const std::size_t close = static_cast<std::size_t>(s.here() - payload.data()) - 1;  // the closing quote
  return payload.size() - close == after.size() &&
         std::memcmp(payload.data() + close, after.data(), after.size()) == 0;
}

}  // namespace

bool chat_event_read(std::string_view payload, ChatEvent& e) {
  if (!e.around_before.empty()) {
    // Most of a stream's events differ from the one before only in their text.
    if (around_read(payload, e)) return true;
    e.around_before.clear();
  }
  e.clear();
  Scanner s(payload);
  if (!s.next_is('{')) return false;
  const bool read = s.object(0, [&](std::string_view k) {
    if (key_is(k, "choices")) return choices_read(s, 1, e);
    if (key_is(k, "usage")) return usage_read(s, 1, e);
    if (key_is(k, "error")) return error_read(s, 1, e);
    return s.skip(1);
  });
  if (!read || !s.at_end()) return false;
  if (s.content_open) {
    // Up to the text's first byte, and from its closing quote on.
    const std::size_t open = static_cast<std::size_t>(s.content_open - payload.data()) + 1;
    const std::size_t close = static_cast<std::size_t>(s.content_past - payload.data()) - 1;
    e.around_before.assign(payload.substr(0, open));
    e.around_after.assign(payload.substr(close));
  }
  return true;
}

}  // namespace tovrin::app
